// The disks under files and devices: fake sysfs trees for the shapes one
// machine cannot show (partitions, dm over two disks, loop over loop, cycles,
// limits), fake mount tables for NFS, FUSE and overlay, and this machine's
// own answer held against lsblk and findmnt.
#include "platform/disk_topology.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/fake_sysfs_test_support.h"
#include "platform/fake_topology_test_support.h"
#include "platform/file_status.h"
#include "platform/file_test_support.h"
#include "platform/unique_fd.h"

namespace kld::platform {
namespace {

namespace fs = std::filesystem;
using testing::command_output;
using testing::FakeDiskTopology;
using testing::FakeSysfsTree;
using testing::ScratchDir;
using testing::shell_quote;

// The minor takes the low 20 bits and the major sits above them, so 8:16 becomes 8 * 1048576 + 16
// = 8388624. Ascending numbers therefore sort by major first and then by minor, as long as minors
// stay below 2^20.
std::uint32_t num(std::uint32_t major, std::uint32_t minor) { return (major << 20) | minor; }

// A fake tree with the kernel's layout for the shapes below.
class Tree {
 public:
  FakeSysfsTree t;
  const std::string& sys() const { return t.roots().sysfs; }

  // add_disk() makes three symlinks, named after the disk and its numbers, and create_symlink
  // throws if one exists, so a name or a major:minor pair can be added once per tree.
  void disk(const std::string& name, const std::string& numbers) {
    t.add_disk(name, numbers, "/devices/pci0000:00/block/" + name);
  }
  void virtual_disk(const std::string& name, const std::string& numbers,
                    const std::map<std::string, std::string>& attributes = {}) {
    t.add_disk(name, numbers, "/devices/virtual/block/" + name, attributes);
  }
  // A partition inside its disk's folder, reached through class/ and dev/.
  void partition(const std::string& disk, const std::string& name, const std::string& numbers) {
    // The folder lies inside the disk's own folder, so the parent folder is what ties a partition
    // to its disk. Unlike add_disk(), nothing is linked under block/.
    const std::string dir = sys() + "/devices/pci0000:00/block/" + disk + "/" + name;
    FakeSysfsTree::write_file(dir + "/dev", numbers + "\n");
    FakeSysfsTree::write_file(dir + "/partition", "1\n");
    fs::create_symlink(dir, sys() + "/class/block/" + name);
    fs::create_symlink(dir, sys() + "/dev/block/" + numbers);
  }
  // fs::canonical follows the class/block link to the real device folder and throws if it is
  // missing, so the slave has to be added to the tree before it is linked to a holder.
  void slave(const std::string& holder, const std::string& slave) {
    const std::string dir = sys() + "/devices/virtual/block/" + holder + "/slaves";
    fs::create_directories(dir);
    fs::create_symlink(fs::canonical(sys() + "/class/block/" + slave), dir + "/" + slave);
  }
  // The entry is an empty folder without a "dev" file: the holder lists a slave by name, but there
  // is no device number to read for it.
  void dangling_slave(const std::string& holder, const std::string& slave) {
    const std::string dir = sys() + "/devices/virtual/block/" + holder + "/slaves";
    fs::create_directories(dir);
    fs::create_directory(dir + "/" + slave);
  }
  // The result copies the root paths but not the folders behind them, which the tree deletes in
  // its destructor. Keep the tree alive while the topology is in use.
  SysfsDiskTopology topology(const std::string& mountinfo = "/proc/self/mountinfo") const {
    return SysfsDiskTopology(t.roots(), mountinfo);
  }
};

// Folds the three possible results into one text, so that a single EXPECT_EQ checks value and
// error alike: the error message, "memory", or the disk numbers joined by commas, such as
// "8388608,8388624".
std::string outcome(const std::expected<PhysicalDisks, TopologyError>& r) {
  if (!r) return r.error().message();
  if (r->is_memory_only()) return "memory";
  std::string out;
  for (auto d : r->disks()) out += (out.empty() ? "" : ",") + std::to_string(d);
  return out;
}

// Writes the expected text in the form outcome() uses. It keeps the order it is given and does not
// sort, so callers pass the numbers ascending.
std::string list(std::initializer_list<std::uint32_t> disks) {
  std::string out;
  for (auto d : disks) out += (out.empty() ? "" : ",") + std::to_string(d);
  return out;
}

TEST(DiskTopology, PartitionsDmAndLoopsResolveToTheirWholeDisks) {
  Tree tree;
  tree.disk("sda", "8:0");
  tree.partition("sda", "sda1", "8:1");
  tree.disk("sdb", "8:16");
  tree.virtual_disk("dm-0", "253:0");
  tree.slave("dm-0", "sda1");
  tree.slave("dm-0", "sdb");
  // md on dm and a disk already under it: each disk once.
  tree.virtual_disk("md0", "9:0");
  tree.slave("md0", "dm-0");
  // This makes sda reachable twice from md0, directly and through dm-0 and sda1, yet the answer
  // must hold 8:0 once.
  tree.slave("md0", "sda");
  const auto topo = tree.topology();
  EXPECT_EQ(outcome(topo.disks_of_device(8, 1, "x")), list({num(8, 0)}));
  EXPECT_EQ(outcome(topo.disks_of_device(8, 16, "x")), list({num(8, 16)}));
  EXPECT_EQ(outcome(topo.disks_of_device(253, 0, "x")), list({num(8, 0), num(8, 16)}));
  EXPECT_EQ(outcome(topo.disks_of_device(9, 0, "x")), list({num(8, 0), num(8, 16)}));
  // No device 8:2 was added, so its dev/block entry does not exist. A number that cannot be looked
  // up has to be an error, not a disk called 8:2.
  EXPECT_EQ(outcome(topo.disks_of_device(8, 2, "x")),
            "Cannot resolve all physical disk extents: No such file or directory (os error 2)");
}

TEST(DiskTopology, LoopOverLoopEndsOnTheDiskOfTheBackingFile) {
  ScratchDir d;
  const std::string backing = d.file("disk.img", 4096);
  auto st = status_of_path(backing, true);
  ASSERT_TRUE(st);
  // Major 0 marks a file system without a block device of its own, such as tmpfs, and the backing
  // file would then lead to no disk.
  ASSERT_NE(st->dev_major, 0u) << "the build tree must be on a block device";
  Tree tree;
  const std::string real = std::to_string(st->dev_major) + ":" + std::to_string(st->dev_minor);
  // The backing file is real, so its status carries this machine's device number. Registering that
  // number in the fake tree lets the walk from the file end on a known whole disk.
  tree.disk("realdisk", real);
  tree.virtual_disk("loop0", "7:0", {{"loop/backing_file", backing + "\n"}});
  // loop1 stands on loop0's device node itself.
  const std::string node = tree.t.roots().dev + "/loop0";
  // A regular file, as add_node() makes, would lead to the file system that holds it. A true block
  // node carries 7:0 itself, so the walk goes loop1, node, loop0, disk.img, realdisk.
  ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0600, ::makedev(7, 0)), 0) << "mknod needs root";
  tree.virtual_disk("loop1", "7:1", {{"loop/backing_file", node + "\n"}});
  const auto topo = tree.topology();
  EXPECT_EQ(outcome(topo.disks_of_device(7, 1, "x")), list({num(st->dev_major, st->dev_minor)}));
  // A backing file that is gone leaves nothing to resolve.
  tree.virtual_disk("loop2", "7:2", {{"loop/backing_file", d / "gone.img"}});
  // The message names the backing file and not the "x" passed in, because that file is what could
  // not be read.
  EXPECT_EQ(outcome(topo.disks_of_device(7, 2, "x")),
            "Cannot identify physical disk of " + (d / "gone.img") +
                ": No such file or directory (os error 2)");
}

TEST(DiskTopology, CyclesDepthAndBreadthAreInvalid) {
  Tree tree;
  // Both devices are added before either link is made, since slave() needs its target to exist
  // already.
  tree.virtual_disk("dm-1", "253:1");
  tree.virtual_disk("dm-2", "253:2");
  tree.slave("dm-1", "dm-2");
  tree.slave("dm-2", "dm-1");
  // A chain of 17 holders over one disk: 16 steps down is the most.
  tree.disk("sdc", "8:32");
  std::string below = "sdc";
  // Device dm-(100+i) stands i + 1 steps above sdc: dm-100 is one step up, dm-115 sixteen and
  // dm-116 seventeen. The limit of MAX_TOPOLOGY_DEPTH thus falls between 253:115 and 253:116.
  for (int i = 0; i < 18; ++i) {
    const std::string name = "dm-" + std::to_string(100 + i);
    tree.virtual_disk(name, "253:" + std::to_string(100 + i));
    tree.slave(name, below);
    below = name;
  }
  tree.virtual_disk("dm-3", "253:3");
  tree.dangling_slave("dm-3", "nvme9n9");
  const auto topo = tree.topology();
  EXPECT_EQ(outcome(topo.disks_of_device(253, 1, "x")), "Invalid disk topology");
  EXPECT_EQ(outcome(topo.disks_of_device(253, 115, "x")), list({num(8, 32)}));  // 16 steps
  EXPECT_EQ(outcome(topo.disks_of_device(253, 116, "x")), "Invalid disk topology");
  EXPECT_EQ(outcome(topo.disks_of_device(253, 117, "x")), "Invalid disk topology");
  // An unreadable slave reports the system's error and not "Invalid disk topology", which keeps a
  // failed lookup apart from a cycle or an exceeded limit.
  EXPECT_EQ(outcome(topo.disks_of_device(253, 3, "x")),
            "Cannot resolve all physical disk extents: No such file or directory (os error 2)");
}

TEST(DiskTopology, AtMost1024Disks) {
  Tree tree;
  tree.virtual_disk("dm-7", "253:7");
  tree.virtual_disk("dm-8", "253:8");
  for (int i = 0; i < 1025; ++i) {
    const std::string name = "sd" + std::to_string(i);
    tree.disk(name, "65:" + std::to_string(i));
    // The last disk, i = 1024, goes under dm-8 alone. That leaves dm-7 with exactly
    // MAX_TOPOLOGY_DISKS slaves and dm-8 with one more, so both sides of the limit are tested.
    if (i < 1024) tree.slave("dm-7", name);
    tree.slave("dm-8", name);
  }
  const auto topo = tree.topology();
  auto all = topo.disks_of_device(253, 7, "x");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->disks().size(), 1024u);
  EXPECT_EQ(outcome(topo.disks_of_device(253, 8, "x")), "Invalid disk topology");
}

// O_PATH gives a descriptor that names the object without opening it for reading, so these tests
// also show that disks_of() works from such a descriptor.
int open_path(const std::string& p) { return ::open(p.c_str(), O_PATH | O_CLOEXEC); }

// lsblk's disks under the device findmnt names as the source of `path`.
std::string lsblk_disks_of(const std::string& path) {
  // With -T, findmnt accepts any path and finds the mount that holds it. The failure texts
  // returned below match no outcome(), so a missing tool fails the comparison instead of passing
  // it.
  auto source = command_output("findmnt -n -o SOURCE -T " + shell_quote(path));
  if (!source) return "findmnt failed";
  // The -s option turns the tree round, listing the device followed by what it stands on, down to
  // the disks. -n and -r drop the headings and the tree drawing so that the words can be read in
  // pairs.
  auto tree = command_output("lsblk -s -n -r -o MAJ:MIN,TYPE " + shell_quote(*source));
  if (!tree) return "lsblk failed";
  std::set<std::uint32_t> disks;
  std::istringstream in(*tree);
  std::string numbers, type;
  while (in >> numbers >> type) {
    const auto colon = numbers.find(':');
    const auto major = std::stoul(numbers.substr(0, colon));
    const auto minor = std::stoul(numbers.substr(colon + 1));
    // Partition, LVM, RAID and loop rows are steps on the way and are skipped. The set drops a
    // disk that is listed under several branches and yields ascending order, as PhysicalDisks
    // does.
    if (type == "disk") disks.insert(num(major, minor));
  }
  std::string out;
  for (auto d : disks) out += (out.empty() ? "" : ",") + std::to_string(d);
  return out;
}

TEST(DiskTopology, ThisMachineAgreesWithLsblkAndKnowsMemoryFromUnknown) {
  ScratchDir d;
  const auto& topo = system_disk_topology();
  kld::platform::UniqueFd here(open_path(d.path()));
  const std::string oracle = lsblk_disks_of(d.path());
  EXPECT_EQ(outcome(topo.disks_of(here.get(), d.path())), oracle);
  // An empty text means that lsblk listed no row of type "disk", which would leave the comparison
  // without an independent answer.
  EXPECT_FALSE(oracle.empty());
  kld::platform::UniqueFd shm(open_path("/dev/shm"));
  EXPECT_EQ(outcome(topo.disks_of(shm.get(), "/dev/shm")), "memory");
  kld::platform::UniqueFd proc(open_path("/proc"));
  // /proc has no block device either, but it must not be answered like /dev/shm: "memory" is a
  // valid result, whereas this one is an error.
  EXPECT_EQ(outcome(topo.disks_of(proc.get(), "/proc")),
            "Cannot identify physical disk of /proc: file system has no block device");
  kld::platform::UniqueFd self(open_path("/proc/self/status"));
  EXPECT_EQ(outcome(topo.disks_of(self.get(), "/proc/self/status")),
            "Cannot identify physical disk of /proc/self/status: file system has no block device");
}

// The machine's mount table with the line of /proc's mount replaced.
std::string mountinfo_with_proc_as(const ScratchDir& d, const std::string& rest) {
  auto proc = status_of_path("/proc", true);
  std::ifstream in("/proc/self/mountinfo");
  std::ostringstream out;
  std::string line;
  bool replaced = false;
  while (std::getline(in, line)) {
    auto m = parse_mountinfo_line(line);
    // The line is found by mount id and not by its mount point, because several mounts can be
    // stacked on /proc. Lines that do not parse are copied unchanged.
    if (m && proc && proc->mnt_id && m->mount_id == *proc->mnt_id) {
      // Mount id and device number stay those of the real /proc, so a descriptor on /proc still
      // matches the line. `rest` supplies what follows the separator: file system type, source and
      // super options.
      out << m->mount_id << " 1 " << proc->dev_major << ":" << proc->dev_minor << " / /proc rw - "
          << rest << "\n";
      replaced = true;
    } else {
      out << line << "\n";
    }
  }
  const std::string path = d / ("mountinfo-" + std::to_string(::random()));
  // If no line was replaced, the table is left empty. Otherwise a case that expects "no block
  // device" could pass on the genuine /proc line.
  std::ofstream(path) << (replaced ? out.str() : std::string());
  return path;
}

TEST(DiskTopology, MountsWithoutADeviceNumberResolveThroughTheirSource) {
  auto proc = status_of_path("/proc", true);
  ASSERT_TRUE(proc && proc->mnt_id) << "the kernel reports no mount id";
  ScratchDir d;
  auto here = status_of_path(d.path(), true);
  Tree tree;
  tree.disk("sdb", "8:16");
  // The overlay case names the scratch folder as its upperdir, so the folder's real device number
  // must be known to the fake tree.
  tree.disk("realdisk", std::to_string(here->dev_major) + ":" + std::to_string(here->dev_minor));
  const std::string node = tree.t.roots().dev + "/sdb";
  ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0600, ::makedev(8, 16)), 0) << "mknod needs root";
  kld::platform::UniqueFd fd(open_path("/proc"));
  struct Case {
    std::string mount;
    std::string want;
  };
  const std::string no_device =
      "Cannot identify physical disk of /proc: file system has no block device";
  for (const Case& c : {
           Case{"nfs4 server:/export rw,vers=4.2", no_device},
           Case{"fuse.sshfs user@host:/x rw", no_device},
           // ntfs-3g names the device it reads.
           Case{"fuseblk " + node + " rw,user_id=0", list({num(8, 16)})},
           Case{"fuse " + node + " rw", list({num(8, 16)})}, Case{"ramfs none rw", "memory"},
           // An overlay is where its folders are; a folder in memory adds none.
           Case{"overlay overlay rw,lowerdir=/dev/shm,upperdir=" + d.path() + ",workdir=/w",
                list({num(here->dev_major, here->dev_minor)})},
           Case{"overlay overlay rw,lowerdir=/dev/shm", "memory"},
           Case{"overlay overlay rw,lowerdir=/proc", "Invalid disk topology"},  // itself again
       }) {
    // The mount table's path is fixed when the topology is built, so each case gets its own table
    // and topology, while the descriptor on /proc is shared.
    const auto topo = tree.topology(mountinfo_with_proc_as(d, c.mount));
    EXPECT_EQ(outcome(topo.disks_of(fd.get(), "/proc")), c.want) << c.mount;
  }
}

TEST(DiskTopology, MountTableLines) {
  // An escape is exactly three octal digits: \040 followed by 2 reads as a space and a "2", and
  // \134 is a backslash. The two optional fields before the "-" must be skipped, however many
  // there are.
  auto m = parse_mountinfo_line(
      "36 35 98:0 /mnt1 /mnt\\0402 rw,noatime master:1 shared:7 - ext3 /dev/ro\\134ot "
      "rw,errors=continue");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->mount_id, 36u);
  EXPECT_EQ(m->major, 98u);
  EXPECT_EQ(m->minor, 0u);
  EXPECT_EQ(m->root, "/mnt1");
  EXPECT_EQ(m->mount_point, "/mnt 2");
  EXPECT_EQ(m->fs_type, "ext3");
  EXPECT_EQ(m->source, "/dev/ro\\ot");
  EXPECT_EQ(m->super_options, "rw,errors=continue");
  // This line has no optional field at all; the separator follows the mount options directly.
  EXPECT_TRUE(parse_mountinfo_line("26 32 0:24 / /proc rw,relatime - proc proc rw"));
  // The cases without a note have a mount id that is not a number, a device number written with
  // "-" instead of ":", and a word too many at the end.
  for (const char* bad : {"", "26 32 0:24 / /proc rw - proc proc",  // no super options
                          "26 32 0:24 / /proc rw proc proc rw",     // no separator
                          "x 32 0:24 / /proc rw - proc proc rw", "26 32 0-24 / /proc rw - p p rw",
                          "26 32 0:24 / /proc rw - proc proc rw extra"})
    EXPECT_FALSE(parse_mountinfo_line(bad)) << bad;
}

TEST(DiskTopology, OverlayFolders) {
  using V = std::vector<std::string>;
  // The upperdir comes first although it is written later. The "::" before a data layer yields no
  // empty name, and workdir is not a layer, so it is left out.
  EXPECT_EQ(overlay_folders("rw,lowerdir=/l1:/l2::/d1,upperdir=/u,workdir=/w"),
            (V{"/u", "/l1", "/l2", "/d1"}));
  EXPECT_EQ(overlay_folders("rw,lowerdir+=/a,lowerdir+=/b,datadir+=/c"), (V{"/a", "/b", "/c"}));
  // "\054" is a comma inside a name, "\:" a colon inside a layer name.
  EXPECT_EQ(overlay_folders("upperdir=/u\\054v,lowerdir=/a\\:b:/c"), (V{"/u,v", "/a:b", "/c"}));
  EXPECT_EQ(overlay_folders("rw,xino=off"), V{});
}

TEST(DiskTopology, VolumeGuidsAreFileSystemUuidsOrNameBasedOnes) {
  const std::string uuid = "0A1B2C3D-0000-4111-8222-123456789abc";
  // A text that already is a UUID comes back unchanged, with its mix of upper and lower case.
  EXPECT_EQ(volume_guid_text(uuid, 8, 1), uuid);
  // Python's uuid module serves as an independent reference for the version 5 values. The name is
  // appended as a bare shell word, so it must not contain spaces or shell characters.
  const std::string python =
      "python3 -c \"import uuid,sys; ns=uuid.uuid5(uuid.NAMESPACE_DNS,'volume.keldara.invalid'); "
      "print(uuid.uuid5(ns, sys.argv[1]))\" ";
  EXPECT_EQ(volume_guid_text("ABCD-1234", 8, 1), command_output(python + "fs-uuid:ABCD-1234"));
  EXPECT_EQ(volume_guid_text("", 8, 1), command_output(python + "dev:8:1"));
  // One digit too many makes 37 characters, so this is no UUID and is hashed as a name like the
  // short one above.
  EXPECT_EQ(volume_guid_text("0A1B2C3D-0000-4111-8222-123456789abcd", 8, 1),
            command_output(python + "fs-uuid:0A1B2C3D-0000-4111-8222-123456789abcd"));

  // The udev record of the folder's device gives the text.
  ScratchDir d;
  auto here = status_of_path(d.path(), true);
  Tree tree;
  const std::string numbers =
      std::to_string(here->dev_major) + ":" + std::to_string(here->dev_minor);
  tree.disk("realdisk", numbers);
  // The record is stored under the device's number, and the UUID stands among other properties, so
  // the lookup must pick out the ID_FS_UUID line.
  tree.t.add_udev_record(numbers,
                         "S:disk/by-uuid/x\nE:ID_FS_TYPE=ext4\nE:ID_FS_UUID=" + uuid + "\n");
  kld::platform::UniqueFd fd(open_path(d.path()));
  EXPECT_EQ(tree.topology().volume_guid_of(fd.get(), d.path()).value(), uuid);
}

TEST(DiskTopology, TheFakeTopologyAnswersChosenFolders) {
  ScratchDir d;
  fs::create_directories(d / "second/deep");
  fs::create_directories(d / "secondary");
  // "5,3,5" checks that parse() sorts and drops duplicates, giving 3,5. Parsing does not touch the
  // file system, so the ram and nfs folders can be made afterwards, but before they are opened.
  auto fake = FakeDiskTopology::parse(d / "second" + "=5,3,5;" + d / "ram" + "=memory;" +
                                      d / "nfs" + "=none");
  ASSERT_TRUE(fake);
  fs::create_directory(d / "ram");
  fs::create_directory(d / "nfs");
  kld::platform::UniqueFd deep(open_path(d / "second/deep"));
  kld::platform::UniqueFd beside(open_path(d / "secondary"));
  kld::platform::UniqueFd ram(open_path(d / "ram"));
  kld::platform::UniqueFd nfs(open_path(d / "nfs"));
  EXPECT_EQ(outcome(fake->disks_of(deep.get(), "p")), "3,5");
  // "secondary" begins with the text "second", but the next character is "a" and not "/", so it
  // lies outside the chosen folder and gets the real topology's answer.
  EXPECT_EQ(outcome(fake->disks_of(beside.get(), "p")),
            outcome(system_disk_topology().disks_of(beside.get(), "p")));
  EXPECT_EQ(outcome(fake->disks_of(ram.get(), "p")), "memory");
  EXPECT_EQ(outcome(fake->disks_of(nfs.get(), "p")),
            "Cannot identify physical disk of p: file system has no block device");
  // In turn: a folder that is not absolute, an empty disk list, a disk that is not a number, no
  // "=" at all, and an empty folder name.
  for (const char* bad : {"relative=1", "/x=", "/x=a", "/x", "=1"})
    EXPECT_FALSE(FakeDiskTopology::parse(bad)) << bad;
}

}  // namespace
}  // namespace kld::platform
