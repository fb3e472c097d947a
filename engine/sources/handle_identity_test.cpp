// Handle identity and the parent directory's volume, against stat, lsattr,
// findmnt and lsblk.
#include "engine/sources/handle_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "engine/sources/source_file_test_support.h"
#include "platform/fake_topology_test_support.h"
#include "platform/unique_fd.h"

namespace kld::engine {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using kld::platform::testing::FakeDiskTopology;

// Opens a directory chain from "/" down to `path`.
BackingResult<OpenedDirectory> walk_to(const std::string& path) {
  // Iterating "/tmp/x" yields "/", "tmp" and "x". The root is opened before the loop, so its
  // element is skipped, and every later name is opened through the handle of the level above.
  auto at = open_root_directory();
  for (const auto& part : fs::path(path)) {
    // After a failed open the remaining names are passed over, so the caller receives the first
    // error and `*at` is not read on an empty result.
    if (!at || part == "/") continue;
    at = open_directory_handle(*at, part.string());
  }
  return at;
}

// The id has to be the same whichever kind of descriptor asks for it, and has to agree with what
// stat and lsattr tell about the path.
TEST(FileIdentityHandle, FileIdsAreTheInodeAndItsGeneration) {
  ScratchDir d;
  const std::string f = d.file("a.img", 1000);
  kld::platform::UniqueFd read_fd(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
  // An O_PATH descriptor names the file without read access, so getting an id from it shows that
  // no content has to be read.
  kld::platform::UniqueFd path_fd(::open(f.c_str(), O_PATH | O_CLOEXEC));
  auto id = file_id_of_handle(read_fd.get());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, stat_identity(f));
  // Bytes 12 to 15 must be zero, since ids are compared whole and a stray value there would make
  // one file look like two.
  for (int i = 12; i < 16; ++i) EXPECT_EQ(id->file_id[i], 0) << i;
  EXPECT_EQ(file_id_of_handle(path_fd.get()).value(), *id);
  EXPECT_EQ(single_link_file_id(read_fd.get()).value(), *id);
  // A second name raises the link count of the same inode. The descriptor opened earlier sees this
  // at once: the single-link query now refuses, while the plain id query still answers with the
  // old id.
  fs::create_hard_link(f, d / "b.img");
  EXPECT_EQ(outcome(single_link_file_id(read_fd.get())),
            "Split RAW hard-linked/aliased backing files are not supported");
  EXPECT_EQ(file_id_of_handle(read_fd.get()).value(), *id);  // the id itself is still known
  // Both queries fail on descriptor -1 with EBADF (9), but each under its own text, so the message
  // tells which of them failed.
  EXPECT_EQ(outcome(file_id_of_handle(-1)),
            "Cannot verify split RAW file ID: Bad file descriptor (os error 9)");
  EXPECT_EQ(outcome(single_link_file_id(-1)),
            "Cannot query split RAW backing file: Bad file descriptor (os error 9)");
}

// One descriptor is asked for its path in the canonical and the volume form, first while the file
// exists and then after its name is gone.
TEST(FileIdentityHandle, FinalPathsInBothForms) {
  ScratchDir d;
  const std::string f = d.file("a.img", 10);
  kld::platform::UniqueFd fd(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(canonical_final_path_of_handle(fd.get()).value(), f);
  auto guid = kld::platform::system_disk_topology().volume_guid_of(fd.get(), f);
  ASSERT_TRUE(guid);
  // The volume form is the braced volume id followed by the whole canonical path, which starts
  // with its own "/", so no separator is added.
  EXPECT_EQ(final_path_of_handle(fd.get(), PathForm::Volume).value(), "Volume{" + *guid + "}" + f);
  EXPECT_EQ(
      outcome(expect_final_path(fd.get(), f, BackingError(BackingError::Kind::ParentPathChanged))),
      "ok");
  // The open descriptor keeps the inode alive, but the name is gone. expect_final_path then
  // reports the error its caller handed in, whereas the direct path query reports the system's
  // ENOENT.
  fs::remove(f);
  // Deleted: wherever it was, it is not there now.
  EXPECT_EQ(
      outcome(expect_final_path(fd.get(), f, BackingError(BackingError::Kind::ParentPathChanged))),
      "Split RAW parent path changed");
  EXPECT_EQ(outcome(canonical_final_path_of_handle(fd.get())),
            "Cannot resolve split RAW handle path: No such file or directory (os error 2)");
  // A descriptor that is no file has no path the rules accept.
  int pipe_fds[2];
  // This must be an ASSERT: after a failed pipe() the two numbers are not valid, and the UniqueFd
  // objects below would take ownership of them.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  kld::platform::UniqueFd a(pipe_fds[0]), b(pipe_fds[1]);
  EXPECT_EQ(outcome(canonical_final_path_of_handle(a.get())),
            "Split RAW requires an absolute local drive path");
}

// A child is accepted only if the name itself is a directory; what a link leads to does not count.
TEST(FileIdentityHandle, DirectoriesOpenOnlyAsRealChildren) {
  ScratchDir d;
  fs::create_directories(d / "a/b");
  d.file("a/file", 10);
  // The link's target is a real directory, so an open that followed links would succeed and the
  // refusal below would not occur.
  fs::create_directory_symlink(d / "a/b", d / "a/link");
  auto root = open_root_directory();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->final_path, "/");
  auto a = walk_to(d / "a");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->final_path, d / "a");
  const std::string not_plain =
      "Split RAW requires regular files and non-reparse directory components";
  // A link and a regular file give the same rule text, while a missing name gives the system error
  // with the full path, joined from the parent's path and the name.
  EXPECT_EQ(outcome(open_directory_handle(*a, "link")), not_plain);
  EXPECT_EQ(outcome(open_directory_handle(*a, "file")), not_plain);
  EXPECT_EQ(outcome(open_directory_handle(*a, "missing")),
            "Cannot open split RAW directory " + (d / "a/missing") +
                ": No such file or directory (os error 2)");
}

// Builds the parent's record from the real machine, checks each member against an independent
// source, and then verifies the same handle again before and after a rename.
TEST(FileIdentityHandle, ParentTopologyOfAFolderOnThisMachine) {
  ScratchDir d;
  fs::create_directories(d / "images");
  auto dir = walk_to(d / "images");
  ASSERT_TRUE(dir);
  auto parent = parent_directory_topology(dir->handle, d / "images");
  ASSERT_TRUE(parent) << parent.error().message();
  auto guid = kld::platform::system_disk_topology().volume_guid_of(dir->handle.fd(), "x");
  EXPECT_EQ(parent->volume_guid, "Volume{" + *guid + "}");
  // The directory's volume path is the volume id plus the absolute path, so a rename changes this
  // member even though the inode stays the same.
  EXPECT_EQ(parent->directory_guid, parent->volume_guid + d / "images");
  EXPECT_EQ(parent->identity, stat_identity(d / "images"));
  EXPECT_EQ(parent->disks, lsblk_disks_of(d.path()));
  EXPECT_FALSE(parent->disks.empty());
  EXPECT_EQ(outcome(verify_parent_directory(*parent, dir->handle, d / "images")), "ok");

  // The expected path must be the final path byte for byte.
  std::string other_case = d / "Images";
  EXPECT_EQ(outcome(parent_directory_topology(dir->handle, other_case)),
            "Split RAW parent path changed");
  // The handle follows the directory through the rename. With the old path the final-path check
  // fails first. With the new path that check passes, but the record still carries the old
  // directory name, which gives the other error.
  fs::rename(d / "images", d / "moved");
  EXPECT_EQ(outcome(verify_parent_directory(*parent, dir->handle, d / "images")),
            "Split RAW parent path changed");
  EXPECT_EQ(outcome(verify_parent_directory(*parent, dir->handle, d / "moved")),
            "Split RAW backing identity or topology changed during verification");
}

// Separates three answers about a folder's disks: known to be none, too many, and not to be found
// out. Only the first is a success.
TEST(FileIdentityHandle, ParentTopologyNeedsAKnownSetOfAtMostManyDisks) {
  ScratchDir d;
  fs::create_directories(d / "ram");
  fs::create_directories(d / "many");
  fs::create_directories(d / "nfs");
  std::string many;
  // The loop includes 1024, so the list "0,1,...,1024" has 1025 entries. The conditional leaves
  // out the comma before the first.
  for (int i = 0; i <= 1024; ++i) many += (i ? "," : "") + std::to_string(i);
  // The fake takes "path=disks" entries parted by semicolons. "memory" stands for a known empty
  // set, "none" for a file system without a block device.
  auto fake = FakeDiskTopology::parse(d / "ram" + "=memory;" + d / "many" + "=" + many + ";" +
                                      d / "nfs" + "=none");
  ASSERT_TRUE(fake);
  auto ram = walk_to(d / "ram");
  ASSERT_TRUE(ram);
  auto in_memory = parent_directory_topology(ram->handle, d / "ram", *fake);
  ASSERT_TRUE(in_memory) << outcome(in_memory);
  EXPECT_TRUE(in_memory->disks.empty());
  auto dir = walk_to(d / "many");
  ASSERT_TRUE(dir);
  EXPECT_EQ(outcome(parent_directory_topology(dir->handle, d / "many", *fake)),
            "Split RAW backing topology unavailable");
  auto nfs = walk_to(d / "nfs");
  EXPECT_EQ(
      outcome(parent_directory_topology(nfs->handle, d / "nfs", *fake)),
      "Cannot identify physical disk of " + (d / "nfs") + ": file system has no block device");
  // The machine's own memory folder lies on no disk either.
  auto shm = walk_to("/dev/shm");
  ASSERT_TRUE(shm);
  auto shm_parent = parent_directory_topology(shm->handle, "/dev/shm");
  ASSERT_TRUE(shm_parent) << outcome(shm_parent);
  EXPECT_TRUE(shm_parent->disks.empty());
  // /proc has no block device either, yet unlike /dev/shm it is refused instead of yielding an
  // empty disk set.
  auto proc = walk_to("/proc");
  ASSERT_TRUE(proc);
  EXPECT_EQ(outcome(parent_directory_topology(proc->handle, "/proc")),
            "Cannot identify physical disk of /proc: file system has no block device");
}

// Works on hand-made records, so every member can be changed alone and no file or disk is needed.
TEST(FileIdentityHandle, ParentVolumesCompareMemberByMember) {
  ParentVolume p;
  p.directory_guid = "Volume{0a1b2c3d-0000-4111-8222-123456789abc}/srv/images";
  p.volume_guid = "Volume{0a1b2c3d-0000-4111-8222-123456789abc}";
  p.identity = FileIdentity{0x0000FE0000000001, {7}};
  p.disks = {0, 5};
  EXPECT_EQ(outcome(same_parent_volume(p, p)), "ok");
  ParentVolume doubled = p;
  // The doubled and the trailing slash add no names, so this path still counts as equal to the
  // original.
  doubled.directory_guid = "Volume{0a1b2c3d-0000-4111-8222-123456789abc}/srv//images/";
  EXPECT_EQ(outcome(same_parent_volume(p, doubled)), "ok");  // the same names
  const std::string changed = "Split RAW backing identity or topology changed during verification";
  // Each pass starts from a fresh copy and changes one member, so a comparison that skipped it
  // would fail under that number. Upper-case hex digits already count as another volume, and disks
  // {0} do not match {0, 5} although they are a subset.
  for (int member = 0; member < 5; ++member) {
    ParentVolume q = p;
    if (member == 0) q.directory_guid += "2";
    if (member == 1) q.volume_guid = "Volume{0A1B2C3D-0000-4111-8222-123456789abc}";
    if (member == 2) q.identity.volume_serial += 1;
    if (member == 3) q.identity.file_id[3] = 1;
    if (member == 4) q.disks = {0};
    EXPECT_EQ(outcome(same_parent_volume(p, q)), changed) << member;
  }

  // The file shares the directory's volume serial but has its own file id. Only the serial has to
  // agree with the parent.
  const FileIdentity file{p.identity.volume_serial, {9}};
  const std::string in_dir = p.directory_guid + "/disk.vhd";
  EXPECT_EQ(outcome(check_backing_volume_path(p, in_dir, "disk.vhd", file)), "ok");
  const std::string moved = "Split RAW backing volume or path changed";
  EXPECT_EQ(outcome(check_backing_volume_path(p, in_dir, "other.vhd", file)), moved);
  // The last name is right here, but the file lies one level too deep: it must be directly inside
  // the parent.
  EXPECT_EQ(
      outcome(check_backing_volume_path(p, p.directory_guid + "/x/disk.vhd", "disk.vhd", file)),
      moved);
  EXPECT_EQ(outcome(check_backing_volume_path(p, in_dir, "disk.vhd",
                                              FileIdentity{p.identity.volume_serial + 1, {9}})),
            moved);
  // A file in the root: one separator between the volume and the name.
  ParentVolume root = p;
  // The root's path already ends in "/". Adding another separator before the name would give
  // "//disk.vhd" instead of the expected "/disk.vhd".
  root.directory_guid = p.volume_guid + "/";
  EXPECT_EQ(outcome(check_backing_volume_path(root, p.volume_guid + "/disk.vhd", "disk.vhd", file)),
            "ok");
}

TEST(FileIdentityHandle, ExistingFileIdentityLooksWithoutOpening) {
  ScratchDir d;
  const std::string f = d.file("out.img", 100);
  fs::create_directory(d / "dir");
  fs::create_symlink(f, d / "link.img");
  // A plain read-only open of a FIFO waits for a writer, so a lookup that opened it that way would
  // hang on this entry.
  ASSERT_EQ(::mkfifo((d / "pipe.img").c_str(), 0600), 0);
  auto there = existing_file_identity(f);
  // There are two layers: the outer result tells whether the lookup worked, the inner optional
  // whether a file is there. Both must hold before the value is read.
  ASSERT_TRUE(there && *there) << outcome(there);
  EXPECT_EQ((*there)->identity, stat_identity(f));
  EXPECT_EQ((*there)->final_path, f);
  // A missing parent, and a name below a regular file, count as "nothing there" just like a
  // missing file; none of them is an error.
  for (const std::string& nothing : {d / "missing.img", d / "missing/x.img", f + "/x"}) {
    auto none = existing_file_identity(nothing);
    ASSERT_TRUE(none) << nothing << ": " << none.error().message();
    EXPECT_FALSE(*none) << nothing;
  }
  const std::string not_plain =
      "Split RAW requires regular files and non-reparse directory components";
  // The link leads to a regular file and is refused all the same, so the lookup judges the name
  // itself and not its target.
  for (const std::string& p : {d / "dir", d / "link.img", d / "pipe.img"})
    EXPECT_EQ(outcome(existing_file_identity(p)), not_plain) << p;
  fs::create_hard_link(f, d / "second.img");
  EXPECT_EQ(outcome(existing_file_identity(f)),
            "Split RAW hard-linked/aliased backing files are not supported");
}

}  // namespace
}  // namespace kld::engine
