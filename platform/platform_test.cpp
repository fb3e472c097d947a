/*
 * Tests disk numbering, attribute and udev parsing, disk listing and device queries. Most tests
 * build a FakeSysfsTree, add disks or records to it, and pass its roots to the functions under
 * test, so the results do not depend on the host's disks. The block device test uses plain files
 * in place of device nodes and also opens the real /dev/null.
 */
#include <gtest/gtest.h>

#include "platform/block_device.h"
#include "platform/fake_sysfs_test_support.h"
#include "platform/sysfs.h"

namespace kld::platform {
namespace {

using testing::FakeSysfsTree;

TEST(Sysfs, DiskNumbers) {
  // The major number sits above the low 20 bits, which hold the minor: 8:0 is 8 * 1048576 =
  // 8388608.
  EXPECT_EQ(disk_number(8, 0), 8u << 20);
  EXPECT_EQ(disk_number(259, 3), (259u << 20) | 3u);
  // The largest pair fills all 32 bits. One more in either half no longer fits and must be
  // refused, or it would spill into another disk's number.
  EXPECT_EQ(disk_number(4095, (1u << 20) - 1), 0xFFFFFFFFu);
  EXPECT_EQ(disk_number(4096, 0), std::nullopt);
  EXPECT_EQ(disk_number(8, 1u << 20), std::nullopt);

  using P = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(parse_dev_numbers("8:16"), (P{8, 16}));
  // Both halves must be bare digits with nothing around them: signs, an empty half, a third number
  // and a trailing blank are all refused.
  for (const char* bad : {"", "8", "8:", ":0", "a:b", "+8:0", "8:+0", "8:0:1", "8:0 "})
    EXPECT_EQ(parse_dev_numbers(bad), std::nullopt) << bad;
}

TEST(Sysfs, AttributesAndUdevRecords) {
  FakeSysfsTree t;
  const std::string f = t.root() + "/attr";
  FakeSysfsTree::write_file(f, "QEMU HARDDISK   \n");
  EXPECT_EQ(read_attribute(f), "QEMU HARDDISK   ");  // only the line end goes
  FakeSysfsTree::write_file(f, "4096\n");
  EXPECT_EQ(read_number_attribute(f), 4096u);
  // A sign makes the text no number, rather than a wrapped unsigned value.
  FakeSysfsTree::write_file(f, "-1\n");
  EXPECT_EQ(read_number_attribute(f), std::nullopt);
  EXPECT_EQ(read_attribute(t.root() + "/missing"), std::nullopt);
  // Overlong content is cut at the limit, not refused.
  FakeSysfsTree::write_file(f, std::string(MAX_ATTRIBUTE_BYTES + 100, 'x'));
  EXPECT_EQ(read_attribute(f)->size(), MAX_ATTRIBUTE_BYTES);

  // ID_SERIAL is a prefix of ID_SERIAL_SHORT and stands before it, so each lookup below must match
  // the key up to the equals sign. The S: line is no property.
  t.add_udev_record("8:0",
                    "S:disk/by-id/ata-X\nE:ID_SERIAL=Samsung_SSD_S5Y1\nE:ID_SERIAL_SHORT=S5Y1\n"
                    "E:ID_BUS=ata");
  EXPECT_EQ(udev_property(t.roots(), 8, 0, "ID_SERIAL_SHORT"), "S5Y1");
  EXPECT_EQ(udev_property(t.roots(), 8, 0, "ID_SERIAL"), "Samsung_SSD_S5Y1");
  EXPECT_EQ(udev_property(t.roots(), 8, 0, "ID_BUS"), "ata");  // last line without newline
  EXPECT_EQ(udev_property(t.roots(), 8, 0, "ID_MODEL"), std::nullopt);
  // The record belongs to 8:0; a disk without a record has no properties.
  EXPECT_EQ(udev_property(t.roots(), 8, 16, "ID_BUS"), std::nullopt);
}

// Disks are added out of order, so the expected list proves sorting by number: 7:1, 8:0, 8:240,
// 104:0, 259:0. Sorting by name would put the cciss disk first.
TEST(Sysfs, WholeDisksInDiskNumberOrder) {
  FakeSysfsTree t;
  t.add_disk("nvme0n1", "259:0", "/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1",
             {{"size", "2000\n"}});
  t.add_disk("sda", "8:0",
             "/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda",
             {{"size", "1000\n"}});
  // Zero size drops loop, zram and ram devices, which are unused slots then; loop1 has a size and
  // stays. The same zero on sdz does not drop it.
  t.add_disk("loop0", "7:0", "/devices/virtual/block/loop0", {{"size", "0\n"}});
  t.add_disk("loop1", "7:1", "/devices/virtual/block/loop1", {{"size", "8\n"}});
  t.add_disk("zram0", "253:0", "/devices/virtual/block/zram0", {{"size", "0\n"}});
  t.add_disk("ram0", "1:0", "/devices/virtual/block/ram0", {{"size", "0\n"}});
  t.add_disk("sdz", "8:240", "/devices/virtual/block/sdz", {{"size", "0\n"}});  // no media
  // Three entries that must not be listed: one has a partition attribute, one has numbers that do
  // not parse, and one has a major above 4095, which no disk number can hold.
  t.add_disk("sda1", "8:1", "/devices/virtual/block/sda1", {{"partition", "1\n"}});
  t.add_disk("cciss!c0d0", "104:0", "/devices/pci0000:00/host2/block/cciss!c0d0");
  t.add_disk("broken", "x:y", "/devices/virtual/block/broken");
  t.add_disk("huge", "5000:0", "/devices/virtual/block/huge");

  auto disks = list_whole_disks(t.roots());
  std::vector<std::string> names;
  for (const auto& d : disks) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"loop1", "sda", "sdz", "cciss!c0d0", "nvme0n1"}));
  ASSERT_EQ(disks.size(), 5u);
  EXPECT_EQ(disks[1].number, 8u << 20);
  EXPECT_EQ(disks[1].major, 8u);
  EXPECT_EQ(disks[1].dev_path, t.roots().dev + "/sda");
  EXPECT_EQ(disks[1].sysfs_dir, t.roots().sysfs + "/block/sda");
  // Sysfs writes a slash in a device name as "!", so the path under dev turns it back.
  EXPECT_EQ(disks[3].dev_path, t.roots().dev + "/cciss/c0d0");

  EXPECT_EQ(device_path_of(t.roots(), "sda"),
            "/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda");
  EXPECT_EQ(device_path_of(t.roots(), "nope"), std::nullopt);
  // Looking up by numbers and by name must lead to the same directory.
  EXPECT_EQ(sysfs_dir_of_numbers(t.roots(), 8, 0), sysfs_dir_of_name(t.roots(), "sda"));
  // A dot name would step out of the directory that holds the disks.
  EXPECT_EQ(sysfs_dir_of_name(t.roots(), ".."), std::nullopt);
}

TEST(Sysfs, DisksAreShownByTheirDeviceNames) {
  FakeSysfsTree t;
  t.add_disk("vda", "252:0", "/devices/pci0000:00/0000:00:05.0/virtio2/block/vda");
  t.add_disk("cciss!c0d0", "104:0", "/devices/pci0000:00/host2/block/cciss!c0d0");
  t.add_disk("zram0", "253:0", "/devices/virtual/block/zram0");
  struct Case {
    std::uint32_t disk;
    std::string shown;
  };
  // Each number packs major and minor as above, so 41 has no major bits and reads as 0:41.
  const Case cases[] = {
      {(252u << 20) | 0u, "/dev/vda"},
      {(104u << 20) | 0u, "/dev/cciss/c0d0"},
      {(253u << 20) | 0u, "/dev/zram0"},
      // No device has these numbers: the kernel's alias form, not the number.
      {(8u << 20) | 16u, "/dev/block/8:16"},
      {41u, "/dev/block/0:41"},
  };
  for (const Case& c : cases) EXPECT_EQ(disk_display_name(c.disk, t.roots()), c.shown) << c.disk;
}

TEST(Sysfs, AtMostSixtyFourDrives) {
  FakeSysfsTree t;
  // Seventy disks are added from the highest number down, with minors 16 apart. The cut must come
  // after sorting: the 64 lowest numbers stay, sd0 to sd63, whatever order the directory gives.
  for (int i = 69; i >= 0; --i)
    t.add_disk("sd" + std::to_string(i), "8:" + std::to_string(i * 16),
               "/devices/virtual/block/sd" + std::to_string(i));
  auto disks = list_whole_disks(t.roots());
  ASSERT_EQ(disks.size(), MAX_LISTED_DRIVES);
  EXPECT_EQ(disks.front().name, "sd0");
  EXPECT_EQ(disks.back().name, "sd63");
}

TEST(BlockDevice, PlainFilesStandInForDevices) {
  FakeSysfsTree t;
  auto node = t.add_node("sda", 12345);
  auto file = ReadOnlyFile::open(node);
  ASSERT_TRUE(file);
  // For a plain file the length is its size in bytes, here the 12345 given to add_node.
  EXPECT_EQ(device_length(*file), 12345u);
  auto sizes = device_sector_sizes(*file);
  // Sector sizes, alignment and device numbers belong to block devices, so a plain file answers
  // with nothing instead of a made-up default.
  EXPECT_EQ(sizes.logical, std::nullopt);
  EXPECT_EQ(sizes.physical, std::nullopt);
  EXPECT_EQ(device_alignment_offset(*file), std::nullopt);
  EXPECT_EQ(device_numbers(*file), std::nullopt);
  // Opening a directory succeeds here, so it is device_length that must refuse it; the same holds
  // for the character device below.
  auto dir = ReadOnlyFile::open(t.roots().dev);
  ASSERT_TRUE(dir);
  EXPECT_EQ(device_length(*dir), std::nullopt);
  auto null = ReadOnlyFile::open("/dev/null");
  ASSERT_TRUE(null);
  EXPECT_EQ(device_length(*null), std::nullopt);
}

}  // namespace
}  // namespace kld::platform
