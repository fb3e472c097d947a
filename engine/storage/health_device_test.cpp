/*
 * Exercises opening, the identity pair and the pass-through queries of a health device. The first
 * two tests use an early stop, a past deadline and a fake sysfs tree, while the last two work on
 * real disks: vda and a loop disk set up over a temporary file. Both real-disk tests go through
 * probe, which opens a disk by name, asks for its identity and then sends the four other kinds,
 * with one counter for all of them.
 */
#include "engine/storage/health_device.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "engine/storage/storage_test_support.h"
#include "platform/fake_sysfs_test_support.h"

namespace kld::engine {
namespace {

using kld::engine::testing::run_command;
using kld::platform::testing::FakeSysfsTree;

// Thirty seconds ahead, so a test that expects another outcome does not end as TimedOut unless it
// runs that long.
HealthClock::time_point later() { return HealthClock::now() + std::chrono::seconds(30); }

TEST(HealthDevice, StopAndDeadlineBeforeOpening) {
  auto control = ScanControl::create();
  // Stopped before the call, so the result is Cancelled whether or not disk 1 exists: the stop is
  // tested before the disks are listed.
  control->request_stop();
  auto r = open_disk_for_health(1, control, later());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (HealthRequestError{HealthAvailability::Cancelled, std::nullopt}));
  // A fresh control leaves the past deadline as the only reason to refuse.
  r = open_disk_for_health(1, ScanControl::create(), HealthClock::now() - std::chrono::seconds(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().availability, HealthAvailability::TimedOut);
}

TEST(HealthDevice, UnknownDiskAndNonBlockNode) {
  FakeSysfsTree tree;
  tree.add_disk("sda", "8:0", "/devices/pci0000:00/0000:00:17.0/ata1/host0/t/0:0:0:0/block/sda",
                {{"size", "8\n"}});
  tree.add_node("sda", 4096);
  // The major number sits above 20 bits of minor: 8:0 gives 8388608. Adding 1 gives the number of
  // 8:1, which the tree does not hold.
  const std::uint32_t sda = (8u << 20) | 0u;
  auto missing = open_disk_for_health(sda + 1, ScanControl::create(), later(), tree.roots());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (HealthRequestError{HealthAvailability::Unavailable, ENOENT}));
  // The node is a plain file, not the disk with these numbers.
  auto changed = open_disk_for_health(sda, ScanControl::create(), later(), tree.roots());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().availability, HealthAvailability::DeviceChanged);
}

struct ProbeResult {
  std::optional<StorageDescriptorInfo> identity;
  // One result per pass-through kind, in the order of the list in probe.
  std::vector<std::expected<std::vector<std::uint8_t>, HealthRequestError>> kinds;
  std::uint8_t completed = 0;
};

std::optional<ProbeResult> probe(const std::string& name) {
  for (const auto& d : kld::platform::list_whole_disks({})) {
    if (d.name != name) continue;
    auto device = open_disk_for_health(d.number, ScanControl::create(), later());
    EXPECT_TRUE(device)
        << name << " could not be opened: "
        << (device
                ? std::string_view("")
                : HEALTH_AVAILABILITY_TEXTS[static_cast<std::size_t>(device.error().availability)])
        << " " << (device ? 0 : device.error().os_error.value_or(0));
    // EXPECT_TRUE does not leave the function, and ASSERT macros cannot be used in one that
    // returns a value, so the early return is written out.
    if (!device) return std::nullopt;
    ProbeResult out;
    auto id = query_storage_descriptor(*device, d.number, out.completed);
    EXPECT_TRUE(id)
        << name << ": "
        << (id ? std::string_view("")
               : HEALTH_AVAILABILITY_TEXTS[static_cast<std::size_t>(id.error().availability)]);
    if (id) out.identity = std::move(*id);
    // These are sent even when the identity query failed, and add to the same counter.
    for (auto k : {HealthRequestKind::NvmeHealthLog, HealthRequestKind::FailurePrediction,
                   HealthRequestKind::NvmeIdentify, HealthRequestKind::AtaIdentify})
      out.kinds.push_back(send_health_request(*device, k, out.completed));
    return out;
  }
  ADD_FAILURE() << name << " is not among the whole disks";
  return std::nullopt;
}

// The machine's own disk: opening it may be refused here, and that is said
// clearly; where it opens, the identity pair answers and the pass-through
// queries fail with a clear availability, never a crash.
TEST(HealthDevice, SystemDiskAnswersIdentityAndRefusesPassThroughClearly) {
  std::error_code ec;
  ASSERT_TRUE(std::filesystem::exists("/sys/block/vda", ec)) << "this machine's disk is vda";
  const auto vda = kld::platform::list_whole_disks({});
  const auto it =
      std::find_if(vda.begin(), vda.end(), [](const auto& d) { return d.name == "vda"; });
  ASSERT_NE(it, vda.end());
  auto opened = open_disk_for_health(it->number, ScanControl::create(), later());
  // A refused open passes only as AccessDenied with EPERM or EACCES, and the test then ends
  // without probing.
  if (!opened) {
    EXPECT_EQ(opened.error().availability, HealthAvailability::AccessDenied);
    EXPECT_TRUE(opened.error().os_error == std::optional<std::uint32_t>(EPERM) ||
                opened.error().os_error == std::optional<std::uint32_t>(EACCES));
    return;
  }
  // probe opens the disk a second time by name; `opened` only served to tell a refusal from a disk
  // that can be queried.
  auto r = probe("vda");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->identity);
  EXPECT_EQ(r->identity->bus, BusKind::Virtual);
  EXPECT_EQ(r->identity->partition_number, 0xFFFFFFFFu);
  EXPECT_FALSE(r->identity->descriptor.empty());
  for (const auto& k : r->kinds) {
    ASSERT_FALSE(k);
    const auto a = k.error().availability;
    EXPECT_TRUE(a == HealthAvailability::Unsupported || a == HealthAvailability::AccessDenied ||
                a == HealthAvailability::Unavailable)
        << static_cast<int>(a);
    EXPECT_TRUE(k.error().os_error) << static_cast<int>(a);
  }
  // The two are the device number and the descriptor; failed queries return before they are
  // counted.
  EXPECT_EQ(r->completed, 2);
}

// A loop disk over a file: the identity pair answers as a virtual disk, every
// pass-through query is unsupported, and the file is unchanged.
TEST(HealthDevice, LoopDiskIsUnsupportedAndUntouched) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/kld-healthloop-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string image = dir + "/disk.img";
  int rc = -1;
  run_command("head -c 4194304 /dev/urandom > " + image, &rc);
  ASSERT_EQ(rc, 0);
  // Read through stdin, so the output names "-" and not the path, which gives it a fixed length.
  const std::string before = run_command("sha256sum < " + image);
  std::string device = run_command("losetup -f --show " + image, &rc);
  ASSERT_EQ(rc, 0) << "losetup failed";
  ASSERT_FALSE(device.empty());
  // Drops the newline that ends the command's output; "/dev/loop0" is then cut after its last
  // slash to "loop0", the name probe looks for.
  device.pop_back();
  auto r = probe(device.substr(device.rfind('/') + 1));
  // Detaching, hashing and removing the directory come before the asserts below, so a failed probe
  // leaves no loop disk or image behind.
  run_command("losetup -d " + device);
  const std::string after = run_command("sha256sum < " + image);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->identity);
  EXPECT_EQ(r->identity->bus, BusKind::Virtual);
  for (const auto& k : r->kinds) {
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().availability, HealthAvailability::Unsupported);
    ASSERT_TRUE(k.error().os_error);
    EXPECT_TRUE(*k.error().os_error == EINVAL || *k.error().os_error == ENOTTY)
        << *k.error().os_error;
  }
  EXPECT_EQ(r->completed, 2);
  // 64 hex digits, two spaces, "-" and a newline make 68. This guards the comparison below, which
  // would also pass if both commands had printed nothing.
  ASSERT_EQ(before.size(), 68u) << before;
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace kld::engine
