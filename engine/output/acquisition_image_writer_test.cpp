/*
 * Exercises ImageWriter and CopyBuffer on real files in a temporary directory. One test writes a
 * range into a 4 MiB file by the direct or the page-cache path and compares the whole file
 * afterwards, another checks the error text of a refused write, and the last checks the buffer's
 * contents, alignment and size. Where the file system offers no direct I/O, the contents are still
 * compared and only the choice of path goes unchecked.
 */
#include "engine/output/acquisition_image_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/hex.h"
#include "engine/output/acquisition_map_test_support.h"

namespace kld::engine {
namespace {

using testing::read_file;
using testing::TempDir;

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = 1024 * KIB;
constexpr std::uint64_t FILE_BYTES = 4 * MIB;
constexpr long EXT4_MAGIC = 0xEF53;

// Repeatable bytes from a seed; the unsigned arithmetic wraps by definition, so a seed gives the
// same bytes on every run.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) {
    seed = seed * 1'103'515'245u + 12'345u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return out;
}

TEST(acquisition_image_writer, WritesEveryRangeWhereItBelongs) {
  struct Case {
    std::string name;
    std::uint64_t offset, length;
    std::size_t buffer_shift;  // bytes past the copy buffer's start
    bool written_before;       // the file holds other bytes, not yet flushed
    bool direct;               // expected to go around the page cache
  };
  // The `direct` column holds for block sizes from 1 KiB to 64 KiB. With 4 KiB blocks, a length of
  // 4 KiB + 512 leaves a remainder of 512 and goes through the page cache, while 64 KiB at 64 KiB
  // divides evenly and goes direct.
  const std::vector<Case> cases = {
      {"a copy block into a new image", 0, 2 * MIB, 0, false, true},
      {"whole blocks amid written bytes", MIB, MIB, 0, true, true},
      {"whole blocks over bytes in the page cache", 64 * KIB, 64 * KIB, 0, true, true},
      {"one sector off a block boundary", 512, 512, 0, true, false},
      {"a block and a sector", 8 * KIB, 4 * KIB + 512, 0, true, false},
      {"a buffer off its alignment", 4 * KIB, 4 * KIB, 1, true, false},
      {"the image's last sector", FILE_BYTES - 512, 512, 0, false, false},
  };
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  struct statfs fs {};
  ASSERT_EQ(::statfs(dir.path().c_str(), &fs), 0);
  for (const auto& c : cases) {
    // The cases share one name, so the file of the case before must go or O_EXCL would fail the
    // open.
    const std::string path = dir.file("image.kld.img");
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << c.name;
    // Extending the empty file makes it read as zeros, which is what `expected` starts from.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(FILE_BYTES)), 0) << c.name;
    std::vector<std::uint8_t> expected(FILE_BYTES, 0);
    if (c.written_before) {
      expected = pattern(FILE_BYTES, 7);
      // Left unflushed on purpose of the case: a direct write then meets older bytes still in the
      // page cache and must win over them.
      ASSERT_TRUE(write_all_at(fd, 0, expected)) << c.name;
    }
    const CopyBuffer buffer(2 * MIB + 4 * KIB);
    const auto bytes = buffer.bytes().subspan(c.buffer_shift, c.length);
    // Offsets are multiples of 512, so this seed is never the 7 used for the older bytes.
    const auto data = pattern(c.length, static_cast<std::uint32_t>(c.offset + 1));
    std::copy(data.begin(), data.end(), bytes.begin());
    std::copy(data.begin(), data.end(), expected.begin() + static_cast<std::ptrdiff_t>(c.offset));
    {
      const ImageWriter writer = ImageWriter::for_copy(fd);
      // Every ext4 of a current kernel takes direct I/O: the direct path
      // is the one tried here.
      if (fs.f_type == EXT4_MAGIC) {
        ASSERT_TRUE(writer.has_direct()) << c.name;
      }
      if (writer.has_direct()) {
        EXPECT_EQ(writer.takes_direct(c.offset, bytes), c.direct) << c.name;
      }
      auto w = writer.write(c.offset, bytes);
      ASSERT_TRUE(w) << c.name << ": " << w.error();
      auto f = writer.flush();
      ASSERT_TRUE(f) << c.name << ": " << f.error();
    }
    ::close(fd);
    // Read back through a descriptor of its own: bytes before and after the
    // range are as they were, unwritten ones zeros.
    const auto back = read_file(path);
    ASSERT_EQ(back.size(), FILE_BYTES) << c.name;
    // Finds the first difference, so a failure names one position instead of printing 4 MiB.
    std::size_t first_wrong = 0;
    while (first_wrong < back.size() && back[first_wrong] == expected[first_wrong]) ++first_wrong;
    EXPECT_EQ(first_wrong, FILE_BYTES) << c.name << ": first wrong byte";
  }
}

TEST(acquisition_image_writer, AWriteFailureGivesTheSystemText) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.file("image.kld.img");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(MIB)), 0);
  const int read_only = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ::close(fd);
  ASSERT_GE(read_only, 0);
  const CopyBuffer buffer(MIB);
  // The descriptor is read-only, so for_copy opens no direct one and both lengths fail in the
  // page-cache write.
  for (std::uint64_t length : {MIB, std::uint64_t{512}}) {
    const ImageWriter writer = ImageWriter::for_copy(read_only);
    auto w = writer.write(0, buffer.bytes().first(length));
    ASSERT_FALSE(w) << length;
    EXPECT_EQ(w.error(), std::strerror(EBADF)) << length;
  }
  ::close(read_only);
}

TEST(acquisition_image_writer, TheCopyBufferIsZeroedAlignedAndWhole) {
  // Includes sizes that are not whole 2 MiB pages, such as 8 MiB + 512.
  for (std::size_t size : {std::size_t{512}, std::size_t{4096}, std::size_t{8 * MIB},
                           std::size_t{8 * MIB + 512}, std::size_t{16 * MIB}}) {
    const CopyBuffer buffer(size);
    const auto bytes = buffer.bytes();
    ASSERT_EQ(bytes.size(), size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes.data()) % (2 * MIB), 0u) << size;
    std::size_t nonzero = 0;
    for (std::uint8_t b : bytes) nonzero += b != 0;
    EXPECT_EQ(nonzero, 0u) << size;
    // The first and last bytes must be writable, not just readable as zeros.
    bytes.front() = 0x5a;
    bytes.back() = 0xa5;
    EXPECT_EQ(bytes.front(), 0x5a) << size;
    EXPECT_EQ(bytes.back(), 0xa5) << size;
  }
}

}  // namespace
}  // namespace kld::engine
