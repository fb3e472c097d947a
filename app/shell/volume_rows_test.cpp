/*
 * Checks the volume rows in two ways. The first test feeds a hand-written mount table and a
 * made-up sysfs and udev tree, yet statvfs still asks the real machine, so "/" and a temporary
 * directory stand in for mounts with sizes and the "nowhere" paths for mounts that fail. The
 * second mounts a real ext4 image through a loop device and compares its row with what findmnt,
 * blkid and df report.
 */
#include "app/shell/volume_rows.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/fake_sysfs_test_support.h"
#include "platform/temp_dir_test_support.h"

namespace kld::app {
namespace {

using kld::platform::testing::FakeSysfsTree;
using kld::platform::testing::TempDir;

// What a command prints; a failed command fails the test.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // For a pipeline the shell returns the last command's status, so an earlier failure shows only
  // if the last command fails on what it is fed.
  EXPECT_EQ(::pclose(p), 0) << command;
  // Takes off one line end, so that "KLDVOL\n" compares equal to "KLDVOL".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The pointer leads into the given vector and is good only while that vector lives unchanged; null
// when no row has the id.
const VolumeSource* row_with_id(const std::vector<VolumeSource>& rows, const std::string& id) {
  for (const auto& r : rows)
    if (r.row.id == id) return &r;
  return nullptr;
}

TEST(VolumeRows, RowsFromTheMountTableSysfsAndUdev) {
  FakeSysfsTree tree;
  const std::string ata =
      "/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
  // This disk's removable flag is 0, so only the usb1 part of its device path can make its volume
  // "usb".
  const std::string usb =
      "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host1/target1:0:0/1:0:0:0/block/sdb";
  tree.add_disk("sda", "8:0", ata, {{"removable", "0\n"}});
  tree.add_disk("sda1", "8:1", ata + "/sda1", {{"partition", "1\n"}});
  tree.add_disk("sda2", "8:2", ata + "/sda2", {{"partition", "2\n"}});
  tree.add_disk("sdb", "8:16", usb, {{"removable", "0\n"}});
  tree.add_disk("sdb1", "8:17", usb + "/sdb1", {{"partition", "1\n"}});
  // The reverse case: nothing in the path speaks of USB, so the flag of 1 alone must decide.
  tree.add_disk("sdc", "8:32", "/devices/platform/card/block/sdc", {{"removable", "1\n"}});
  tree.add_udev_record("8:1", "E:ID_FS_LABEL=root\nE:ID_FS_TYPE=ext4\n");
  // No label is given here, which brings out the "Local Disk" fallback.
  tree.add_udev_record("8:2", "E:ID_FS_TYPE=ntfs\n");
  tree.add_udev_record("8:17", "E:ID_FS_TYPE=vfat\nE:ID_FS_VERSION=FAT32\n");
  tree.add_udev_record("8:32", "E:ID_FS_TYPE=exfat\nE:ID_FS_LABEL=CARD\n");
  TempDir mounts;
  const std::string table = mounts / "mountinfo";
  // Seven mounts must shrink to four rows: /home repeats 8:1, 0:45 has major 0, and 7:0 is not in
  // the tree. The closing line cannot be parsed and must be passed over. The stream is a
  // temporary, so the file is written and closed before it is read.
  std::ofstream(table) << "20 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                          "21 20 8:1 /home /home rw shared:2 - ext4 /dev/sda1 rw\n"
                          "22 20 0:45 / /run rw - tmpfs tmpfs rw\n"
                          "23 20 7:0 / /snap rw - squashfs /dev/loop0 ro\n"
                          "24 20 8:2 / " +
                              mounts.path() +
                              " rw - ntfs3 /dev/sda2 rw\n"
                              "25 20 8:17 / /media/nowhere-stick rw - vfat /dev/sdb1 rw\n"
                              "26 20 8:32 / /media/nowhere-card rw - exfat /dev/sdc rw\n"
                              "not a mount line\n";
  const auto rows = list_volume_sources({table, tree.roots()});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].row.id, "volume-sda1");
  EXPECT_EQ(rows[1].row.id, "volume-sda2");
  EXPECT_EQ(rows[2].row.id, "volume-sdb1");
  EXPECT_EQ(rows[3].row.id, "volume-sdc");

  struct statvfs root {};
  ASSERT_EQ(::statvfs("/", &root), 0);
  const auto& sys = rows[0];
  EXPECT_EQ(sys.row.name, "root (/)");
  EXPECT_EQ(sys.row.filesystem, "ext4");
  EXPECT_EQ(sys.row.kind, "system");
  EXPECT_EQ(sys.row.total,
            std::to_string(static_cast<std::uint64_t>(root.f_blocks) * root.f_frsize));
  // Only the presence of the free space is checked, since the amount on a live root file system
  // can change between two calls.
  EXPECT_TRUE(sys.row.free);
  EXPECT_FALSE(sys.row.image);
  EXPECT_EQ(sys.spec.path, tree.roots().dev + "/sda1");
  EXPECT_TRUE(sys.spec.volume);
  EXPECT_FALSE(sys.spec.image);
  EXPECT_FALSE(sys.spec.len);

  EXPECT_EQ(rows[1].row.name, "Local Disk (" + mounts.path() + ")");
  EXPECT_EQ(rows[1].row.filesystem, "NTFS");
  EXPECT_EQ(rows[1].row.kind, "disk");
  // A USB attachment without a label; its mount point cannot be asked.
  EXPECT_EQ(rows[2].row.name, "USB Drive (/media/nowhere-stick)");
  EXPECT_EQ(rows[2].row.filesystem, "FAT32");
  EXPECT_EQ(rows[2].row.kind, "usb");
  EXPECT_EQ(rows[2].row.total, "0");
  EXPECT_FALSE(rows[2].row.free);
  // A removable disk by its own flag.
  EXPECT_EQ(rows[3].row.name, "CARD (/media/nowhere-card)");
  EXPECT_EQ(rows[3].row.filesystem, "exFAT");
  EXPECT_EQ(rows[3].row.kind, "usb");
}

// A loop-mounted ext4 volume, taken down again at the end.
class LoopVolume {
 public:
  // Each step runs only if the one before it worked, and what was reached is recorded, so the
  // destructor undoes just that much. A failure shows through ok(), as a constructor cannot use
  // the fatal assertions.
  explicit LoopVolume(const TempDir& dir) : mount_(dir / "mnt") {
    image_ = dir / "vol.img";
    std::filesystem::create_directory(mount_);
    // The image is sparse: truncate sets its length without writing 64 MiB. mkfs needs -F because
    // the target is a regular file, not a block device.
    ok_ = std::system(("truncate -s 64M " + image_ + " && mkfs.ext4 -q -F -L KLDVOL " + image_ +
                       " >/dev/null")
                          .c_str()) == 0;
    if (!ok_) return;
    device_ = output_of("losetup --show -f " + image_);
    ok_ = !device_.empty() && std::system(("mount " + device_ + " " + mount_).c_str()) == 0;
    mounted_ = ok_;
  }
  ~LoopVolume() {
    // Unmounting comes first, because a mounted loop device is still in use and would not be
    // released at once.
    if (mounted_) (void)std::system(("umount " + mount_).c_str());
    // Tested apart from the mount, so a device that was attached but never mounted is detached as
    // well.
    if (!device_.empty()) (void)std::system(("losetup -d " + device_).c_str());
  }
  bool ok() const { return ok_; }
  const std::string& device() const { return device_; }
  const std::string& mount_point() const { return mount_; }

 private:
  std::string image_;
  std::string mount_;
  std::string device_;
  bool ok_ = false;
  bool mounted_ = false;
};

TEST(VolumeRows, ALoopMountedVolumeMatchesFindmntAndDf) {
  // Needs root and loop devices: without them the test fails, never skips.
  ASSERT_EQ(std::system("losetup -f >/dev/null"), 0)
      << "no free loop device (root and loop needed)";
  // Declared before the volume and so destroyed after it: the mount is gone by the time the
  // directory is removed.
  TempDir dir;
  LoopVolume volume(dir);
  ASSERT_TRUE(volume.ok()) << "could not make and mount the loop volume";
  // The kernel lists mounts by resolved path, so symbolic links in the temporary path must be
  // resolved before findmnt compares it.
  const std::string mnt = std::filesystem::canonical(volume.mount_point()).string();

  // findmnt's view of the mount, one field a line.
  const std::string py =
      "python3 -c 'import json,sys; f=json.load(sys.stdin)[\"filesystems\"]; assert len(f)==1; "
      "f=f[0]; print(f[\"target\"]); print(f[\"source\"]); print(f[\"fstype\"]); "
      "print(f[\"maj:min\"])'";
  const std::string found =
      output_of("findmnt -J -o TARGET,SOURCE,FSTYPE,MAJ:MIN --mountpoint " + mnt + " | " + py);
  std::vector<std::string> fields;
  // The bound includes the end of the text so that an empty last field still counts: "a\n" splits
  // into "a" and "".
  for (std::size_t at = 0; at <= found.size();) {
    const auto nl = found.find('\n', at);
    fields.push_back(found.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  ASSERT_EQ(fields.size(), 4u) << found;
  // The udev record this machine's udev would write, from blkid's probe.
  const std::string label = output_of("blkid -o value -s LABEL " + volume.device());
  const std::string type = output_of("blkid -o value -s TYPE " + volume.device());
  ASSERT_EQ(label, "KLDVOL");
  FakeSysfsTree udev;
  kld::platform::SysfsRoots roots;
  // Only the udev folder is replaced; the other roots keep their defaults.
  roots.udev_data = udev.roots().udev_data;
  // The record is keyed by the major:minor pair that findmnt printed, such as 7:0.
  udev.add_udev_record(fields[3], "E:ID_FS_LABEL=" + label + "\nE:ID_FS_TYPE=" + type + "\n");

  const auto rows = list_volume_sources({"/proc/self/mountinfo", roots});
  // Cuts the device path down to its kernel name: /dev/loop0 gives loop0.
  const std::string kname = volume.device().substr(volume.device().rfind('/') + 1);
  const VolumeSource* row = row_with_id(rows, "volume-" + kname);
  ASSERT_NE(row, nullptr) << kname;
  EXPECT_EQ(row->row.name, "KLDVOL (" + fields[0] + ")");
  EXPECT_EQ(row->row.filesystem, fields[2]);
  EXPECT_EQ(row->spec.path, fields[1]);
  EXPECT_EQ(row->row.kind, "disk");

  const std::string df = output_of("df -B1 --output=size,used " + mnt + " | tail -1");
  std::uint64_t size = 0, used = 0;
  ASSERT_EQ(std::sscanf(df.c_str(), "%lu %lu", &size, &used), 2) << df;
  ASSERT_GT(size, 0u);
  EXPECT_EQ(row->row.total, std::to_string(size));
  // The used column leaves out blocks reserved for root, so size less used matches the row's free
  // count. With size 1000, used 100 and 50 reserved, that is 900, while df's available column
  // would say 850.
  EXPECT_EQ(row->row.free, std::to_string(size - used));
}

}  // namespace
}  // namespace kld::app
