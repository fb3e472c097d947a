// Image backings opened under their verified parent directories, and the
// rechecks that find a change: each field held against stat, lsattr and
// lsblk, and each change made by the ordinary tools (touch, mv, cp, chmod, a
// writer process).
#include "engine/sources/backing_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/hex.h"
#include "engine/sources/source_file_test_support.h"
#include "zephrin/block/hooked_source_test_support.h"
#include "zephrin/block/memory.h"
#include "zephrin/block/read.h"
#include "zephrin/block/sparse_source_test_support.h"

namespace kld::engine {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr std::size_t MIB_BYTES = 1'048'576;

// A file six folders down the scratch folder.
std::string deep_file(const ScratchDir& d, const std::string& name, std::size_t size) {
  return d.file("a/b/c/d/e/f/" + name, size);
}

TEST(BackingOpen, RecordsWhatStatLsattrAndLsblkSay) {
  ScratchDir d;
  const std::string path = deep_file(d, "disk.vhd", MIB_BYTES);
  const std::string parent_path = fs::path(path).parent_path().string();
  auto b = open_image_backing(path, ".vhd", false, nullptr);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->path, path);
  // "/" and every folder down to the parent.
  EXPECT_EQ(b->directories.size(), check_canonical_path(parent_path)->components.size() + 1);
  EXPECT_FALSE(b->e01);
  EXPECT_EQ(b->stamp.basename, "disk.vhd");
  EXPECT_EQ(b->stamp.bytes, MIB_BYTES);
  EXPECT_EQ(b->stamp.last_write_time, stat_file_time(path, 'Y'));
  EXPECT_EQ(b->stamp.creation_time, stat_file_time(path, 'W'));
  EXPECT_EQ(b->stamp.file, stat_identity(path));
  EXPECT_EQ(b->stamp.disks, lsblk_disks_of(path));
  EXPECT_EQ(b->parent.disks, b->stamp.disks);
  EXPECT_EQ(b->parent.identity, stat_identity(parent_path));
  EXPECT_EQ(b->parent.directory_guid, b->parent.volume_guid + parent_path);
  // The reader reads the file.
  EXPECT_EQ(b->reader->len(), MIB_BYTES);
  auto bytes = zephrin::block::read_exact_at(*b->reader, 4096, 16);
  std::ifstream in(path, std::ios::binary);
  in.seekg(4096);
  std::string want(16, '\0');
  in.read(want.data(), 16);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), want);
  EXPECT_EQ(outcome(recheck_image_backing(*b, nullptr)), "ok");
  EXPECT_EQ(outcome(recheck_image_backing(*b, nullptr)), "ok");
}

TEST(BackingOpen, PathNameAndLengthRules) {
  ScratchDir d;
  d.file("ok/image.E01", 89);
  d.file("ok/short.e01", 88);
  d.file("ok/.e01", 100);
  d.file("ok/image.e01x", 100);
  d.file("ok/odd.vhd", 513);
  d.file("ok/empty.vhd", 0);
  d.file("ok/disk.vhd", 1024);
  d.file("ok/CON.bin", 1024);
  d.file("ok/file.txt", 10);
  fs::create_directory_symlink(d / "ok", d / "link");
  fs::create_symlink(d / "ok/disk.vhd", d / "ok/alias.vhd");
  ASSERT_EQ(::mkfifo((d / "ok/pipe.vhd").c_str(), 0600), 0);
  fs::create_directory(d / "ok/dir.vhd");
  fs::create_hard_link(d / "ok/disk.vhd", d / "ok/twin.vhd");
  d.file("ok/single.vhd", 1024);

  const std::string not_plain =
      "Split RAW requires regular files and non-reparse directory components";
  struct Case {
    std::string path;
    std::string extension;
    bool e01;
    std::string want;
  };
  for (const Case& c : {
           Case{d / "ok/image.E01", ".e01", true, "ok"},
           Case{d / "ok/short.e01", ".e01", true, "Invalid E01 backing length: short.e01"},
           Case{d / "ok/.e01", ".e01", true, "Select a regular .e01 file"},
           Case{d / "ok/image.e01x", ".e01", true, "Select a regular .e01 file"},
           Case{d / "ok/odd.vhd", ".vhd", false, "Empty or unaligned split RAW segment: odd.vhd"},
           Case{d / "ok/empty.vhd", ".vhd", false,
                "Empty or unaligned split RAW segment: empty.vhd"},
           Case{"/", ".vhd", false, "Select a regular image backing file"},
           Case{"disk.vhd", ".vhd", false, "Split RAW requires an absolute local drive path"},
           Case{d / "ok/../ok/disk.vhd", ".vhd", false, "Unsafe split RAW path component"},
           Case{d / "ok/CON.bin", ".bin", false, "ok"},
           Case{d / "missing/disk.vhd", ".vhd", false,
                "Cannot open split RAW directory " + (d / "missing") +
                    ": No such file or directory (os error 2)"},
           Case{d / "link/disk.vhd", ".vhd", false, not_plain},
           Case{d / "ok/file.txt/disk.vhd", ".vhd", false, not_plain},
           Case{d / "ok/alias.vhd", ".vhd", false, not_plain},
           Case{d / "ok/pipe.vhd", ".vhd", false, not_plain},  // refused unopened
           Case{d / "ok/dir.vhd", ".vhd", false, not_plain},
           Case{d / "ok/twin.vhd", ".vhd", false,
                "Split RAW hard-linked/aliased backing files are not supported"},
           // Names are case-sensitive here: another case is another (missing) file.
           Case{d / "ok/SINGLE.vhd", ".vhd", false,
                "Cannot lock split RAW segment SINGLE.vhd read-only: No such file or directory (os "
                "error 2)"},
           // Empty and "." names are dropped; the backing path is the canonical one.
           Case{d.path() + "//ok/./single.vhd", ".vhd", false, "ok"},
       }) {
    const std::size_t before = open_descriptor_count();
    {
      auto b = open_image_backing(c.path, c.extension, c.e01, nullptr);
      EXPECT_EQ(outcome(b), c.want) << c.path;
      if (b) {
        EXPECT_EQ(b->path, fs::weakly_canonical(c.path).string());
      }
    }
    EXPECT_EQ(open_descriptor_count(), before) << c.path;  // nothing left open
  }
}

TEST(BackingOpen, AWriterThatHasTheFileOpenIsRefused) {
  ScratchDir d;
  const std::string path = deep_file(d, "disk.vhd", 4096);
  WriterProcess writer(path, false);
  ASSERT_TRUE(writer.started());
  ASSERT_EQ(writer.open_errno(), 0);
  EXPECT_EQ(
      outcome(open_image_backing(path, ".vhd", false, nullptr)),
      "Cannot lock split RAW segment disk.vhd read-only: Resource temporarily unavailable (os "
      "error 11)");
}

// Cancels at the n-th question.
class CancelAt final : public CancelHook {
 public:
  explicit CancelAt(int n) : n_(n) {}
  bool cancel_requested() const override { return ++asked_ >= n_; }

 private:
  int n_;
  mutable int asked_ = 0;
};

TEST(BackingOpen, ACancelStopsTheWalkAndLeavesNothingOpen) {
  ScratchDir d;
  const std::string path = deep_file(d, "disk.vhd", 4096);
  const std::size_t before = open_descriptor_count();
  int finished_at = 0;
  for (int n = 1; n < 40 && finished_at == 0; ++n) {
    CancelAt cancel(n);
    auto b = open_image_backing(path, ".vhd", false, &cancel);
    if (b) {
      finished_at = n;
    } else {
      EXPECT_EQ(b.error().message(), "Source verification cancelled") << n;
    }
    if (!b) {
      EXPECT_EQ(open_descriptor_count(), before) << n;
    }
  }
  // One question per folder level on the way and a few around the file.
  EXPECT_GT(finished_at, 8);
}

class BackingRecheck : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = deep_file(d_, "disk.vhd", 64 * 1024);
    auto b = open_image_backing(path_, ".vhd", false, nullptr);
    ASSERT_TRUE(b) << b.error().message();
    backing_.emplace(std::move(*b));
  }
  std::string recheck() { return outcome(recheck_image_backing(*backing_, nullptr)); }
  ScratchDir d_;
  std::string path_;
  std::optional<ImageBacking> backing_;
};

const char* const CHANGED = "Image backing identity changed during verification";

TEST_F(BackingRecheck, TouchWhileOpen) {
  ASSERT_EQ(std::system(("touch -d '2001-02-03 04:05:06' " + shell_quote(path_)).c_str()), 0);
  EXPECT_EQ(recheck(), CHANGED);
}

TEST_F(BackingRecheck, ALastWriteTimeSetWithoutOpeningTheFile) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  EXPECT_EQ(recheck(), CHANGED);
}

TEST_F(BackingRecheck, AChangeTimeOnlyMemoryKeeps) {
  // chmod leaves every recorded field alone; only the change time moves.
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  EXPECT_EQ(recheck(), CHANGED);
}

TEST_F(BackingRecheck, AWriterBreaksTheLease) {
  python_opens_for_writing(path_);
  ASSERT_TRUE(writer_comes_to_light(backing_->watch));
  EXPECT_EQ(recheck(), CHANGED);
}

TEST_F(BackingRecheck, TheFileReplacedByACopy) {
  const std::string copy = path_ + ".copy";
  ASSERT_EQ(std::system(("cp -p " + shell_quote(path_) + " " + shell_quote(copy) + " && mv " +
                         shell_quote(copy) + " " + shell_quote(path_))
                            .c_str()),
            0);
  EXPECT_EQ(recheck(), CHANGED);
}

TEST_F(BackingRecheck, TheParentRenamedWhileHeld) {
  fs::rename(d_ / "a/b/c", d_ / "a/b/moved");
  EXPECT_EQ(recheck(), "Split RAW parent path changed");
  // Moved back, the same folders are there again.
  fs::rename(d_ / "a/b/moved", d_ / "a/b/c");
  EXPECT_EQ(recheck(), "ok");
}

TEST_F(BackingRecheck, TheFileRemoved) {
  fs::remove(path_);
  EXPECT_EQ(recheck(),
            "Cannot lock split RAW segment disk.vhd read-only: No such file or directory (os error "
            "2)");
}

TEST_F(BackingRecheck, ASecondLink) {
  fs::create_hard_link(path_, d_ / "twin.vhd");
  EXPECT_EQ(recheck(), "Split RAW hard-linked/aliased backing files are not supported");
}

TEST_F(BackingRecheck, ACancel) {
  zephrin::block::FlagCancelHook cancel;
  cancel.cancel();
  EXPECT_EQ(outcome(recheck_image_backing(*backing_, &cancel)), "Source verification cancelled");
}

TEST(BackingSampledDigest, SamplesAtStartMiddleAndEnd) {
  ScratchDir d;
  for (const std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{65'536},
                                 std::size_t{65'537}, std::size_t{65'538}, MIB_BYTES}) {
    const std::string f = d.file("s" + std::to_string(size), size);
    std::ifstream in(f, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    zephrin::block::MemorySource source(std::move(bytes));
    auto digest = compute_sampled_sha256(source, nullptr);
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(kld::base::to_hex(*digest), python_sampled_digest(f)) << size;
  }
}

TEST(BackingSampledDigest, ReadErrorsAndCancelsStopIt) {
  // Reads past the first fail.
  const auto failing = zephrin::block::testing::failing_when(
      std::make_shared<zephrin::block::testing::SparseSource>(MIB_BYTES),
      [](std::uint64_t offset, std::size_t) { return offset > 0; },
      zephrin::block::BlockError::io(kld::platform::IoError::from_errno(EIO)));
  EXPECT_EQ(outcome(compute_sampled_sha256(*failing, nullptr)),
            zephrin::block::BlockError::io(kld::platform::IoError::from_errno(EIO)).message());
  zephrin::block::MemorySource source(std::vector<std::uint8_t>(100));
  zephrin::block::FlagCancelHook cancel;
  cancel.cancel();
  EXPECT_EQ(outcome(compute_sampled_sha256(source, &cancel)), "Source verification cancelled");
}

}  // namespace
}  // namespace kld::engine
