/*
 * These tests drive whole health runs through replaceable parts: a fake sysfs tree, scripted
 * transports and a system reader that counts its calls. To get past the open, a real loop device
 * is linked into the fake tree under the name of an NVMe, USB or virtio disk, so those tests need
 * working loop devices. Call counts and logged opcodes show which stages ran, not just which
 * result came out. The later tests need no disk: they feed reports and system views straight into
 * the degradation check and the choice of caution.
 */
#include "engine/storage/health_assess.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>

#include "engine/storage/health_test_support.h"
#include "engine/storage/storage_test_support.h"
#include "platform/fake_sysfs_test_support.h"

namespace kld::engine {
namespace {

namespace pf = kld::platform;
using kld::engine::testing::LoopDisk;
using kld::engine::testing::nvme_health_log;
using kld::engine::testing::Page;
using kld::engine::testing::put16;
using kld::engine::testing::put32;
using kld::engine::testing::run_command;
using kld::platform::testing::FakeSysfsTree;

// These are the bus class numbers that go into a registered identity. The run compares the class
// with that of the disk it finds, so a wrong one ends in DeviceChanged.
constexpr std::uint8_t NVME_CLASS = 0, ATA_CLASS = 1;

// The default serial and model equal the ones the fake tree serves, so a test gets a matching
// identity unless it passes others.
HealthDiskIdentity identity_of(std::uint32_t disk, std::uint8_t bus_class,
                               const std::string& serial = "S123",
                               const std::string& model = "Fast NVMe") {
  auto id = hash_disk_identity(disk, serial, model, bus_class);
  EXPECT_TRUE(id);
  // A failed hash is recorded as a test failure above, and the empty identity merely lets the test
  // run on without dereferencing an empty result.
  return id.value_or(HealthDiskIdentity{});
}

// The system's view as a scripted document about the disk, counting its calls.
struct CountingReader {
  // The count is shared because the reader is copied into the environment. With a plain int the
  // test would look at its own copy and always see 0.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  std::string bus = "NVMe";
  DiskHealthProbeReader reader() const {
    // Pointer and bus are captured by value, so the function stays valid after this object is
    // gone, but a later change to the bus has no effect on a reader already made.
    return [calls = calls, bus = bus](const HealthDiskIdentity& id, const std::atomic<bool>&) {
      ++*calls;
      return std::optional<std::string>("{\"number\":" + std::to_string(id.disk) +
                                        ",\"serial\":\"S123\",\"bus\":\"" + bus +
                                        "\",\"status\":\"Healthy\"}");
    };
  }
};

// The health transport keeps its system default here. Tests that send requests to a fake replace
// it afterwards.
HealthRunEnvironment environment(const pf::SysfsRoots& roots, const CountingReader& reader) {
  HealthRunEnvironment env;
  env.roots = roots;
  env.os_reader = reader.reader();
  return env;
}

// Each case breaks one admission rule, and the reader must not be called for any of them.
TEST(HealthAssess, RefusalsComeBeforeTheDisk) {
  FakeSysfsTree tree;  // no disks: any device work would fail differently
  CountingReader reader;
  const auto env = environment(tree.roots(), reader);
  struct Case {
    std::optional<std::uint32_t> source_disk;
    std::vector<std::uint32_t> reserved;
    std::uint32_t identity_disk;
    std::string_view want;
  };
  const Case cases[] = {
      {std::nullopt, {3}, 3, HEALTH_NEEDS_WHOLE_DISK_TEXT},
      {3, {}, 3, HEALTH_NEEDS_RESERVATION_TEXT},
      {3, {3, 4}, 3, HEALTH_NEEDS_RESERVATION_TEXT},
      {3, {4}, 3, HEALTH_NEEDS_RESERVATION_TEXT},
      {3, {3}, 4, HEALTH_REGISTRATION_CHANGED_TEXT},
  };
  for (const auto& c : cases) {
    auto r = assess_storage_health(c.source_disk, identity_of(c.identity_disk, NVME_CLASS),
                                   c.reserved, ScanControl::create(), env);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error(), c.want);
  }
  EXPECT_EQ(*reader.calls, 0);
}

// The stop is requested before the run starts, so the first checkpoint ends it ahead of the open.
TEST(HealthAssess, StopBeforeTheRunIsCancelledWithoutTheSystem) {
  FakeSysfsTree tree;
  CountingReader reader;
  auto control = ScanControl::create();
  control->request_stop();
  auto r = assess_storage_health(3, identity_of(3, NVME_CLASS), {3}, control,
                                 environment(tree.roots(), reader));
  ASSERT_TRUE(r);
  // The whole report is compared, which also proves that no stray field was filled.
  EXPECT_EQ(*r, empty_drive_health_report(3, HealthAvailability::Cancelled));
  EXPECT_EQ(r->bus, BusKind::Unknown);
  EXPECT_EQ(r->completed_queries, 0);
  EXPECT_EQ(*reader.calls, 0);
}

// A disk that cannot be opened still has the system's view.
TEST(HealthAssess, OpenFailureStillAsksTheSystem) {
  FakeSysfsTree tree;
  CountingReader reader;
  auto r = assess_storage_health(3, identity_of(3, NVME_CLASS), {3}, ScanControl::create(),
                                 environment(tree.roots(), reader));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->availability, HealthAvailability::Unavailable);
  // The tree has no disk 3, so the open fails with ENOENT, and that code has to reach the report
  // unchanged.
  EXPECT_EQ(r->os_error, std::optional<std::uint32_t>(ENOENT));
  EXPECT_EQ(r->completed_queries, 0);
  // Unavailable lies within the range of outcomes that still query the system, so its view is
  // attached although no device request was completed.
  ASSERT_TRUE(r->windows);
  EXPECT_EQ(r->windows->status, WindowsHealthStatus::Healthy);
  EXPECT_EQ(*reader.calls, 1);
}

// This test uses the machine's real sysfs and transport, so its outcome depends on the rights it
// runs with. Both outcomes are accepted, each with its own expectations.
TEST(HealthAssess, SystemDiskOpenRefusedIsAccessDenied) {
  std::optional<pf::WholeDisk> vda;
  for (auto& d : pf::list_whole_disks({}))
    if (d.name == "vda") vda = d;
  // The test fails rather than skips on a machine that has no disk named vda.
  ASSERT_TRUE(vda) << "this machine's disk is vda";
  CountingReader reader;
  HealthRunEnvironment env;
  env.os_reader = reader.reader();
  auto r = assess_storage_health(vda->number, identity_of(vda->number, NVME_CLASS), {vda->number},
                                 ScanControl::create(), env);
  ASSERT_TRUE(r);
  if (r->availability != HealthAvailability::AccessDenied) {
    // Where the disk opens, it has no serial: it is not the registered one.
    EXPECT_EQ(r->availability, HealthAvailability::DeviceChanged);
    // A changed device must not be paired with the system's view, so the reader stays uncalled on
    // this path.
    EXPECT_EQ(*reader.calls, 0);
    return;
  }
  // Either error code may stand behind a refused open.
  EXPECT_TRUE(r->os_error == std::optional<std::uint32_t>(EACCES) ||
              r->os_error == std::optional<std::uint32_t>(EPERM));
  EXPECT_EQ(r->bus, BusKind::Unknown);
  EXPECT_EQ(*reader.calls, 1);
  EXPECT_TRUE(r->windows);
}

// A loop device has no serial, so it fails the identity check before its bus is judged. The report
// therefore says DeviceChanged and not Unsupported.
TEST(HealthAssess, LoopDiskWithoutSerialIsNotTheRegisteredDisk) {
  LoopDisk loop;
  ASSERT_TRUE(loop.ready()) << "losetup failed";
  CountingReader reader;
  HealthRunEnvironment env;
  env.os_reader = reader.reader();
  auto r = assess_storage_health(loop.number(), identity_of(loop.number(), 5), {loop.number()},
                                 ScanControl::create(), env);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->availability, HealthAvailability::DeviceChanged);
  // The bus is stored before the identity is compared, which is why a rejected disk still names
  // it.
  EXPECT_EQ(r->bus, BusKind::Virtual);
  // Only the first descriptor read took place, and it counts as two queries.
  EXPECT_EQ(r->completed_queries, 2);
  EXPECT_EQ(r->os_error, std::nullopt);
  EXPECT_FALSE(r->windows);
  EXPECT_EQ(*reader.calls, 0);
}

// An NVMe controller answering through fakes; every request is logged.
class ScriptedRequests final : public pf::HealthIoctls {
 public:
  // This must be set by any test that can send an NVMe request, because calling an empty
  // std::function throws. The SCSI counterpart below may stay empty and then answers -EINVAL.
  std::function<int(const pf::NvmeAdminRequest&, std::span<std::uint8_t>)> answer;
  std::function<int(const pf::SgRequest&, std::span<std::uint8_t>, pf::SgReply&)> sg;
  // The overrides are const, so the log and its lock have to be mutable. The lock covers only the
  // log, not the scripted answers.
  mutable std::mutex m;
  mutable std::vector<std::uint8_t> opcodes;
  int sg_io(int, const pf::SgRequest& r, std::span<std::uint8_t> data, std::uint32_t,
            pf::SgReply& reply) const override {
    // Every SCSI request is held against the platform's own list of permitted commands, so one
    // that is not allowed fails the test even if the fake would answer it.
    EXPECT_TRUE(pf::health_request_allowed(r));
    {
      std::lock_guard lock(m);
      // The first CDB byte is the SCSI opcode. It goes into the same log as the NVMe opcodes, so
      // an empty log means that neither transport was used.
      opcodes.push_back(r.cdb[0]);
    }
    return sg ? sg(r, data, reply) : -EINVAL;
  }
  int nvme_admin(int, const pf::NvmeAdminRequest& r, std::span<std::uint8_t> data,
                 std::uint32_t) const override {
    {
      std::lock_guard lock(m);
      opcodes.push_back(r.opcode);
    }
    return answer(r, data);
  }
};

Page nvme_controller_page() {
  Page p(4096, 0);
  put16(p, 0, 0x144D);
  // Bytes 80 to 83 hold the NVMe version: 0x00010400 has major 1, minor 4 and tertiary 0, which
  // the run test expects back as "NVMe 1.4.0".
  put32(p, 80, 0x00010400);
  put32(p, 516, 1);
  return p;
}

// Opcode 0x02 (Get Log Page) gets the health log and every other opcode the controller page. The
// copy stops at the shorter of page and buffer, so a small request is not overrun.
int well_answered(const pf::NvmeAdminRequest& r, std::span<std::uint8_t> data) {
  const Page page = r.opcode == 0x02 ? nvme_health_log() : nvme_controller_page();
  std::copy_n(page.begin(), std::min(page.size(), data.size()), data.begin());
  return 0;
}

// The loop disk seen through a fake sysfs tree as an NVMe namespace (or a
// disk behind a USB bridge), so the
// open is a real block device and the requests go to the fakes.
constexpr const char* NVME_DEVPATH = "/devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1";
constexpr const char* USB_DEVPATH =
    "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host2/target2:0:0/2:0:0:0/block/sdb";

struct ScriptedLoopDisk {
  LoopDisk loop;
  FakeSysfsTree tree;
  std::string serial_file;
  // The disk's name is the last part of the path, for example nvme0n1, and the path itself decides
  // which bus the run sees. The tree uses the loop device's real major and minor numbers, so the
  // node that is opened agrees with its sysfs entry.
  explicit ScriptedLoopDisk(const std::string& devpath = NVME_DEVPATH) {
    const std::string numbers = std::to_string(loop.major) + ":" + std::to_string(loop.minor);
    const std::string name = devpath.substr(devpath.rfind('/') + 1);
    tree.add_disk(name, numbers, devpath,
                  {{"size", "2048\n"},
                   {"device/model", "Fast NVMe\n"},
                   {"device/serial", "S123\n"},
                   {"device/firmware_rev", "1.0\n"}});
    // The path is kept so that a case can rewrite the serial in the middle of a run.
    serial_file = tree.roots().sysfs + devpath + "/device/serial";
    // The link in the fake dev directory leads the open to the real loop device.
    std::filesystem::create_symlink(loop.device, tree.roots().dev + "/" + name);
  }
};

TEST(HealthAssess, NvmeDiskRunsTheSixRequests) {
  ScriptedLoopDisk disk;
  ASSERT_TRUE(disk.loop.ready()) << "losetup failed";
  auto fake = std::make_shared<ScriptedRequests>();
  fake->answer = well_answered;
  CountingReader reader;
  auto env = environment(disk.tree.roots(), reader);
  env.ioctls = fake;
  const auto n = disk.loop.number();
  auto r = assess_storage_health(n, identity_of(n, NVME_CLASS), {n}, ScanControl::create(), env);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->availability, HealthAvailability::Observed);
  EXPECT_EQ(r->bus, BusKind::Nvme);
  EXPECT_EQ(r->method, HealthMethod::NvmeHealthLog);
  // Six is 2 for the first descriptor read, 1 for the log, 1 for identify and 2 for the second
  // descriptor read.
  EXPECT_EQ(r->completed_queries, 6);
  EXPECT_EQ(r->os_error, std::nullopt);
  ASSERT_TRUE(r->protocol);
  EXPECT_EQ(r->protocol->standard, "NVMe 1.4.0");
  ASSERT_TRUE(r->nvme);
  EXPECT_EQ(r->assessment, HealthAssessment::NoWarningReported);
  ASSERT_TRUE(r->windows);
  EXPECT_EQ(r->windows->status, WindowsHealthStatus::Healthy);
  // Only the log and identify requests pass through the transport, in that order. The descriptor
  // reads leave no opcode behind.
  EXPECT_EQ(fake->opcodes, (std::vector<std::uint8_t>{0x02, 0x06}));
  // Even a clean log with no read errors gives no promise about the disk, only the mildest of the
  // cautions.
  EXPECT_EQ(choose_health_caution(*r, ReadErrorRisk::NoReadErrorsObserved),
            HealthCaution::NoSafetyGuarantee);
}

// The ways a run on the NVMe disk ends early, with what each keeps.
TEST(HealthAssess, NvmeDiskFailuresEndInReports) {
  struct Case {
    const char* name;
    // Only the serial varies between registrations. "S124" against the disk's "S123" is enough to
    // end the run before any health request.
    std::string identity_serial;
    // Called for each request with the disk's sysfs and the run control.
    std::function<int(ScriptedLoopDisk&, ScanControl&, const pf::NvmeAdminRequest&,
                      std::span<std::uint8_t>)>
        answer;
    HealthAvailability availability;
    std::uint8_t completed;
    std::optional<HealthMethod> method;
    // This tells whether the system's view must have been queried, and so whether it must be in
    // the report.
    bool system_asked;
  };
  const Case cases[] = {
      {"another serial", "S124", nullptr, HealthAvailability::DeviceChanged, 2, std::nullopt,
       false},
      {"log refused", "S123",
       [](ScriptedLoopDisk&, ScanControl&, const pf::NvmeAdminRequest& r,
          std::span<std::uint8_t> d) { return r.opcode == 0x02 ? -EACCES : well_answered(r, d); },
       HealthAvailability::AccessDenied, 2, HealthMethod::NvmeHealthLog, true},
      {"log all zero", "S123",
       [](ScriptedLoopDisk&, ScanControl&, const pf::NvmeAdminRequest& r,
          std::span<std::uint8_t> d) {
         // The call succeeds but leaves the buffer as it was. The log is decoded only after the
         // second descriptor read, so all six queries are counted before the report turns out
         // Malformed.
         if (r.opcode == 0x02) return 0;
         return well_answered(r, d);
       },
       HealthAvailability::Malformed, 6, HealthMethod::NvmeHealthLog, false},
      {"serial changed during identify", "S123",
       [](ScriptedLoopDisk& disk, ScanControl&, const pf::NvmeAdminRequest& r,
          std::span<std::uint8_t> d) {
         // The serial changes after the log was read and before the second descriptor read. The
         // first check has passed by then, so only the comparison of the two descriptors can catch
         // it.
         if (r.opcode == 0x06) FakeSysfsTree::write_file(disk.serial_file, "S999\n");
         return well_answered(r, d);
       },
       HealthAvailability::DeviceChanged, 6, HealthMethod::NvmeHealthLog, false},
      {"identify unsupported", "S123",
       [](ScriptedLoopDisk&, ScanControl&, const pf::NvmeAdminRequest& r,
          std::span<std::uint8_t> d) { return r.opcode == 0x06 ? -EINVAL : well_answered(r, d); },
       HealthAvailability::Observed, 5, HealthMethod::NvmeHealthLog, true},
      // The stopped request's reply is dropped, so it is not counted.
      {"stop during the log", "S123",
       [](ScriptedLoopDisk&, ScanControl& c, const pf::NvmeAdminRequest& r,
          std::span<std::uint8_t> d) {
         // The stop comes from inside the first health request, the point at which the method is
         // already known but no data has been accepted.
         c.request_stop();
         return well_answered(r, d);
       },
       HealthAvailability::Cancelled, 2, HealthMethod::NvmeHealthLog, false},
  };
  for (const auto& c : cases) {
    // Disk, control and fake are new for each case, since some cases rewrite the serial or stop
    // the control and would spoil the next.
    ScriptedLoopDisk disk;
    ASSERT_TRUE(disk.loop.ready()) << "losetup failed";
    auto control = ScanControl::create();
    auto fake = std::make_shared<ScriptedRequests>();
    // The answer reaches the current disk and control by reference, which lets a case act on them
    // mid-request. A case without an answer falls back to the well-behaved one.
    fake->answer = [&](const pf::NvmeAdminRequest& r, std::span<std::uint8_t> d) {
      return c.answer ? c.answer(disk, *control, r, d) : well_answered(r, d);
    };
    CountingReader reader;
    auto env = environment(disk.tree.roots(), reader);
    env.ioctls = fake;
    const auto n = disk.loop.number();
    auto r =
        assess_storage_health(n, identity_of(n, NVME_CLASS, c.identity_serial), {n}, control, env);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->availability, c.availability) << c.name;
    EXPECT_EQ(r->bus, BusKind::Nvme) << c.name;
    EXPECT_EQ(r->completed_queries, c.completed) << c.name;
    EXPECT_EQ(r->method, c.method) << c.name;
    EXPECT_EQ(*reader.calls, c.system_asked ? 1 : 0) << c.name;
    EXPECT_EQ(r->windows.has_value(), c.system_asked) << c.name;
    // A run that ends early must not leak what it had read: the log may have arrived, yet neither
    // it nor the protocol may appear.
    if (c.availability != HealthAvailability::Observed) {
      EXPECT_FALSE(r->nvme) << c.name;
      EXPECT_FALSE(r->protocol) << c.name;
    }
  }
}

// The ATA answers of a bridge: SMART RETURN STATUS through descriptor sense
// (no threshold exceeded), the data page and identify data as bytes.
int ata_bridge(const pf::SgRequest& r, std::span<std::uint8_t> data, pf::SgReply& reply) {
  // Opcode 0x85 is the 16-byte ATA pass-through, with the feature in byte 4 and the command in
  // byte 14. The 12-byte form has them in bytes 3 and 9.
  const std::uint8_t feature = r.cdb[0] == 0x85 ? r.cdb[4] : r.cdb[3];
  const std::uint8_t command = r.cdb[0] == 0x85 ? r.cdb[14] : r.cdb[9];
  if (command == 0xB0 && feature == 0xDA) {
    // The status is delivered as a check condition with sense data. The bytes 0x4F and 0xC2 in the
    // ATA return descriptor are the pair that SMART uses for no threshold exceeded.
    reply.status = 2;
    reply.sense = {0x72, 1, 0, 0x1D, 0, 0, 0,    14, 0x09, 0x0C, 0,
                   0,    0, 1, 0,    0, 0, 0x4F, 0,  0xC2, 0xA0, 0x50};
    return 0;
  }
  // Command 0xEC is IDENTIFY DEVICE. Anything else that arrives here gets the SMART data page.
  const Page page = command == 0xEC
                        ? kld::engine::testing::ata_identify({{80, 0x0400}})
                        : kld::engine::testing::smart_data_page({{5, 0x33, 100, 100, 0}});
  std::copy_n(page.begin(), std::min(page.size(), data.size()), data.begin());
  return 0;
}

// The same USB disk is run twice, once with a bridge that forwards NVMe and once with one that
// refuses it with EOPNOTSUPP.
TEST(HealthAssess, UsbBridgeAnswersNvmeOrFallsBackToAta) {
  for (const bool passes_nvme : {true, false}) {
    ScriptedLoopDisk disk(USB_DEVPATH);
    ASSERT_TRUE(disk.loop.ready()) << "losetup failed";
    auto fake = std::make_shared<ScriptedRequests>();
    fake->answer = [&](const pf::NvmeAdminRequest& r, std::span<std::uint8_t> d) {
      return passes_nvme ? well_answered(r, d) : -EOPNOTSUPP;
    };
    fake->sg = ata_bridge;
    CountingReader reader;
    reader.bus = "USB";
    auto env = environment(disk.tree.roots(), reader);
    env.ioctls = fake;
    const auto n = disk.loop.number();
    auto r = assess_storage_health(n, identity_of(n, 3), {n}, ScanControl::create(), env);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->availability, HealthAvailability::Observed) << passes_nvme;
    EXPECT_EQ(r->bus, BusKind::Usb);
    if (passes_nvme) {
      // The log is the health data; no identify request follows.
      EXPECT_EQ(r->method, HealthMethod::NvmeHealthLog);
      // Five is 2 for the first descriptor read, 1 for the log and 2 for the second descriptor
      // read.
      EXPECT_EQ(r->completed_queries, 5);
      EXPECT_FALSE(r->protocol);
      EXPECT_TRUE(r->nvme);
      // SCSI requests would be logged here too, so a single entry proves that no ATA command
      // followed the log.
      EXPECT_EQ(fake->opcodes, (std::vector<std::uint8_t>{0x02}));
    } else {
      // The refused log is not counted; failure prediction and ATA identify are.
      EXPECT_EQ(r->method, HealthMethod::OsFailurePrediction);
      // Six is 2 + 1 for failure prediction + 1 for ATA identify + 2. The prediction counts once,
      // although the bridge answers both a status and a data command for it.
      EXPECT_EQ(r->completed_queries, 6);
      EXPECT_TRUE(r->protocol);
      EXPECT_FALSE(r->nvme);
      // The value comes from the 0x4F and 0xC2 bytes that the fake bridge puts in its sense data.
      EXPECT_EQ(r->predicted_failure, false);
    }
  }
}

// A virtual disk: no health request, and the system view reads no such bus.
TEST(HealthAssess, VirtualDiskIsUnsupported) {
  // The virtio part of the path makes the run see a virtual bus, although the node behind it is
  // the same kind of loop device as in the other tests.
  ScriptedLoopDisk disk("/devices/pci0000:00/0000:00:02.0/virtio1/block/vdb");
  ASSERT_TRUE(disk.loop.ready()) << "losetup failed";
  auto fake = std::make_shared<ScriptedRequests>();
  fake->answer = well_answered;
  CountingReader reader;
  auto env = environment(disk.tree.roots(), reader);
  env.ioctls = fake;
  const auto n = disk.loop.number();
  // Class 5 has to match here. With another class the run would end in DeviceChanged and never
  // reach the judgement of the bus.
  auto r = assess_storage_health(n, identity_of(n, 5), {n}, ScanControl::create(), env);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->availability, HealthAvailability::Unsupported);
  EXPECT_EQ(r->bus, BusKind::Virtual);
  EXPECT_EQ(r->method, std::nullopt);
  // The first descriptor read is needed to learn the bus, and nothing is sent after it.
  EXPECT_EQ(r->completed_queries, 2);
  EXPECT_TRUE(fake->opcodes.empty());
  EXPECT_EQ(*reader.calls, 0);
  EXPECT_FALSE(r->windows);
}

// The baseline has no SMART data, thresholds or counters, so each case below adds the one sign it
// is about.
WindowsHealth healthy() { return WindowsHealth{WindowsHealthStatus::Healthy, false, {}, {}, {}}; }

TEST(HealthCaution, WindowsDegradation) {
  // The third number of each attribute is its current value, 10 for attribute 5 and 36 for
  // attribute 194. The thresholds in the cases are chosen around these two.
  AtaSmartData smart{16, {{5, 0x33, 10, 10, "0"}, {194, 0x22, 36, 50, "36"}}};
  struct Case {
    const char* name;
    std::function<void(WindowsHealth&)> change;
    std::optional<AtaSmartData> device;
    bool degraded;
  };
  const Case cases[] = {
      {"healthy", [](WindowsHealth&) {}, std::nullopt, false},
      {"warning", [](WindowsHealth& w) { w.status = WindowsHealthStatus::Warning; }, {}, true},
      {"unhealthy", [](WindowsHealth& w) { w.status = WindowsHealthStatus::Unhealthy; }, {}, true},
      {"failure predicted", [](WindowsHealth& w) { w.predicted_failure = true; }, {}, true},
      {"at threshold in the system's data",
       [&](WindowsHealth& w) {
         w.ata = smart;
         w.thresholds = {{5, 10}};
       },
       {},
       true},
      {"above threshold",
       [&](WindowsHealth& w) {
         w.ata = smart;
         w.thresholds = {{5, 9}};
       },
       {},
       false},
      {"threshold 0 never fails",
       [&](WindowsHealth& w) {
         w.ata = smart;
         w.thresholds = {{5, 0}, {194, 0}};
       },
       {},
       false},
      {"at threshold in the device's data",
       [](WindowsHealth& w) {
         // The system view has a threshold but no attributes, so the device's data is used: 36
         // against 36 is at the limit.
         w.thresholds = {{194, 36}};
       },
       smart, true},
      {"threshold of another attribute",
       [](WindowsHealth& w) {
         // Attribute 9 does not occur in the data. Its threshold of 200 lies above both current
         // values, so a check that ignored the ids would fail this case.
         w.thresholds = {{9, 200}};
       },
       smart, false},
      {"wear 100", [](WindowsHealth& w) { w.counters.wear = 100; }, {}, true},
      {"wear 99", [](WindowsHealth& w) { w.counters.wear = 99; }, {}, false},
      {"uncorrected reads", [](WindowsHealth& w) { w.counters.read_uncorrected = "3"; }, {}, true},
      {"uncorrected writes",
       [](WindowsHealth& w) { w.counters.write_uncorrected = "1"; },
       {},
       true},
      {"no uncorrected errors",
       [](WindowsHealth& w) {
         w.counters.read_uncorrected = "0";
         w.counters.write_uncorrected = "0";
         // Read errors that were corrected or not classified do not count. Only the uncorrected
         // counters do.
         w.counters.read_errors = "12";
       },
       {},
       false},
      {"at the maximum temperature",
       [](WindowsHealth& w) {
         w.counters.temperature = 70;
         w.counters.temperature_max = 70;
       },
       {},
       true},
      {"below the maximum temperature",
       [](WindowsHealth& w) {
         w.counters.temperature = 69;
         w.counters.temperature_max = 70;
       },
       {},
       false},
      {"maximum unknown", [](WindowsHealth& w) { w.counters.temperature = 40; }, {}, false},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh healthy view, so changes do not add up.
    auto w = healthy();
    c.change(w);
    EXPECT_EQ(windows_health_degraded(w, c.device), c.degraded) << c.name;
  }
}

// Several cases set two conditions at once, so they pin the order of the checks and not merely the
// result of each.
TEST(HealthCaution, ChosenInOrder) {
  using A = HealthAvailability;
  using R = ReadErrorRisk;
  using C = HealthCaution;
  // The helper sets the assessment directly instead of decoding data, which allows pairs that a
  // real run might not give, such as partial evidence with no warning.
  auto report = [](A availability, HealthAssessment assessment,
                   std::optional<WindowsHealth> windows = std::nullopt) {
    auto r = empty_drive_health_report(1, availability);
    r.assessment = assessment;
    r.windows = std::move(windows);
    return std::optional<DriveHealthReport>(r);
  };
  // Wear of 100 is the single sign of damage here, and the status itself stays healthy.
  auto degraded = healthy();
  degraded.counters.wear = 100;
  const auto ok = HealthAssessment::NoWarningReported;
  struct Case {
    const char* name;
    std::optional<DriveHealthReport> report;
    R risk;
    C want;
  };
  // The warning cases with an unknown risk show that damage is weighed first. If the risk were
  // checked earlier, they would come out as incomplete evidence.
  const Case cases[] = {
      {"read errors outweigh all", report(A::Observed, ok), R::ReadErrorsObserved,
       C::MinimizeReadsConsiderImaging},
      {"read errors without a report", std::nullopt, R::ReadErrorsObserved,
       C::MinimizeReadsConsiderImaging},
      {"no report", std::nullopt, R::NoReadErrorsObserved, C::HealthEvidenceIncomplete},
      {"disk warns", report(A::Observed, HealthAssessment::WarningReported), R::Unknown,
       C::MinimizeReadsConsiderImaging},
      {"system view degraded", report(A::AccessDenied, HealthAssessment::Unknown, degraded),
       R::Unknown, C::MinimizeReadsConsiderImaging},
      {"system view healthy", report(A::Observed, ok, healthy()), R::NoReadErrorsObserved,
       C::NoSafetyGuarantee},
      {"risk unknown", report(A::Observed, ok), R::Unknown, C::HealthEvidenceIncomplete},
      {"partial evidence", report(A::Partial, ok), R::NoReadErrorsObserved,
       C::HealthEvidenceIncomplete},
      {"no warning reported", report(A::Observed, ok), R::NoReadErrorsObserved,
       C::NoSafetyGuarantee},
      {"assessment unknown", report(A::Observed, HealthAssessment::Unknown),
       R::NoReadErrorsObserved, C::HealthEvidenceIncomplete},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_health_caution(c.report, c.risk), c.want) << c.name;
}

// 40 degrees against a maximum the disk reports as 0 is no reading of the
// maximum, so not a degraded disk.
TEST(HealthCaution, PlaceholderMaximumIsNotDegradation) {
  // The identity carries the same disk number, serial and bus as the document below, so the parser
  // can match the two.
  const auto id = identity_of(5, NVME_CLASS);
  const std::string doc =
      "{\"number\":5,\"serial\":\"S123\",\"bus\":\"NVMe\","
      "\"counters\":{\"temperature\":40,\"temperature_max\":0}}";
  auto w = parse_disk_health_json(
      kld::base::Bytes(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()), id,
      std::nullopt);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->counters.temperature, 40);
  // Had the 0 been kept as a maximum, 40 >= 0 would mark the disk as degraded. The degradation
  // check has no guard of its own against this and relies on the parser to leave the maximum out.
  EXPECT_FALSE(windows_health_degraded(*w, std::nullopt));
}

}  // namespace
}  // namespace kld::engine
