/*
 * Runs open_stored_path against real files, links, a FIFO, character devices, a directory and a
 * block device. The fixture gives each test its own temporary directory and removes it afterwards.
 * Most results pass through a helper that reduces success to "ok" and failure to its message, so
 * one string comparison covers both. The block device test depends on the machine it runs on.
 */
#include "engine/sources/stored_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kld::engine {
namespace {

namespace fs = std::filesystem;

class StoredPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name it made.
    char tmpl[] = "/tmp/kld-stored-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

std::string outcome(const std::expected<StoredFile, StoredPathError>& r) {
  return r ? "ok" : r.error().message();
}

TEST_F(StoredPath, RegularFilesOpenAndReadTheSameInode) {
  {
    // The inner scope closes the stream, so the bytes are flushed before the path is opened and
    // read.
    std::ofstream f(path("disk.img"), std::ios::binary);
    f << "KELDARA";
  }
  auto f = open_stored_path(path("disk.img"));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->kind, kld::platform::FileKind::Regular);
  std::array<std::uint8_t, 7> buf{};
  ASSERT_EQ(f->file.pread(0, buf), 7u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "KELDARA");
  // A link to a file is the file.
  fs::create_symlink(path("disk.img"), path("link.img"));
  EXPECT_EQ(outcome(open_stored_path(path("link.img"))), "ok");
}

TEST_F(StoredPath, FifosAndCharacterDevicesAreRefusedWithoutBeingOpened) {
  ASSERT_EQ(::mkfifo(path("pipe.img").c_str(), 0600), 0);
  const std::string refused = "Stored source path is neither a regular file nor a block device";
  // Opening a FIFO for reading would wait for a writer: this returns at once.
  EXPECT_EQ(outcome(open_stored_path(path("pipe.img"))), refused);
  EXPECT_EQ(outcome(open_stored_path("/dev/zero")), refused);
  EXPECT_EQ(outcome(open_stored_path("/dev/null")), refused);
  fs::create_symlink("/dev/zero", path("zero.img"));
  EXPECT_EQ(outcome(open_stored_path(path("zero.img"))), refused);
  // Linux lets a directory be opened read-only, so only the type check can refuse this one.
  fs::create_directory(path("dir.img"));
  EXPECT_EQ(outcome(open_stored_path(path("dir.img"))), refused);
}

TEST_F(StoredPath, BlockDevicesAreAccepted) {
  std::string device;
  for (const auto& e : fs::directory_iterator("/sys/class/block")) {
    const std::string node = "/dev/" + e.path().filename().string();
    // A name listed in /sys need not have a node of the same name in /dev; stat passes over those.
    struct stat st {};
    if (::stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      device = node;
      break;
    }
  }
  // A machine without a node fails the test instead of skipping it, and the open below also needs
  // read permission on the node found.
  ASSERT_FALSE(device.empty()) << "no block device node on this machine";
  auto f = open_stored_path(device);
  ASSERT_TRUE(f) << device << ": " << f.error().message();
  EXPECT_EQ(f->kind, kld::platform::FileKind::BlockDevice);
}

TEST_F(StoredPath, TextsThatNameNoFileAreRefusedFirst) {
  { std::ofstream f(path("a"), std::ios::binary); }
  // The NUL would cut the name short and open the file "a".
  const std::string with_nul = path("a") + std::string("\0.img", 5);
  // The explicit length 5 above keeps the NUL and the ".img" after it in the string.
  EXPECT_EQ(outcome(open_stored_path(with_nul)), "Stored source path contains a NUL character");
  // The byte 0xFF never occurs in UTF-8.
  EXPECT_EQ(outcome(open_stored_path(path("\xff.img"))), "path contains invalid UTF-8 characters");
  // Here the name itself cannot be resolved, so the first open fails and its errno must survive in
  // the error.
  auto missing = open_stored_path(path("missing.img"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), StoredPathError::Kind::Io);
  EXPECT_EQ(missing.error().code(), ENOENT);
}

}  // namespace
}  // namespace kld::engine
