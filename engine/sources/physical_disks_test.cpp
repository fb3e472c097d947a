// The disks under sources (lsblk and findmnt as the oracle for the real
// machine, the fake topology for chosen answers) and the guarded verification
// with its reservation.
#include "engine/sources/physical_disks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>

#include "engine/source_records/source_records_test_support.h"
#include "engine/sources/source_file_test_support.h"
#include "engine/sources/source_guard.h"
#include "engine/sources/source_open.h"
#include "platform/fake_topology_test_support.h"

namespace kld::engine {
namespace {

using kld::platform::testing::FakeDiskTopology;
using testing::command_output;
using testing::image_at;
using testing::lsblk_disks_of;
using testing::outcome;
using testing::ScratchDir;
using testing::shell_quote;

TEST(PhysicalDisks, RealMachineAgainstLsblk) {
  ScratchDir dir;
  const std::string image = dir.file("disk.img", 4096);
  const DiskSet expected = lsblk_disks_of(dir.path());
  ASSERT_FALSE(expected.empty()) << "lsblk named no disk under " << dir.path();
  EXPECT_EQ(outcome(physical_disk_identity(image_at(image))), "ok");
  EXPECT_EQ(physical_disk_identity(image_at(image)).value_or(DiskSet{}), expected);

  // The whole disk under the folder, as a device SourceSpec: the node's own
  // numbers, nothing read.
  auto source = command_output("findmnt -n -o SOURCE -T " + shell_quote(dir.path()));
  ASSERT_TRUE(source);
  std::string node = *source;
  while (!node.empty() && node.back() == '\n') node.pop_back();
  SourceSpec device;
  device.path = node;
  EXPECT_EQ(physical_disk_identity(device).value_or(DiskSet{}), expected);

  // A device SourceSpec naming a regular file, or nothing, is unknown.
  SourceSpec not_device;
  not_device.path = image;
  EXPECT_EQ(outcome(physical_disk_identity(not_device)), UNKNOWN_DISK_IDENTITY);
  not_device.path = "/dev/kld-none";
  EXPECT_EQ(outcome(physical_disk_identity(not_device)), UNKNOWN_DISK_IDENTITY);
}

TEST(PhysicalDisks, UnknownStaysAnError) {
  ScratchDir dir;
  const std::string on_disk = dir.file("a/disk.img", 4096);
  const std::string in_memory = dir.file("m/disk.img", 4096);
  const std::string no_device = dir.file("n/disk.img", 4096);
  auto fake = FakeDiskTopology::parse(dir.path() + "/a=2,5;" + dir.path() + "/m=memory;" +
                                      dir.path() + "/n=none");
  ASSERT_TRUE(fake);
  EXPECT_EQ(physical_disk_identity(image_at(on_disk), *fake).value_or(DiskSet{}), (DiskSet{2, 5}));
  // A folder in memory lies on no disk: an answer of its own, not unknown.
  EXPECT_EQ(physical_disk_identity(image_at(in_memory), *fake), DiskSet{});
  auto none = physical_disk_identity(image_at(no_device), *fake);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("Cannot identify physical disk of ")) << none.error();
}

TEST(PhysicalDisks, DescriptorKindsAskTheirAccessorInTheirOrder) {
  using namespace kld::engine::testing;
  const auto split = std::make_shared<const SplitDescriptor>(valid_split());
  SourceSpec both = image_spec(split->first, split->logical_size, split->physical_disks,
                               split->logical_fingerprint);
  both.split = split;
  both.vhd = std::make_shared<const VhdDescriptor>(valid_vhd());
  const auto control = ScanControl::create();
  EXPECT_EQ(outcome(source_physical_disks(both, control)), "Split RAW source identity changed");
  EXPECT_EQ(outcome(physical_disk_identity(both)), "VHD source identity changed");
  control->request_stop();
  EXPECT_EQ(outcome(source_physical_disks(image_at("/x.img"), control)),
            "Source verification cancelled");
}

TEST(PhysicalDisks, GuardedVerificationReservesTheDisks) {
  ScratchDir dir;
  const std::string image = dir.file("a/disk.img", 4096);
  std::filesystem::create_directory(dir / "locks");
  std::filesystem::permissions(dir / "locks", std::filesystem::perms::owner_all);
  auto fake = FakeDiskTopology::parse(dir.path() + "/a=41,42");
  ASSERT_TRUE(fake);
  const auto control = ScanControl::create();
  auto first = verify_source_under_control(image_at(image), nullptr, control, *fake, dir / "locks");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(ids_of_optional_set(*first), (std::vector<std::uint32_t>{41, 42}));
  // Another reservation of the same disks is refused while this one holds;
  // one made through it shares the hold.
  auto again = verify_source_under_control(image_at(image), nullptr, control, *fake, dir / "locks");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("41"), std::string::npos) << again.error();
  EXPECT_TRUE(verify_source_under_control(image_at(image), &*first, control, *fake, dir / "locks"));
  first = std::unexpected(std::string("dropped"));
  EXPECT_TRUE(verify_source_under_control(image_at(image), nullptr, control, *fake, dir / "locks"));
  control->request_stop();
  EXPECT_EQ(
      outcome(verify_source_under_control(image_at(image), nullptr, control, *fake, dir / "locks")),
      "Source verification cancelled");
}

}  // namespace
}  // namespace kld::engine
