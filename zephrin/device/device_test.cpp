/*
 * Tests the device layer from error texts up to listing and opening drives. Pure functions are
 * checked against tables of inputs and expected results. DeviceSource is run over plain files,
 * whose claimed length and sector size can differ from what they hold. The FakeDrives fixture
 * builds a sysfs, udev and device tree, so LinuxDeviceProvider can be tested without real
 * hardware. Real device nodes appear only where image opening must refuse them.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/fake_sysfs_test_support.h"
#include "zephrin/block/read.h"
#include "zephrin/device/device_path.h"
#include "zephrin/device/drives.h"

namespace zephrin::device {
namespace {

namespace fs = std::filesystem;
using kld::platform::IoError;
using kld::platform::testing::FakeSysfsTree;
using zephrin::block::BlockError;

// Each kind of error has its own wording, and wrapped block and image errors must come through
// without a prefix.
TEST(DeviceError, Texts) {
  EXPECT_EQ(DeviceError::not_found("/dev/sdq").message(), "device not found: /dev/sdq");
  EXPECT_EQ(DeviceError::permission_denied("/dev/sda").message(),
            "permission denied opening /dev/sda; elevated privileges are required to read raw "
            "devices");
  EXPECT_EQ(DeviceError::unsupported("cannot determine length of /dev/sr0").message(),
            "unsupported: cannot determine length of /dev/sr0");
  EXPECT_EQ(DeviceError::malformed("/dev/sda", "bad model").message(),
            "malformed device metadata for /dev/sda: bad model");
  EXPECT_EQ(DeviceError(BlockError::short_read(512, 0)).message(),
            "short read: expected 512, received 0");
  // An image error keeps its own text and stays an image error.
  const DeviceError image(zephrin::image::ImageError::malformed(zephrin::image::ImageFormat::Vhd,
                                                                "bad footer checksum"));
  EXPECT_EQ(image.kind(), DeviceError::Kind::Image);
  EXPECT_EQ(image.message(), "malformed VHD image: bad footer checksum");
  EXPECT_EQ(image.image()->kind(), zephrin::image::ImageError::Kind::Malformed);
  // Two layers of wrapping, block error in image error in device error, still print the innermost
  // text.
  EXPECT_EQ(DeviceError(zephrin::image::ImageError(BlockError::short_read(512, 0))).message(),
            "short read: expected 512, received 0");
  EXPECT_EQ(DeviceError::io(IoError::from_errno(EIO)).message(), "I/O error: Input/output error");

  EXPECT_EQ(classify_open_error(IoError::from_errno(ENOENT), "/dev/x").kind(),
            DeviceError::Kind::NotFound);
  // A drive without a medium is reported like one that does not exist.
  EXPECT_EQ(classify_open_error(IoError::from_errno(ENOMEDIUM), "/dev/x").kind(),
            DeviceError::Kind::NotFound);
  // Comparing messages checks both the kind and that the path was carried along.
  EXPECT_EQ(classify_open_error(IoError::from_errno(EPERM), "/dev/x").message(),
            DeviceError::permission_denied("/dev/x").message());
  EXPECT_EQ(classify_open_error(IoError::from_errno(EIO), "/dev/x").kind(), DeviceError::Kind::Io);
}

TEST(DriveIds, VersionFiveOverThePathText) {
  // Known answers computed independently (RFC 4122 name-based, SHA-1).
  EXPECT_EQ(drive_id_for_path("\\\\.\\PhysicalDrive0").to_string(),
            "c5574e6a-eed4-5ec6-8740-b8b43a582bd4");
  EXPECT_EQ(drive_id_for_path("\\\\.\\PhysicalDrive1").to_string(),
            "9f3d7eb5-b3f4-5517-8a0c-41534a3f4273");
  EXPECT_EQ(drive_id_for_path("\\\\.\\PhysicalDrive63").to_string(),
            "60d5bfba-a580-5c8a-8fa0-f1966340106a");
  // The id rests on the path text alone; no such drive has to exist for the test to pass.
  EXPECT_EQ(drive_id_for_path("/dev/sda").to_string(), "6933382d-6958-5ddd-a3cc-268f8eb31444");
  EXPECT_EQ(drive_id_for_path("/dev/nvme0n1").to_string(), "9a13f1f7-4ae0-59c8-9d11-c38cc7a29d3a");
}

TEST(DriveDescriptor, SanitisingAndNames) {
  using namespace std::string_view_literals;
  // Pins the cleaning rules. Outer spaces are trimmed, while a tab or carriage return becomes "?"
  // even at the edge. Replacement goes byte by byte, so the two bytes of an accented letter give
  // two marks. A NUL ends the text, and a text left empty is nullopt. The sv suffix keeps the
  // bytes behind an embedded NUL in the view.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"Samsung SSD 870", "Samsung SSD 870"},
      {"  ST1000DM003   ", "ST1000DM003"},
      {"WDC\x01PC\x7fSN730", "WDC?PC?SN730"},
      {"\tUSB\r", "?USB?"},
      {"caf\xc3\xa9", "caf??"},
      {"AB\0CD"sv, "AB"},
      {"\0AB"sv, std::nullopt},
      {"     ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [raw, expected] : cases)
    EXPECT_EQ(sanitize_descriptor_string(raw), expected) << raw;

  // The vendor is shown only together with a product; on its own it gives way to the path.
  EXPECT_EQ(drive_display_name("ATA", "Samsung SSD", "/dev/sda"), "ATA Samsung SSD");
  EXPECT_EQ(drive_display_name(std::nullopt, "Samsung SSD", "/dev/sda"), "Samsung SSD");
  EXPECT_EQ(drive_display_name("ATA", std::nullopt, "/dev/sda"), "/dev/sda");
  EXPECT_EQ(drive_display_name(std::nullopt, std::nullopt, "/dev/sda"), "/dev/sda");
}

TEST(DriveDescriptor, BusKindFromDevicePath) {
  // Many paths hold several telling components, and the cases fix which one wins. USB and ATA
  // disks also sit under a SCSI host and target, yet keep their own bus; a virtio disk with a host
  // and target is Scsi, one without is Virtual; an NVMe subsystem path stays Nvme although it runs
  // through "virtual".
  const std::pair<const char*, BusKind> cases[] = {
      {"/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", BusKind::Nvme},
      {"/devices/virtual/nvme-subsystem/nvme-subsys0/nvme0n1", BusKind::Nvme},
      {"/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb",
       BusKind::Usb},
      {"/devices/pci0000:00/0000:00:1e.6/mmc_host/mmc0/mmc0:0001/block/mmcblk0", BusKind::SdMmc},
      {"/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", BusKind::Ata},
      {"/devices/pci0000:00/0000:00:01.0/0000:01:00.0/host0/port-0:0/end_device-0:0/target0:0:0/"
       "0:0:0:0/block/sda",
       BusKind::Scsi},
      {"/devices/platform/host3/session1/target3:0:0/3:0:0:0/block/sdc", BusKind::Scsi},
      {"/devices/pci0000:00/0000:00:04.0/virtio2/host0/target0:0:0/0:0:0:1/block/sda",
       BusKind::Scsi},
      {"/devices/pci0000:00/0000:00:02.0/virtio1/block/vda", BusKind::Virtual},
      {"/devices/vbd-51712/block/xvda", BusKind::Virtual},
      {"/devices/virtual/block/loop0", BusKind::Virtual},
      {"/devices/platform/soc/fe340000.emmc2/block/xyz0", BusKind::Other},
  };
  for (const auto& [path, bus] : cases) EXPECT_EQ(bus_kind_of_device_path(path), bus) << path;
}

// A valid logical size settles the matter: 512 is kept even when the hardware size says 4096. The
// hardware size counts only when the logical one is absent or invalid, and 131072 shows that a
// power of two can still be too large.
TEST(DriveGeometry, FallsBackFromReportedToHardwareTo512) {
  using kld::platform::SectorSizes;
  using G = BlockGeometry;
  constexpr auto none = std::nullopt;
  struct Case {
    SectorSizes reported;
    std::optional<std::uint32_t> hardware;
    G expected;
  } cases[] = {
      {{512, 4096}, 512, G{512, 4096, 0}},
      {{4096, 4096}, none, G{4096, 4096, 0}},
      {{512, 256}, none, G{512, none, 0}},  // physical smaller than logical
      {{512, 520}, none, G{512, none, 0}},  // physical not a power of two
      {{512, none}, 4096, G{512, none, 0}},
      {{520, 4096}, 4096, G{4096, none, 0}},  // reported logical invalid: hardware size
      {{520, 4096}, 520, G{512, none, 0}},    // both invalid: 512
      {{131072, none}, none, G{512, none, 0}},
      {{none, none}, 4096, G{4096, none, 0}},
      {{none, none}, none, G{512, none, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_drive_geometry(c.reported, c.hardware), c.expected)
        << c.reported.logical.value_or(0) << "/" << c.reported.physical.value_or(0);
}

// A device source over a plain file, with a length and sector size chosen by
// the test (a file shorter than the length plays a short device).
std::shared_ptr<DeviceSource> device_over(const std::string& path, std::uint64_t len,
                                          std::uint32_t sector) {
  auto file = kld::platform::ReadOnlyFile::open(path);
  EXPECT_TRUE(file);
  // The geometry goes in as given, without choose_drive_geometry, so a test controls exactly which
  // reads count as aligned.
  return std::make_shared<DeviceSource>(std::move(*file), path, len,
                                        BlockGeometry{sector, std::nullopt, 0});
}

// Expected bytes come through open_image_file and not through DeviceSource, so its bounce
// arithmetic is not checked against itself.
std::vector<std::uint8_t> bytes_of(const std::string& path, std::uint64_t offset, std::uint64_t n) {
  auto raw = open_image_file(path);
  return zephrin::block::read_exact_at(**raw, offset, n).value();
}

TEST(DeviceSource, AlignedAndBouncedReads) {
  FakeSysfsTree t;
  // 20000 is a multiple of neither 512 nor 4096, so the file ends inside a sector for both sizes
  // used below.
  const std::string node = t.add_node("sda", 20000);
  struct Case {
    std::uint64_t len;
    std::uint32_t sector;
    std::uint64_t offset, n;
  } cases[] = {
      {20000, 512, 10, 100},      // inside the first sector
      {20000, 512, 0, 1024},      // aligned
      {20000, 512, 500, 3000},    // spans several sectors
      {1000, 512, 910, 90},       // ends at a length that is no whole sector
      {1000, 512, 512, 488},      // bounced, tail sector cut at len
      {20000, 4096, 5000, 100},   // larger sectors
      {20000, 4096, 4095, 8194},  // one byte into each neighbour
  };
  // The buffer starts as 0xEE, so bytes that read_at counts but does not fill show up in the
  // comparison. In the last case 4095 + 8194 = 12289, so the bounce buffer spans 0 to 16384, four
  // sectors for a request that needs one byte of the first and one of the last.
  for (const auto& c : cases) {
    auto dev = device_over(node, c.len, c.sector);
    std::vector<std::uint8_t> buf(c.n, 0xEE);
    auto got = dev->read_at(c.offset, buf);
    ASSERT_TRUE(got) << c.offset;
    EXPECT_EQ(*got, c.n) << c.offset;
    EXPECT_EQ(buf, bytes_of(node, c.offset, c.n)) << c.offset;
  }
  auto dev = device_over(node, 1000, 512);
  std::vector<std::uint8_t> buf(100);
  // 950 + 100 passes the length of 1000. The request is refused whole, not shortened to the 50
  // bytes that exist.
  EXPECT_EQ(dev->read_at(950, buf).error(), BlockError::out_of_bounds(950, 100, 1000));
  std::vector<std::uint8_t> empty;
  // An empty read at exactly the end is valid and gives 0.
  EXPECT_EQ(dev->read_at(1000, empty).value(), 0u);
  // One byte over the limit. The request also runs past the 1000-byte device, so the expected
  // error shows that size is judged before range.
  std::vector<std::uint8_t> huge(zephrin::block::MAX_READ_BYTES + 1);
  EXPECT_EQ(dev->read_at(0, huge).error(), BlockError::request_too_large(huge.size()));
  EXPECT_EQ(dev->description(), node);
}

TEST(DeviceSource, ShortDeviceGivesShortCounts) {
  FakeSysfsTree t;
  const std::string node = t.add_node("sda", 1000);
  auto dev = device_over(node, 4096, 512);  // claims more than it holds
  std::vector<std::uint8_t> buf(1024);
  // Offset and size are whole sectors, so this takes the direct route: 1000 - 512 = 488 bytes
  // arrive before the end.
  EXPECT_EQ(dev->read_at(512, buf).value(), 488u);  // aligned: what arrived
  std::vector<std::uint8_t> some(100);
  EXPECT_EQ(dev->read_at(900, some).value(), 100u);  // bounced, all there
  // The bounce read starts at 512 and gets 488 bytes. The lead-in of 950 - 512 = 438 is taken off,
  // leaving 50.
  EXPECT_EQ(dev->read_at(950, some).value(), 50u);   // bounced, partly there
  EXPECT_EQ(dev->read_at(1500, some).value(), 0u);   // nothing past the lead-in
  // read_exact_at turns a short count into an error, with the bytes that did arrive as the second
  // number.
  EXPECT_EQ(zephrin::block::read_exact_at(*dev, 0, 2048).error(),
            BlockError::short_read(2048, 1000));
}

// Five disks, each with its own gap or oddity: sda has padded text and its serial in udev, sdb has
// a blank model, sdc has no node, nvme0n1 has malformed values and loop0 is empty.
class FakeDrives : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.add_disk("sda", "8:0",
                "/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda",
                {{"device/vendor", "ATA     \n"},
                 {"device/model", "Samsung SSD 870 \n"},
                 {"removable", "0\n"},
                 {"size", "16\n"},
                 {"queue/rotational", "0\n"},
                 {"queue/hw_sector_size", "4096\n"}});
    // The record names another model on purpose: sysfs has a usable one, which must win, while the
    // serial is found only here.
    t_.add_udev_record("8:0", "E:ID_SERIAL_SHORT=S5Y1NX0R123456\nE:ID_MODEL=Other\n");
    t_.add_node("sda", 8192);
    // No hardware sector size is given, so this disk has to end up at 512.
    t_.add_disk("sdb", "8:16",
                "/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/"
                "block/sdb",
                {{"device/vendor", "Generic\n"},
                 {"device/model", "    \n"},
                 {"removable", "1\n"},
                 {"queue/rotational", "1\n"}});
    t_.add_node("sdb", 4096);
    t_.add_disk("sdc", "8:32", "/devices/virtual/block/sdc");  // no node: gone
    // "maybe" and 520 are present but unusable, which has to come out the same as a missing
    // attribute.
    t_.add_disk("nvme0n1", "259:0",
                "/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1",
                {{"device/model", "WDC\x01PC SN730\n"},
                 {"device/serial", "  21AB  \n"},
                 {"queue/rotational", "maybe\n"},
                 {"queue/hw_sector_size", "520\n"}});
    t_.add_node("nvme0n1", 2048);
    t_.add_disk("loop0", "7:0", "/devices/virtual/block/loop0", {{"size", "0\n"}});
    t_.add_node("loop0", 0);
  }
  FakeSysfsTree t_;
};

TEST_F(FakeDrives, ListsDrivesWithDescriptors) {
  LinuxDeviceProvider provider(t_.roots());
  auto drives = provider.list_physical_drives();
  // sdc, which has no node, and the empty loop0 are left out. The assertion is fatal because the
  // indexes below rely on three entries.
  ASSERT_EQ(drives.size(), 3u);
  const std::string dev = t_.roots().dev;

  const auto& sda = drives[0];
  EXPECT_EQ(sda.path, dev + "/sda");
  EXPECT_EQ(sda.name, "ATA Samsung SSD 870");
  EXPECT_EQ(sda.vendor, "ATA");
  EXPECT_EQ(sda.product, "Samsung SSD 870");
  EXPECT_EQ(sda.serial, "S5Y1NX0R123456");  // from the udev record
  // The id is made from the full path inside the test tree, not from the bare name.
  EXPECT_EQ(sda.device_id, drive_id_for_path(sda.path));
  // The node's size and the size attribute agree here: 16 units of 512 bytes are 8192.
  EXPECT_EQ(sda.length, 8192u);
  EXPECT_EQ(sda.logical_sector_size, 4096u);  // no sector query on a plain file: hardware size
  EXPECT_EQ(sda.physical_sector_size, std::nullopt);
  EXPECT_EQ(sda.alignment, 0u);
  EXPECT_TRUE(sda.accessible);
  EXPECT_EQ(sda.removable, false);
  // The rotational attribute read as a flag: 0 is no seek penalty, 1 on sdb is one.
  EXPECT_EQ(sda.seek_penalty, false);
  EXPECT_EQ(sda.bus, BusKind::Ata);
  // The major number sits above the low 20 bits; the minor number of this disk is 0 and adds
  // nothing.
  EXPECT_EQ(sda.number, 8u << 20);

  const auto& sdb = drives[1];
  EXPECT_EQ(sdb.vendor, "Generic");
  EXPECT_EQ(sdb.product, std::nullopt);  // blanks only
  EXPECT_EQ(sdb.name, sdb.path);         // vendor without product
  EXPECT_EQ(sdb.serial, std::nullopt);
  EXPECT_EQ(sdb.removable, true);
  EXPECT_EQ(sdb.seek_penalty, true);
  EXPECT_EQ(sdb.bus, BusKind::Usb);
  EXPECT_EQ(sdb.logical_sector_size, 512u);

  const auto& nvme = drives[2];
  EXPECT_EQ(nvme.vendor, std::nullopt);
  EXPECT_EQ(nvme.product, "WDC?PC SN730");
  EXPECT_EQ(nvme.name, "WDC?PC SN730");  // product only
  EXPECT_EQ(nvme.serial, "21AB");
  EXPECT_EQ(nvme.removable, std::nullopt);
  // Unreadable text leaves the answer open and does not turn into false.
  EXPECT_EQ(nvme.seek_penalty, std::nullopt);
  EXPECT_EQ(nvme.logical_sector_size, 512u);  // 520 is no sector size
  EXPECT_EQ(nvme.bus, BusKind::Nvme);
  EXPECT_EQ(nvme.number, 259u << 20);
}

TEST_F(FakeDrives, OpensByPathAndById) {
  LinuxDeviceProvider provider(t_.roots());
  const std::string sda = t_.roots().dev + "/sda";
  auto by_path = provider.open_physical_drive(sda);
  ASSERT_TRUE(by_path) << by_path.error().message();
  EXPECT_EQ((*by_path)->len(), 8192u);
  // The hardware sector size from sysfs must reach an opened source too, not just the listing.
  EXPECT_EQ((*by_path)->geometry().logical_sector_size, 4096u);
  EXPECT_EQ((*by_path)->description(), sda);

  // An id alone is enough to reach the drive; the length of 2048 shows that it was nvme0n1's node
  // that was opened.
  auto by_id = provider.open_drive_by_id(drive_id_for_path(t_.roots().dev + "/nvme0n1"));
  ASSERT_TRUE(by_id) << by_id.error().message();
  EXPECT_EQ((*by_id)->len(), 2048u);
  EXPECT_NE((*by_id)->id(), (*by_path)->id());

  // A well-formed id that belongs to no drive in the tree. The message carries the id's text, as
  // there is no path to name.
  const kld::base::Uuid unknown = drive_id_for_path("\\\\.\\PhysicalDrive0");
  EXPECT_EQ(provider.open_drive_by_id(unknown).error().message(),
            "device not found: c5574e6a-eed4-5ec6-8740-b8b43a582bd4");
  EXPECT_EQ(provider.open_physical_drive(t_.roots().dev + "/sdc").error().message(),
            "device not found: " + t_.roots().dev + "/sdc");
  // A directory can be opened for reading, so the failure comes one step later, when its length is
  // asked for.
  EXPECT_EQ(provider.open_physical_drive(t_.roots().dev).error().message(),
            "unsupported: cannot determine length of " + t_.roots().dev);
}

// Root reads every file, so the refusal is watched from a child that has
// given up its privileges.
TEST_F(FakeDrives, RefusedNodeIsListedNotAccessible) {
  const std::string sda = t_.roots().dev + "/sda";
  ASSERT_EQ(::chmod(sda.c_str(), 0), 0);
  // The child runs under another user id and must still be able to list and read these folders;
  // only sda's node stays closed to it.
  for (const auto& d : {t_.roots().dev, t_.roots().sysfs, t_.roots().udev_data})
    fs::permissions(d, fs::perms::all);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // The order matters: once the user id is given up, the process may no longer change its
    // groups. A run that is already unprivileged skips all this. Exit code 2 tells the parent that
    // the drop failed.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(2);
    LinuxDeviceProvider provider(t_.roots());
    std::string out;
    for (const auto& d : provider.list_physical_drives()) {
      // The removable column says whether a value is known, not what it is. The whole line is
      // compared as text by the parent.
      out += d.path + " accessible=" + (d.accessible ? "1" : "0") +
             " length=" + std::to_string(d.length) +
             " sector=" + std::to_string(d.logical_sector_size) + " name=" + d.name +
             " vendor=" + d.vendor.value_or("-") + " bus=" + bus_kind_name(d.bus) +
             " removable=" + (d.removable ? "set" : "-") + "\n";
    }
    // The same node is then opened directly, to show that listing tolerates the refusal while
    // opening reports it.
    auto opened = provider.open_physical_drive(sda);
    out += opened ? std::string("opened\n") : opened.error().message() + "\n";
    // _exit ends the child without running destructors or exit handlers, so the fixture is torn
    // down only in the parent. A short write is told apart by exit code 3.
    if (::write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(3);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  // read returns 0 only when no write end is open any more, which is why the parent closed its own
  // first. Draining the pipe before waitpid also keeps a child with much output from blocking on a
  // full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Checked before the text, so that a failed privilege drop or write is not taken for a wrong
  // listing.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string dev = t_.roots().dev;
  // sda is listed with its path as name and everything else at its default, although its sysfs
  // attributes are readable: a node that cannot be opened gets no descriptor. The other two disks
  // are unaffected.
  EXPECT_EQ(got, dev + "/sda accessible=0 length=0 sector=512 name=" + dev +
                     "/sda vendor=- bus=Unknown removable=-\n" + dev +
                     "/sdb accessible=1 length=4096 sector=512 name=" + dev +
                     "/sdb vendor=Generic bus=Usb removable=set\n" + dev +
                     "/nvme0n1 accessible=1 length=2048 sector=512 name=WDC?PC SN730 vendor=- "
                     "bus=Nvme removable=-\n" +
                     "permission denied opening " + sda +
                     "; elevated privileges are required to read raw devices\n");
}

// The prefix is "/dev/" with its closing slash, matched by case. That is why "/dev/" alone passes
// while "/dev" and "/devices/sda" do not.
TEST(DevicePaths, TextRule) {
  EXPECT_TRUE(is_device_path("/dev/sda"));
  EXPECT_TRUE(is_device_path("/dev/"));
  EXPECT_TRUE(is_device_path("/dev/disk/by-id/ata-X"));
  EXPECT_FALSE(is_device_path("/dev"));
  EXPECT_FALSE(is_device_path("/devices/sda"));
  EXPECT_FALSE(is_device_path("dev/sda"));
  EXPECT_FALSE(is_device_path("/DEV/sda"));
  EXPECT_FALSE(is_device_path("/home/u/disk.img"));
  LinuxDeviceProvider provider;
  EXPECT_TRUE(provider.is_device_path("/dev/nvme0n1"));
}

TEST(DevicePaths, LossyText) {
  using namespace std::string_literals;
  // How many marks appear depends on where decoding fails. A sequence that is merely cut short
  // gives one, while bytes that can begin no valid sequence give one each, as in the surrogate,
  // overlong and beyond-range cases. The split literals keep the "b" from being read as part of
  // the hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {"/img/disk.001", "/img/disk.001"},
      {"a\xff"
       "b",
       "a\uFFFD"
       "b"},
      {"\xe2\x82", "\uFFFD"},
      {"\xe2\x82\xac", "\u20AC"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate is no scalar value
      {"\xc0\xaf", "\uFFFD\uFFFD"},            // overlong
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"x\xf0\x9f\x98", "x\uFFFD"},
  };
  for (const auto& [raw, text] : cases) EXPECT_EQ(path_to_string_lossy(raw), text) << raw;
}

// Where an image file is required, anything whose target is a device is
// refused, whatever its name.
TEST(DevicePaths, ImageFilesAreNeverDevices) {
  FakeSysfsTree t;
  const std::string img = t.add_node("disk.img", 1536);
  auto ok = open_image_file(img);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)->len(), 1536u);
  // An image file gets the plain 512-byte geometry, whatever disk it lies on.
  EXPECT_EQ((*ok)->geometry(), (BlockGeometry{512, std::nullopt, 0}));

  const std::string link = t.root() + "/looks-like.img";
  // An ordinary name and extension that lead to a device, so a check of the text alone would let
  // it through.
  fs::create_symlink("/dev/null", link);
  std::vector<std::string> refused = {"/dev/null", link};
  // Making device nodes takes root, so these two cases are added only then; the first pair runs
  // for any user.
  if (::geteuid() == 0) {
    const std::string chr = t.root() + "/char.img", blk = t.root() + "/block.img";
    ASSERT_EQ(::mknod(chr.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    // No driver has to stand behind these numbers, as the node is refused by its type before it is
    // opened.
    ASSERT_EQ(::mknod(blk.c_str(), S_IFBLK | 0600, makedev(240, 0)), 0);
    refused.push_back(chr);
    refused.push_back(blk);
    EXPECT_TRUE(is_device_node(blk));
  }
  for (const auto& p : refused)
    EXPECT_EQ(open_image_file(p).error().message(),
              "unsupported: " + p + " is a device, not an image file");
  EXPECT_TRUE(is_device_node(link));
  EXPECT_FALSE(is_device_node(img));
  // A missing path is no device, so it passes the first check and fails at the open, with the
  // block layer's text and not "device not found".
  EXPECT_EQ(open_image_file(t.root() + "/missing.img").error().message(), "source unavailable");
  // A device is told by what it is: a name under /dev that is none, or a
  // file in a memory folder there, is judged like any other path.
  EXPECT_EQ(open_image_file("/dev/kld-by-name-only").error().message(), "source unavailable");
  // The process id keeps test runs going on at the same time from sharing the file.
  const std::string in_shm = "/dev/shm/kld-device-test-" + std::to_string(::getpid()) + ".img";
  {
    // The inner scope closes the stream, which flushes all 1536 bytes before the file is opened
    // for reading.
    std::ofstream f(in_shm, std::ios::binary);
    f << std::string(1536, 'x');
  }
  auto shm = open_image_file(in_shm);
  // Removed before the assertion so that a failure leaves nothing behind. The open handle stays
  // valid without the name, and the length was taken when it was opened.
  fs::remove(in_shm);
  ASSERT_TRUE(shm) << shm.error().message();
  EXPECT_EQ((*shm)->len(), 1536u);
}

}  // namespace
}  // namespace zephrin::device
