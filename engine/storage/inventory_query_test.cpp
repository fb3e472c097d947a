/*
 * Builds fake sysfs trees with udev records and a mountinfo text, runs the inventory query over
 * them, and checks both the inventory and the rows that build_source_storage_info derives from it.
 * The fake files have to be in place before the query runs, since the query is what reads them.
 * The PcieLink tests skip the query and hand small inventories straight to add_pcie_links, and one
 * test swaps the reader for lambdas to try deadlines and bad documents. The last test sets up a
 * real loop device and compares the inventory with what lsblk, findmnt and blkid say, so it needs
 * root.
 */
#include "engine/storage/inventory_query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "engine/storage/source_storage_info.h"
#include "engine/storage/storage_test_support.h"
#include "platform/disk_inventory.h"
#include "platform/fake_sysfs_test_support.h"

namespace kld::engine {
namespace {

using kld::platform::testing::FakeSysfsTree;

// Relative to the sysfs root: add_disk and pnp_device_id take it in this form, while code that
// writes files puts t.roots().sysfs in front.
constexpr const char* NVME_PCI = "/devices/pci0000:00/0000:00:1d.0";

// Writes the link attributes at the PCI folder above the drive. The maximum is fixed at 16.0 GT/s
// and width 4, so a test varies only the class and the current link. Calling it again for the same
// folder replaces the earlier values.
void nvme_controller(FakeSysfsTree& t, const std::string& pci, const std::string& cls,
                     const std::string& speed, const std::string& width) {
  const std::string d = t.roots().sysfs + pci;
  FakeSysfsTree::write_file(d + "/class", cls + "\n");
  FakeSysfsTree::write_file(d + "/current_link_speed", speed + "\n");
  FakeSysfsTree::write_file(d + "/current_link_width", width + "\n");
  FakeSysfsTree::write_file(d + "/max_link_speed", "16.0 GT/s PCIe\n");
  FakeSysfsTree::write_file(d + "/max_link_width", "4\n");
}

// The constructor only picks the path of the mountinfo file; the file itself appears with
// mounts(). The tests therefore call mounts() before inventory(), with an empty text when nothing
// is mounted.
struct Machine {
  FakeSysfsTree tree;
  std::string mountinfo;
  Machine() { mountinfo = tree.root() + "/mountinfo"; }
  void mounts(const std::string& text) { FakeSysfsTree::write_file(mountinfo, text); }
  Inventory inventory() {
    InventoryQuery q;
    // Both sources point into the fake tree, so the disks and mounts of the host running the test
    // stay out of the result.
    q.sources = {tree.roots(), mountinfo};
    return query_storage_inventory(q);
  }
};

// The PCIe tests give this number and the index of legacy_row the same value, which is what ties
// the two rows together.
InventoryDisk bus_disk(std::uint32_t number, std::string bus) {
  InventoryDisk d;
  d.number = number;
  d.bus_type = std::move(bus);
  return d;
}
InventoryLegacy legacy_row(std::uint32_t index, std::string pnp) {
  InventoryLegacy l;
  l.index = index;
  l.pnp_device_id = std::move(pnp);
  return l;
}

// The pointer leads into inv and holds only while inv lives and its disk list is unchanged. Null
// means no disk has that name, so tests assert on it before they dereference a name that may be
// missing.
const InventoryDisk* disk_named(const Inventory& inv, std::string_view name) {
  for (const auto& d : inv.disks)
    if (d.unique_id == name) return &d;
  return nullptr;
}
const InventoryPartition* part_named(const Inventory& inv, std::string_view name) {
  for (const auto& p : inv.partitions)
    if (p.kernel_name == name) return &p;
  return nullptr;
}

TEST(StorageInventory, BusTypesOfFakeDisks) {
  Machine m;
  auto& t = m.tree;
  t.add_disk("nvme0n1", "259:0", std::string(NVME_PCI) + "/nvme/nvme0/nvme0n1",
             {{"size", "100\n"},
              {"queue/rotational", "0\n"},
              {"device/model", "Fast NVMe\n"},
              {"device/serial", "  S123  \n"},
              {"device/firmware_rev", "1.0\n"}});
  nvme_controller(t, NVME_PCI, "0x010802", "16.0 GT/s PCIe", "4");
  t.add_disk("sda", "8:0",
             "/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda",
             {{"queue/rotational", "1\n"},
              {"device/model", "Spinner\n"},
              {"ro", "0\n"},
              {"queue/logical_block_size", "512\n"},
              {"queue/physical_block_size", "4096\n"},
              {"queue/write_cache", "write back\n"}});
  // sda's path runs through ata1 and link1 states a speed, so SATA is expected. sdd runs through
  // ata2, whose link2 says <unknown> below, and is expected as plain ATA.
  FakeSysfsTree::write_file(t.roots().sysfs + "/class/ata_link/link1/sata_spd", "6.0 Gbps\n");
  t.add_udev_record("8:0", "E:ID_PART_TABLE_TYPE=gpt\nE:ID_ATA_ROTATION_RATE_RPM=7200\n");
  t.add_disk(
      "sdb", "8:16",
      "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host2/target2:0:0/2:0:0:0/block/sdb",
      {{"removable", "1\n"}, {"queue/rotational", "1\n"}});
  t.add_disk("sdc", "8:32",
             "/devices/pci0000:00/0000:00:01.0/host3/port-3:0/end_device-3:0/target3:0:0/3:0:0:0/"
             "block/sdc",
             {{"queue/rotational", "0\n"}});
  // This disk has no queue/rotational and no device/firmware_rev. Its firmware version has to come
  // from device/rev, checked further down as "R2".
  t.add_disk("sdd", "8:48",
             "/devices/pci0000:00/0000:00:1f.1/ata2/host4/target4:0:0/4:0:0:0/block/sdd",
             {{"device/rev", "R2\n"}});
  FakeSysfsTree::write_file(t.roots().sysfs + "/class/ata_link/link2/sata_spd", "<unknown>\n");
  t.add_disk("loop0", "7:0", "/devices/virtual/block/loop0", {{"size", "8\n"}});
  t.add_disk("vda", "252:0", "/devices/pci0000:00/0000:00:02.0/virtio1/block/vda");
  m.mounts("");
  auto inv = m.inventory();
  struct Case {
    const char* name;
    const char* bus;
    std::optional<std::string> media;
  };
  // sdb reports rotational 1 just as sda does, yet its medium is expected as Unspecified: on USB
  // the flag alone does not make a disk an HDD. The empty entry of sdd is read as "Unspecified" in
  // the loop.
  const Case cases[] = {
      {"nvme0n1", "NVMe", "SSD"},        {"sda", "SATA", "HDD"},
      {"sdb", "USB", "Unspecified"},     {"sdc", "SAS", "SSD"},
      {"sdd", "ATA", std::nullopt},      {"loop0", "File Backed Virtual", "Unspecified"},
      {"vda", "Virtual", "Unspecified"},
  };
  // The exact count also catches a disk that is listed twice or one that nobody added.
  ASSERT_EQ(inv.disks.size(), std::size(cases));
  for (const auto& c : cases) {
    const auto* d = disk_named(inv, c.name);
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(d->bus_type, c.bus) << c.name;
    const auto it = std::find_if(inv.media.begin(), inv.media.end(),
                                 [&](const InventoryPhysical& p) { return p.unique_id == c.name; });
    ASSERT_NE(it, inv.media.end());
    // A disk without a rotational flag says nothing of its media.
    EXPECT_EQ(it->media_type, c.media.value_or("Unspecified")) << c.name;
  }
  const auto* nvme = disk_named(inv, "nvme0n1");
  EXPECT_EQ(nvme->model, "Fast NVMe");
  // The serial was written with two spaces on both sides, so this checks the trimming as well as
  // the value.
  EXPECT_EQ(nvme->serial_number, "S123");
  EXPECT_EQ(nvme->firmware_version, "1.0");
  // The disk number packs the device numbers: the major from bit 20 up, the minor below it. 259:0
  // gives 259 * 1048576 = 271581184, and 8:16 would give 8388624.
  EXPECT_EQ(nvme->number, (259u << 20) | 0u);
  const auto* sda = disk_named(inv, "sda");
  EXPECT_EQ(sda->partition_style, "GPT");
  EXPECT_EQ(sda->logical_sector_size, 512u);
  EXPECT_EQ(sda->physical_sector_size, 4096u);
  EXPECT_EQ(sda->is_read_only, false);
  EXPECT_EQ(disk_named(inv, "sdd")->firmware_version, "R2");

  auto nvme_info = build_source_storage_info(inv, {"d", "/dev/nvme0n1", false, "", false});
  ASSERT_TRUE(nvme_info.device_info);
  // 16.0 GT/s stands for generation 4 and the width file says 4. Current and maximum agree here
  // because nvme_controller was given the same values that it writes for the maximum.
  EXPECT_EQ(nvme_info.device_info->pcie_current, "PCIe 4.0 x4");
  EXPECT_EQ(nvme_info.device_info->pcie_max, "PCIe 4.0 x4");
  auto sda_info = build_source_storage_info(inv, {"d", "/dev/sda", false, "", false});
  ASSERT_TRUE(sda_info.device_info);
  EXPECT_EQ(sda_info.media_type, "HDD");
  EXPECT_EQ(sda_info.device_info->rotation_rpm, 7200u);
  EXPECT_EQ(sda_info.device_info->write_cache_enabled, true);
  EXPECT_FALSE(sda_info.device_info->pcie_current);
  auto usb_info = build_source_storage_info(inv, {"d", "/dev/sdb", false, "", false});
  // The inventory leaves the medium of sdb Unspecified; it is the row builder that turns the
  // removable USB disk into this text.
  EXPECT_EQ(usb_info.media_type, "Removable media");
}

TEST(StorageInventory, PartitionsMountsAndFlags) {
  Machine m;
  auto& t = m.tree;
  const std::string dp =
      "/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
  t.add_disk("sda", "8:0", dp, {{"queue/rotational", "0\n"}});
  t.add_udev_record("8:0", "E:ID_PART_TABLE_TYPE=gpt\n");
  const std::string d = t.roots().sysfs + dp;
  // Lays out a partition folder below the folder of sda and adds its udev record. The partition
  // file says 1 for sda2 too, which does no harm here because the test finds its rows by kernel
  // name. The dev/block links are made later, once all three folders exist.
  auto part = [&](const std::string& name, const std::string& numbers, const std::string& start,
                  const std::string& udev) {
    FakeSysfsTree::write_file(d + "/" + name + "/partition", "1\n");
    FakeSysfsTree::write_file(d + "/" + name + "/dev", numbers + "\n");
    FakeSysfsTree::write_file(d + "/" + name + "/start", start + "\n");
    FakeSysfsTree::write_file(d + "/" + name + "/ro", "0\n");
    t.add_udev_record(numbers, udev);
  };
  // The flag value has only bit 62 set, and the test expects it to come out as is_hidden. The type
  // is expected to be named "EFI System" below.
  part("sda1", "8:1", "2048",
       "E:ID_PART_ENTRY_SCHEME=gpt\nE:ID_PART_ENTRY_TYPE=c12a7328-f81f-11d2-ba4b-00a0c93ec93b\n"
       "E:ID_PART_ENTRY_FLAGS=0x4000000000000000\n");
  part("sda2", "8:2", "4096",
       "E:ID_PART_ENTRY_SCHEME=gpt\nE:ID_PART_ENTRY_TYPE=0fc63daf-8483-4772-8e79-3d69d8477de4\n");
  // The second disk carries an MBR table, so its partition record states a one-byte type and the
  // flag 0x80, expected as mbr_type 7 and is_active, where sda1 has a GUID and a 64-bit flag word.
  t.add_disk("sdb", "8:16",
             "/devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sdb");
  t.add_udev_record("8:16", "E:ID_PART_TABLE_TYPE=dos\n");
  const std::string d2 =
      t.roots().sysfs + "/devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sdb";
  FakeSysfsTree::write_file(d2 + "/sdb1/partition", "1\n");
  FakeSysfsTree::write_file(d2 + "/sdb1/dev", "8:17\n");
  FakeSysfsTree::write_file(d2 + "/sdb1/start", "63\n");
  t.add_udev_record(
      "8:17", "E:ID_PART_ENTRY_SCHEME=dos\nE:ID_PART_ENTRY_TYPE=0x7\nE:ID_PART_ENTRY_FLAGS=0x80\n");
  // The kernel's own symlinks for the partitions, as disks_of_device walks them.
  for (auto [n, rel] :
       {std::pair{"8:1", d + "/sda1"}, {"8:2", d + "/sda2"}, {"8:17", d2 + "/sdb1"}})
    std::filesystem::create_symlink(rel, t.roots().sysfs + "/dev/block/" + n);
  // The doubled backslash puts \040 into the file, the octal escape by which mountinfo writes a
  // space. /mnt/a is listed twice and after /mnt/x y, so the check on sdb1 proves that mount
  // points are unescaped, freed of duplicates and sorted.
  m.mounts(
      "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
      "23 22 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"
      "24 22 8:17 / /mnt/x\\040y rw - ntfs /dev/sdb1 rw\n"
      "25 22 8:17 / /mnt/a rw - ntfs /dev/sdb1 rw\n"
      "26 22 8:17 / /mnt/a rw - ntfs /dev/sdb1 rw\n");
  auto inv = m.inventory();
  ASSERT_EQ(inv.partitions.size(), 3u);
  const auto* sda1 = part_named(inv, "sda1");
  ASSERT_NE(sda1, nullptr);
  EXPECT_EQ(sda1->is_hidden, true);
  // sda1 is mounted at /boot/efi and counts as boot, while sda2 at / counts as system. Their disk
  // sda is expected to carry both flags, and sdb, mounted only under /mnt, is not a system disk.
  EXPECT_EQ(sda1->is_boot, true);
  EXPECT_EQ(sda1->is_system, false);
  EXPECT_EQ(sda1->mount_points, (std::vector<std::string>{"/boot/efi"}));
  const auto* sdb1 = part_named(inv, "sdb1");
  EXPECT_EQ(sdb1->is_active, true);
  EXPECT_EQ(sdb1->mbr_type, 7u);
  EXPECT_EQ(sdb1->mount_points, (std::vector<std::string>{"/mnt/a", "/mnt/x y"}));
  const auto* sda = disk_named(inv, "sda");
  EXPECT_EQ(sda->is_system, true);
  EXPECT_EQ(sda->is_boot, true);
  EXPECT_EQ(disk_named(inv, "sdb")->is_system, false);
  EXPECT_EQ(disk_named(inv, "sdb")->partition_style, "MBR");

  // The last flag is true in the calls for partitions and false in those for whole disks.
  auto v = build_source_storage_info(inv, {"volume-sda2", "/dev/sda2", false, "ext4", true});
  // On a partition row, partition_type holds the kind of table and partition_style the name of the
  // partition's own type. On an inventory disk, partition_style is the kind of table, so the two
  // must not be mixed up.
  EXPECT_EQ(v.partition_type, "GPT");
  EXPECT_EQ(v.partition_style, "Linux Filesystem");
  EXPECT_EQ(v.status, (std::vector<std::string>{"System"}));
  auto e = build_source_storage_info(inv, {"volume-sda1", "/dev/sda1", false, "vfat", true});
  EXPECT_EQ(e.partition_style, "EFI System");
  EXPECT_EQ(e.status, (std::vector<std::string>{"Boot", "Hidden"}));
  auto n = build_source_storage_info(inv, {"volume-sdb1", "/dev/sdb1", false, "ntfs", true});
  EXPECT_EQ(n.partition_style, "IFS (0x07)");
  EXPECT_EQ(n.status, (std::vector<std::string>{"Active"}));
  auto disk = build_source_storage_info(inv, {"d", "/dev/sda", false, "", false});
  ASSERT_TRUE(disk.device_info);
  // The whole-disk row gathers the mount points of its partitions; on this platform they fill the
  // field named drive_letters.
  EXPECT_EQ(disk.device_info->drive_letters, (std::vector<std::string>{"/", "/boot/efi"}));
  EXPECT_EQ(disk.status, (std::vector<std::string>{"System", "Boot"}));
}

// A file system that sits directly on a disk still needs a row to carry its mount point, so the
// inventory is expected to add one partition row under the disk's own kernel name.
TEST(StorageInventory, WholeDiskFileSystemAndTableReadFromTheDisk) {
  Machine m;
  auto& t = m.tree;
  t.add_disk("vda", "252:0", "/devices/pci0000:00/0000:00:02.0/virtio1/block/vda",
             {{"serial", "VIRT-1\n"}, {"size", "16\n"}});
  // No udev record: the disk is read; zeros hold no table.
  FakeSysfsTree::write_file(t.add_node("vda", 8192), std::string(8192, '\0'));
  // The mount names 252:0, the device numbers of the disk itself and not of a partition.
  m.mounts("22 1 252:0 / / rw - ext4 /dev/vda rw\n");
  auto inv = m.inventory();
  ASSERT_EQ(inv.disks.size(), 1u);
  EXPECT_EQ(inv.disks[0].partition_style, "RAW");
  EXPECT_EQ(inv.disks[0].is_system, true);
  ASSERT_EQ(inv.partitions.size(), 1u);
  EXPECT_EQ(inv.partitions[0].kernel_name, "vda");
  // Without a partition table there is no type to report, neither a GUID nor an MBR byte.
  EXPECT_FALSE(inv.partitions[0].gpt_type);
  EXPECT_FALSE(inv.partitions[0].mbr_type);
  auto row = build_source_storage_info(inv, {"d", "/dev/vda", false, "Access restricted", false});
  EXPECT_EQ(row.bus_type, "Virtual");
  // A virtual disk without a rotational flag gets no medium at all in the row, rather than the
  // word "Unspecified".
  EXPECT_FALSE(row.media_type);
  // The fourth input, a note here, is placed after the status words that come from the inventory.
  EXPECT_EQ(row.status, (std::vector<std::string>{"System", "Access restricted"}));
  ASSERT_TRUE(row.device_info);
  EXPECT_EQ(row.device_info->serial_number, "VIRT-1");
  EXPECT_EQ(row.device_info->drive_letters, (std::vector<std::string>{"/"}));
}

// An attribute that cannot be taken whole leaves its field empty, while the disk stays in the
// list. The model is 5000 characters long, and the write cache text holds the byte 0xFF, which
// must not be read as "write back" or as a cache that is off.
TEST(StorageInventory, OverlongAttributeIsMissingNotCut) {
  Machine m;
  m.tree.add_disk(
      "sda", "8:0", "/devices/pci0000:00/0000:00:17.0/ata1/host0/t/0:0:0:0/block/sda",
      {{"device/model", std::string(5000, 'M') + "\n"}, {"queue/write_cache", "write \xff\n"}});
  m.tree.add_udev_record("8:0", "E:ID_PART_TABLE_TYPE=gpt\n");
  m.mounts("");
  auto inv = m.inventory();
  ASSERT_EQ(inv.disks.size(), 1u);
  EXPECT_FALSE(inv.disks[0].model);
  ASSERT_EQ(inv.media.size(), 1u);
  EXPECT_FALSE(inv.media[0].is_write_cache_enabled);
}

TEST(PcieLink, ControllerWalk) {
  struct Case {
    const char* name;
    std::string cls, speed, width;
    std::size_t extra_levels;  // folders between the controller and the drive
    std::optional<std::string> current;
  };
  // A link text needs a known speed and a known width together: 16.0 GT/s gives 4.0 and 8 GT/s
  // gives 3.0, with or without the trailing "PCIe". A width of 3 or a speed of 128.0 GT/s leaves
  // the whole text empty, as does a class other than NVMe.
  const Case cases[] = {
      {"gen4", "0x010802", "16.0 GT/s PCIe", "4", 0, "PCIe 4.0 x4"},
      {"old kernel text", "0x010802", "8 GT/s", "2", 0, "PCIe 3.0 x2"},
      {"unknown speed", "0x010802", "Unknown", "4", 0, std::nullopt},
      {"width 3", "0x010802", "16.0 GT/s PCIe", "3", 0, std::nullopt},
      {"speed 7", "0x010802", "128.0 GT/s PCIe", "4", 0, std::nullopt},
      {"not NVMe", "0x010601", "16.0 GT/s PCIe", "4", 0, std::nullopt},
      {"controller is the twelfth node", "0x010802", "16.0 GT/s PCIe", "4", 8, "PCIe 4.0 x4"},
      {"controller is the thirteenth node", "0x010802", "16.0 GT/s PCIe", "4", 9, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeSysfsTree t;
    // Drive, nvme0, "nvme", then the extra levels, then the controller.
    std::string pci = "/devices/pci0000:00/0000:00:1d.0";
    std::string path = pci;
    // Moves the controller one folder further from the drive in each round. With 8 levels the walk
    // counts the drive, nvme0, "nvme", 8 folders and then the controller, the twelfth node and the
    // last one accepted; with 9 it is out of reach.
    for (std::size_t i = 0; i < c.extra_levels; ++i) path += "/l" + std::to_string(i);
    path += "/nvme/nvme0/nvme0n1";
    t.add_disk("nvme0n1", "259:0", path, {{"size", "8\n"}});
    nvme_controller(t, pci, c.cls, c.speed, c.width);
    // Built by hand, so only add_pcie_links is under test and the bus type does not depend on how
    // the query finds it.
    Inventory inv;
    inv.disks.push_back(bus_disk(1, "NVMe"));
    inv.legacy.push_back(legacy_row(1, path));
    add_pcie_links(inv, t.roots());
    EXPECT_EQ(inv.legacy[0].pcie_current, c.current) << c.name;
  }
}

TEST(PcieLink, LookupNeedsOneNvmeDiskAndAPathInsideTheRoot) {
  FakeSysfsTree t;
  const std::string path = std::string(NVME_PCI) + "/nvme/nvme0/nvme0n1";
  t.add_disk("nvme0n1", "259:0", path, {{"size", "8\n"}});
  nvme_controller(t, NVME_PCI, "0xZZ", "16.0 GT/s PCIe", "4");
  // Makes a fresh inventory for each call over the same tree, so a link found in one call cannot
  // show up in the next. The result is returned by value, as inv ends with the call.
  auto run = [&](std::vector<InventoryDisk> disks, std::string pnp) {
    Inventory inv;
    inv.disks = std::move(disks);
    inv.legacy.push_back(legacy_row(1, std::move(pnp)));
    add_pcie_links(inv, t.roots());
    return inv.legacy[0].pcie_current;
  };
  // A bad class on the controller: no node decides.
  EXPECT_FALSE(run({bus_disk(1, "NVMe")}, path));
  nvme_controller(t, NVME_PCI, "0x010802", "16.0 GT/s PCIe", "4");
  EXPECT_EQ(run({bus_disk(1, "NVMe")}, path), "PCIe 4.0 x4");
  // The bus type is compared with its exact case, so "NVME" does not count.
  EXPECT_FALSE(run({bus_disk(1, "NVME")}, path));
  // Two disks that share number 1 leave it open which one the legacy row means, so no link is
  // given.
  EXPECT_FALSE(run({bus_disk(1, "NVMe"), bus_disk(1, "NVMe")}, path));
  // The same valid path with three steps up in front would climb above the root, and is refused
  // although the rest of it exists.
  EXPECT_FALSE(run({bus_disk(1, "NVMe")}, "/../../.." + path));
  EXPECT_FALSE(run({bus_disk(1, "NVMe")}, "relative"));
  // A link that leads out of the root is not followed.
  std::filesystem::create_symlink("/sys/devices", t.roots().sysfs + "/devices/out");
  EXPECT_FALSE(run({bus_disk(1, "NVMe")}, "/devices/out/pci0000:00"));
}

// The folder of a multipath namespace lies under devices/virtual, with no PCI controller above it.
// The walk has to go through the link in its multipath folder, which leads to nvme0c0n1 below the
// real controller.
TEST(PcieLink, MultipathNamespaceFollowsItsFirstPath) {
  FakeSysfsTree t;
  const std::string ns = "/devices/virtual/nvme-subsystem/nvme-subsys0/nvme0n1";
  t.add_disk("nvme0n1", "259:0", ns, {{"size", "8\n"}});
  // A speed and width that differ from the fixed maximum, so that the result shows which file it
  // was read from.
  nvme_controller(t, NVME_PCI, "0x010802", "8.0 GT/s PCIe", "8");
  const std::string path_dir = t.roots().sysfs + NVME_PCI + "/nvme/nvme0/nvme0c0n1";
  std::filesystem::create_directories(path_dir);
  std::filesystem::create_directories(t.roots().sysfs + ns + "/multipath");
  std::filesystem::create_symlink(path_dir, t.roots().sysfs + ns + "/multipath/nvme0c0n1");
  Inventory inv;
  inv.disks.push_back(bus_disk(1, "NVMe"));
  inv.legacy.push_back(legacy_row(1, ns));
  add_pcie_links(inv, t.roots());
  EXPECT_EQ(inv.legacy[0].pcie_current, "PCIe 3.0 x8");
}

TEST(StorageInventory, QueryGivesEmptyOnStuckFailedOrBadReaders) {
  // A reader that never finishes before the deadline: empty, and the query
  // returns without it. It is let go afterwards and ends by itself.
  auto release = std::make_shared<std::atomic<bool>>(false);
  InventoryQuery stuck;
  stuck.deadline = std::chrono::milliseconds(20);
  // The lambda owns a share of the flag, because the abandoned reader may still be looping when
  // this test has returned.
  stuck.reader = [release]() -> std::optional<std::string> {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // This document would be accepted if it arrived in time, as the second case below shows, so
    // the empty result can only come from the deadline.
    return std::string(R"({"disks":[{"Number":1}]})");
  };
  EXPECT_TRUE(query_storage_inventory(stuck).empty());
  release->store(true);

  struct Case {
    std::optional<std::string> bytes;
    bool empty;
  };
  // The cases vary one valid document. A space after it is fine, other text after it is not, and a
  // number written as a string fails the whole document. The last case is valid JSON padded with
  // spaces, which the size limit alone turns away.
  const Case cases[] = {
      {std::nullopt, true},
      {R"({"disks":[{"Number":1}]} )", false},
      {R"({"disks":[{"Number":1}]} x)", true},
      {R"({"disks":[{"Number":"1"}]})", true},
      {std::string(R"({"disks":[{"Number":1}]})") + std::string(MAX_INVENTORY_DOCUMENT_BYTES, ' '),
       true},
  };
  for (const auto& c : cases) {
    InventoryQuery q;
    q.reader = [&] { return c.bytes; };
    EXPECT_EQ(query_storage_inventory(q).empty(), c.empty)
        << c.bytes.value_or("<none>").substr(0, 40);
  }
}

}  // namespace
}  // namespace kld::engine

namespace kld::engine {
namespace {

using kld::engine::testing::run_command;

// A GPT disk of two ext4 partitions on a loop device, both mounted; taken
// down again at the end. This kernel may read no partition tables itself, so
// the partitions are added by their sectors, as sgdisk laid them out.
class LoopDisk {
 public:
  // Returns at the first step that fails and leaves ok_ false. It does not throw, so the
  // destructor still runs and can undo what was done, guided by dir_, device_ and added_.
  LoopDisk() {
    char tmpl[] = "/tmp/kld-loopdisk-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    image_ = dir_ + "/disk.img";
    int rc = -1;
    // The first partition takes sectors 2048 to 10239, that is 8192 sectors. The second starts at
    // 10240, and its end of 0 lets sgdisk take the rest of the space.
    run_command("truncate -s 24M " + image_ + " && sgdisk -n1:2048:10239 -t1:8300 -n2:10240:0 " +
                    "-t2:0700 " + image_ + " >/dev/null",
                &rc);
    if (rc != 0) return;
    device_ = run_command("losetup -f --show " + image_, &rc);
    if (rc != 0 || device_.empty()) return;
    // Drops the newline that losetup prints. Left in, it would split the shell commands below in
    // two.
    device_.pop_back();
    const std::string name = device_.substr(device_.rfind('/') + 1);
    // addpart takes a start and a length. 24 MiB are 49152 sectors of 512 bytes and the backup GPT
    // fills the last 33, so the last usable sector is 49118, and 49118 - 10240 + 1 = 38879. A
    // change of the image size has to change this number too.
    run_command("addpart " + device_ + " 1 2048 8192 && addpart " + device_ + " 2 10240 38879",
                &rc);
    if (rc != 0) return;
    added_ = true;
    // Without udev, devtmpfs makes the nodes; make them where it did not.
    run_command("for i in 1 2; do n=" + device_ + "p$i; [ -b $n ] && continue; IFS=: read ma mi " +
                    "< /sys/block/" + name + "/" + name +
                    "p$i/dev && mknod $n b $ma $mi && echo $n " + ">> " + dir_ +
                    "/made-nodes || exit 1; done",
                &rc);
    if (rc != 0) return;
    run_command("for i in 1 2; do mkfs.ext4 -q " + device_ + "p$i && mkdir -p " + dir_ +
                    "/m$i && mount " + device_ + "p$i " + dir_ + "/m$i || exit 1; done",
                &rc);
    ok_ = rc == 0;
  }
  // Undoes the steps in reverse. Mounts go first, as they keep the partitions busy. The node list
  // is read while the folder still holds it, and the folder goes last, because deleting it earlier
  // would reach into the mounted file systems and remove the image under the loop device.
  ~LoopDisk() {
    if (!dir_.empty()) run_command("umount " + dir_ + "/m1 " + dir_ + "/m2 2>/dev/null");
    if (added_) run_command("delpart " + device_ + " 1; delpart " + device_ + " 2");
    if (!dir_.empty())
      run_command("[ -f " + dir_ + "/made-nodes ] && xargs rm -f < " + dir_ + "/made-nodes");
    if (!device_.empty()) run_command("losetup -d " + device_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // To be asked before device() and name() are used, since both give an empty text when the setup
  // stopped early.
  bool ok() const { return ok_; }
  const std::string& device() const { return device_; }
  std::string name() const { return device_.substr(device_.rfind('/') + 1); }

 private:
  std::string dir_, image_, device_;
  bool added_ = false;
  bool ok_ = false;
};

// The machine's own inventory of a loop disk against lsblk and findmnt, read
// through python3's json module.
TEST(StorageInventory, LoopDiskMatchesLsblkAndFindmnt) {
  LoopDisk loop;
  ASSERT_TRUE(loop.ok()) << "could not build the loop disk (root, sgdisk, losetup, mkfs.ext4)";
  int rc = -1;
  // Prints one line for the disk and one for each child: name, sector sizes, read-only flag and
  // sorted mount points. lsblk may list a null mount point, which the filter drops; the line then
  // ends in a space, and the lambda below writes the same.
  const std::string expected =
      run_command("lsblk -J -b -O " + loop.device() +
                      " | python3 -c \"import json,sys\n"
                      "d=json.load(sys.stdin)['blockdevices'][0]\n"
                      "rows=[d]+d.get('children',[])\n"
                      "for r in rows:\n"
                      " print(r['kname'],r['log-sec'],r['phy-sec'],int(r['ro']),"
                      "','.join(sorted(m for m in r['mountpoints'] if m)))\"",
                  &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_FALSE(expected.empty());
  // The tree is walked recursively because mounts nest. The prefix with "p" keeps the partitions
  // of this loop device only.
  const std::string mounts = run_command(
      "findmnt -J -n -o TARGET,SOURCE | python3 -c \"import json,sys\n"
      "def walk(fs):\n"
      " for f in fs:\n"
      "  if f['source'].startswith('" +
          loop.device() +
          "p'): print(f['source'].split('/')[-1],f['target'])\n"
          "  walk(f.get('children',[]))\n"
          "walk(json.load(sys.stdin)['filesystems'])\" | sort",
      &rc);
  ASSERT_EQ(rc, 0);
  // A shell pipeline normally gives the status of its last command, here sort, so an empty text is
  // the sign that an earlier step failed.
  ASSERT_FALSE(mounts.empty());

  const Inventory inv = query_storage_inventory();
  const auto* disk = disk_named(inv, loop.name());
  ASSERT_NE(disk, nullptr);
  std::string ours, types;
  // Missing sizes are written as 0 and a missing read-only flag as 1, values that lsblk does not
  // print for this disk, so a gap in the inventory shows up as a difference.
  auto line = [&](const std::string& kname, const InventoryDisk& d, std::optional<std::string> pt,
                  std::optional<std::string> parttype, const std::vector<std::string>& points) {
    std::string joined;
    for (const auto& p : points) joined += (joined.empty() ? "" : ",") + p;
    ours += kname + " " + std::to_string(d.logical_sector_size.value_or(0)) + " " +
            std::to_string(d.physical_sector_size.value_or(0)) + " " +
            (d.is_read_only.value_or(true) ? "1" : "0") + " " + joined + "\n";
    types += kname + " " + pt.value_or("-") + " " + parttype.value_or("-") + "\n";
  };
  // The inventory says "GPT" where blkid prints "gpt".
  auto lower = [](std::optional<std::string> s) {
    if (s) std::transform(s->begin(), s->end(), s->begin(), ::tolower);
    return s;
  };
  line(loop.name(), *disk, lower(disk->partition_style), std::nullopt, {});
  std::string our_mounts;
  for (const auto& p : inv.partitions) {
    if (p.disk_number != disk->number) continue;
    // A partition line takes the sector sizes from its disk but the read-only flag from the
    // partition itself, hence the altered copy.
    InventoryDisk as_disk = *disk;
    as_disk.is_read_only = p.is_read_only;
    line(*p.kernel_name, as_disk, lower(disk->partition_style), p.gpt_type, p.mount_points);
    for (const auto& m : p.mount_points) our_mounts += *p.kernel_name + " " + m + "\n";
  }
  EXPECT_EQ(ours, expected);
  // The table and the partition types as blkid probes them.
  const std::string probed =
      run_command("d=" + loop.device() +
                      "; echo \"${d##*/} $(blkid -p -s PTTYPE -o value $d) -\"; "
                      "for i in 1 2; do echo \"${d##*/}p$i $(blkid -p -s PTTYPE -o value $d) "
                      "$(blkid -p -s PART_ENTRY_TYPE -o value $d''p$i)\"; done",
                  &rc);
  ASSERT_EQ(rc, 0);
  // The disk line ends in "-" on both sides because the disk itself has no partition type. The
  // table type on the partition lines is that of the whole disk in both texts.
  EXPECT_EQ(types, probed);
  EXPECT_EQ(our_mounts, mounts);
  EXPECT_EQ(disk->bus_type, "File Backed Virtual");

  auto p1 = build_source_storage_info(
      inv, {"volume-" + loop.name() + "p1", loop.device() + "p1", false, "ext", true});
  auto p2 = build_source_storage_info(
      inv, {"volume-" + loop.name() + "p2", loop.device() + "p2", false, "ext", true});
  EXPECT_EQ(p1.partition_type, "GPT");
  EXPECT_EQ(p1.partition_style, "Linux Filesystem");
  // Both partitions hold ext4, but the second was created with sgdisk type 0700. The name follows
  // the type in the table, not the file system inside.
  EXPECT_EQ(p2.partition_style, "Basic Data");
  auto row = build_source_storage_info(inv, {"d", loop.device(), false, "", false});
  EXPECT_EQ(row.bus_type, "File Backed Virtual");
  EXPECT_FALSE(row.media_type);
}

}  // namespace
}  // namespace kld::engine
