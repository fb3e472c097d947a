// Single-file RAW images, locked and shared: writers, links, replacement,
// containers made by qemu-img under a RAW name, managed images, FIFOs.
#include "engine/sources/raw_image_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/sources/source_file_test_support.h"
#include "zephrin/block/read.h"

namespace kld::engine {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// 1 MiB is a whole number of both sector sizes used below: 2048 sectors of 512 bytes, or 256 of
// 4096.
constexpr std::size_t IMAGE_BYTES = 1'048'576;

// A failed view marks the test failed but does not stop it: the default view, not regular and of
// length 0, goes on to the caller.
FileView view(const std::string& path) {
  auto v = file_view_of_path(path);
  EXPECT_TRUE(v) << path;
  return v.value_or(FileView{});
}

// Both open functions answer this when the file at the path does not match the caller's view. The
// identity checks on an image already locked have texts of their own.
const char* const CHANGED = "Source image changed. Start a new scan.";
const char* const USN_CHANGED = "RAW USN backing file identity changed";

TEST(RawLock, LockedImageCarriesTheIdentityStatAndLsattrGive) {
  ScratchDir d;
  const std::string path = d.file("disk.img", IMAGE_BYTES);
  auto locked = lock_raw_image(path, view(path));
  ASSERT_TRUE(locked) << locked.error().message();
  const FileIdentity file = stat_identity(path);
  EXPECT_EQ(locked->identity.volume_serial, file.volume_serial);
  EXPECT_EQ(locked->identity.file_id, file.file_id);
  EXPECT_EQ(locked->identity.creation_time, stat_file_time(path, 'W'));
  EXPECT_EQ(locked->identity.last_write_time, stat_file_time(path, 'Y'));
  EXPECT_EQ(locked->reader->len(), IMAGE_BYTES);
  EXPECT_EQ(locked->reader->geometry(), zephrin::block::BlockGeometry{});
  // Reads the last 512 bytes, 1,048,064 up to 1,048,576, so the read ends exactly at the reader's
  // length.
  EXPECT_TRUE(zephrin::block::read_exact_at(*locked->reader, IMAGE_BYTES - 512, 512));
  EXPECT_EQ(outcome(verify_raw_usn_identity(path, locked->identity)), "ok");
  EXPECT_EQ(outcome(verify_locked_raw_image(path, *locked)), "ok");
  // `locked` still holds its lock here, so this also shows that a second read lock on the same
  // file is granted beside the first.
  auto reopened = reopen_raw_backing(path, locked->identity);
  EXPECT_EQ(outcome(reopened), "ok");

  auto geometry = zephrin::block::new_block_geometry(4096);
  // lock_raw_image gave the default geometry above; for a parent the caller's geometry must reach
  // the reader, here 4096-byte sectors.
  auto parent = lock_raw_parent(path, view(path), *geometry);
  ASSERT_TRUE(parent) << parent.error().message();
  EXPECT_EQ(parent->reader->geometry().logical_sector_size, 4096u);
  // Through a link the image is the file it names.
  fs::create_symlink(path, d / "link.img");
  EXPECT_EQ(outcome(lock_raw_image(d / "link.img", view(d / "link.img"))), "ok");
}

TEST(RawLock, AWriterStopsTheLockButNotASharedRead) {
  ScratchDir d;
  const std::string path = d.file("disk.img", IMAGE_BYTES);
  WriterProcess writer(path, false);
  // Both asserts are needed: unless the writer really has the file open, the refusal below would
  // prove nothing.
  ASSERT_TRUE(writer.started());
  ASSERT_EQ(writer.open_errno(), 0);
  EXPECT_EQ(outcome(lock_raw_image(path, view(path))),
            "Cannot lock RAW USN image against writes or replacement: Resource temporarily "
            "unavailable (os error 11)");
  // The writer is still open at this point, so the shared path succeeds under the very condition
  // that stopped the lock.
  EXPECT_EQ(outcome(open_raw_image_shared(path, view(path))), "ok");
}

TEST(RawLock, ASecondLinkOpensSharedButNotLocked) {
  ScratchDir d;
  const std::string path = d.file("disk.img", IMAGE_BYTES);
  // The second name raises the link count to 2. A write could then come through a name the lock
  // knows nothing of, so the locked path insists on a single link while the shared path accepts
  // it.
  fs::create_hard_link(path, d / "twin.img");
  EXPECT_EQ(outcome(lock_raw_image(path, view(path))),
            "Cannot verify unique RAW USN backing file identity");
  EXPECT_EQ(outcome(open_raw_image_shared(path, view(path))), "ok");
}

TEST(RawLock, TheFileMustBeTheOneTheCallerSaw) {
  ScratchDir d;
  const std::string path = d.file("disk.img", IMAGE_BYTES);
  const std::string empty = d.file("empty.img", 0);
  ASSERT_EQ(::mkfifo((d / "pipe.img").c_str(), 0600), 0);
  fs::create_directory(d / "dir.img");
  const FileView seen = view(path);
  FileView longer = seen;
  longer.length += 512;
  FileView older = seen;
  // The unit is 100 ns, so 10,000,000 of them make the view exactly one second older than the
  // file.
  older.last_write_time -= 10'000'000;
  FileView claimed_regular = view(path);  // a FIFO put where a file was seen
  // Each pair breaks the match in one way: an empty file, a wrong length, a wrong time, a FIFO
  // seen as such, a FIFO behind a regular file's view, and a directory. The empty file is refused
  // although its view is accurate.
  for (const auto& [p, v] :
       std::vector<std::pair<std::string, FileView>>{{empty, view(empty)},
                                                     {path, longer},
                                                     {path, older},
                                                     {d / "pipe.img", view(d / "pipe.img")},
                                                     {d / "pipe.img", claimed_regular},
                                                     {d / "dir.img", view(d / "dir.img")}}) {
    // A plain blocking read-only open of the FIFO would wait for a writer that never comes, so
    // getting an answer at all shows that neither function hangs on it.
    EXPECT_EQ(outcome(lock_raw_image(p, v)), CHANGED) << p;
    EXPECT_EQ(outcome(open_raw_image_shared(p, v)), CHANGED) << p;
  }
  EXPECT_EQ(outcome(verify_raw_usn_identity(d / "pipe.img", RawUsnIdentity{})),
            "Cannot verify unique RAW USN backing file identity");
  // The locked path puts its own sentence before the system error, while the shared path below
  // passes the system error on alone.
  EXPECT_EQ(outcome(lock_raw_image(d / "missing.img", seen)),
            "Cannot lock RAW USN image against writes or replacement: No such file or directory "
            "(os error 2)");
  EXPECT_EQ(outcome(open_raw_image_shared(d / "missing.img", seen)),
            "No such file or directory (os error 2)");
}

TEST(RawLock, KnownContainersUnderARawNameAreRefused) {
  ScratchDir d;
  const std::string vhdx = d / "disk.img";
  const std::string vhd = d / "fixed.img";
  // Needs qemu-img on the PATH; without it the test fails here and is not skipped.
  ASSERT_EQ(std::system(("qemu-img create -q -f vhdx " + shell_quote(vhdx) + " 8M").c_str()), 0);
  ASSERT_EQ(
      std::system(
          ("qemu-img create -q -f vpc -o subformat=fixed " + shell_quote(vhd) + " 8M").c_str()),
      0);
  EXPECT_EQ(outcome(lock_raw_image(vhdx, view(vhdx))),
            "Unsupported disk image container: VHDX. Only single-file RAW images are supported.");
  EXPECT_EQ(outcome(open_raw_image_shared(vhdx, view(vhdx))),
            "Unsupported disk image container: VHDX. Only single-file RAW images are supported.");
  // A fixed VHD is found by the footer in its last 512 bytes.
  EXPECT_EQ(outcome(lock_raw_image(vhd, view(vhd))),
            "Unsupported disk image container: VHD. Only single-file RAW images are supported.");
}

TEST(RawLock, ManagedAcquisitionImagesNeedTheirMap) {
  ScratchDir d;
  const std::string managed = "Managed acquisition image requires its verified bad-range map";
  // The two spellings show that the managed suffix is matched without regard to case.
  for (const char* name : {"x.kld.img", "X.KLD.IMG"}) {
    const std::string p = d.file(name, IMAGE_BYTES);
    EXPECT_EQ(outcome(lock_raw_image(p, view(p))), managed) << name;
    EXPECT_EQ(outcome(open_raw_image_shared(p, view(p))), managed) << name;
    // The identity is empty and could not match the file, yet the managed text is answered, so
    // that refusal comes before the identity is compared.
    EXPECT_EQ(outcome(reopen_raw_backing(p, RawUsnIdentity{})), managed) << name;
  }
  const std::string plain = d.file("y.img", IMAGE_BYTES);
  // The result is a temporary, so its lock is gone at the end of the statement and the later calls
  // start with the file unlocked.
  EXPECT_EQ(outcome(lock_raw_image(plain, view(plain))), "ok");
  // A map beside it, even a dangling link of that name, makes it managed.
  fs::create_symlink(d / "nowhere", plain + ".kldmap");
  EXPECT_EQ(outcome(lock_raw_image(plain, view(plain))), managed);
  // Removes the link itself, not its target, so that the next step can put a regular file under
  // the same name.
  fs::remove(plain + ".kldmap");
  d.file("y.img.kldmap", 64);
  EXPECT_EQ(outcome(open_raw_image_shared(plain, view(plain))), managed);
}

TEST(RawLock, AReplacedFileIsAnotherIdentity) {
  ScratchDir d;
  const std::string a = d.file("a.img", IMAGE_BYTES);
  RawUsnIdentity before;
  {
    auto locked = lock_raw_image(a, view(a));  // released again, as between two scans
    ASSERT_TRUE(locked) << locked.error().message();
    before = locked->identity;
  }
  const std::string b = d / "b.img";
  // The copy has the same bytes and length but is a new file, and the move puts it at the old
  // path. Only the identity can tell the two apart, not the content.
  ASSERT_EQ(std::system(("cp " + shell_quote(a) + " " + shell_quote(b) + " && mv " +
                         shell_quote(b) + " " + shell_quote(a))
                            .c_str()),
            0);
  EXPECT_EQ(outcome(verify_raw_usn_identity(a, before)), USN_CHANGED);
  EXPECT_EQ(outcome(reopen_raw_backing(a, before)), "RAW backing file identity changed");
}

TEST(RawLock, WhileLockedAWriterOrAChangeIsFound) {
  ScratchDir d;
  const std::string path = d.file("disk.img", IMAGE_BYTES);
  {
    auto locked = lock_raw_image(path, view(path));
    ASSERT_TRUE(locked);
    python_opens_for_writing(path);
    // The check below relies on the watch having noticed the writer, so the test first waits for
    // that.
    ASSERT_TRUE(writer_comes_to_light(locked->watch));
    EXPECT_EQ(outcome(verify_locked_raw_image(path, *locked)), USN_CHANGED);
  }
  {
    auto locked = lock_raw_image(path, view(path));
    ASSERT_TRUE(locked);
    // A chmod leaves the bytes, the write time and the file id alone, so the identity check still
    // passes. The change time is compared only by verify_locked_raw_image, which is why the two
    // answers differ.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);  // only the change time moves
    EXPECT_EQ(outcome(verify_raw_usn_identity(path, locked->identity)), "ok");
    EXPECT_EQ(outcome(verify_locked_raw_image(path, *locked)), USN_CHANGED);
  }
  {
    auto locked = lock_raw_image(path, view(path));
    ASSERT_TRUE(locked);
    // The lock follows the open file, not its name. The check reopens the path, finds nothing
    // there and reports that open error instead of a changed identity.
    fs::rename(path, d / "moved.img");
    EXPECT_EQ(outcome(verify_locked_raw_image(path, *locked)),
              "Cannot lock RAW USN image against writes or replacement: No such file or directory "
              "(os error 2)");
  }
}

}  // namespace
}  // namespace kld::engine
