/*
 * Tests the block layer: error texts, sector sizes, the raw, sliced and patched sources, the
 * helpers that read whole ranges, and the fingerprint. Real files come from TempFile and are
 * opened through open_raw_file, while ScriptedSource stands in for a source that answers short or
 * dries up early. Most data comes from pattern or from the offset itself, so a test can work out
 * which bytes a read must return.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "base/digest.h"
#include "base/hex.h"
#include "zephrin/block/fingerprint.h"
#include "zephrin/block/memory.h"
#include "zephrin/block/patched.h"
#include "zephrin/block/raw.h"
#include "zephrin/block/read.h"
#include "zephrin/block/slice.h"

namespace zephrin::block {
namespace {

// A raw source over a file the test wrote: read-only, its length, 512-byte
// sectors. (Image paths open through the device layer's door, which also
// refuses devices; this layer only reads the handle it is given.)
BlockResult<std::shared_ptr<RawSource>> open_raw_file(const std::string& path) {
  auto file = kld::platform::ReadOnlyFile::open(path);
  if (!file) return std::unexpected(block_error_from_io(file.error()));
  auto len = file->length();
  if (!len) return std::unexpected(block_error_from_io(len.error()));
  // The handle moves into the source here, so the length has to be taken beforehand.
  return new_raw_source(std::move(*file), path, *len, BlockGeometry{});
}

// i * 31 alone repeats every 256 bytes, which would hide a read from the wrong sector. Adding i >>
// 9 shifts the values by one at each 512-byte step: byte 0 is 0, and byte 512 is 1 because 512 *
// 31 is a multiple of 256.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
  return v;
}

// A source that claims a length without holding the bytes, answers at most
// `per_call` bytes a call and 0 from `stop_at` on.
class ScriptedSource final : public BlockSource {
 public:
  ScriptedSource(std::uint64_t len, std::uint64_t per_call, std::uint64_t stop_at)
      : len_(len), per_call_(per_call), stop_at_(stop_at) {}
  kld::base::Uuid id() const override { return {}; }
  std::uint64_t len() const override { return len_; }
  const BlockGeometry& geometry() const override { return geometry_; }
  std::string description() const override { return "scripted"; }
  BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                     std::span<std::uint8_t> buf) const override {
    // A refused request returns before the counter moves, so calls counts accepted reads only.
    if (auto ok = check_read_request(offset, buf.size(), len_); !ok)
      return std::unexpected(ok.error());
    ++calls;
    // Running dry is reported as 0 bytes, not as an error, although the offset is within the
    // claimed length. The early return also keeps stop_at_ - offset below from wrapping.
    if (offset >= stop_at_) return 0;
    std::uint64_t n = std::min<std::uint64_t>({buf.size(), per_call_, stop_at_ - offset});
    // Each byte is the low eight bits of its offset in the source, so offset 300 holds 44.
    for (std::uint64_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>(offset + i);
    return n;
  }
  // Mutable because read_at is const and still has to count.
  mutable int calls = 0;

 private:
  std::uint64_t len_, per_call_, stop_at_;
  BlockGeometry geometry_;
};

// Keeps a file under /tmp for as long as the object lives. The descriptor is closed in the
// constructor, so tests reach the data by opening path() again, and the object must outlive that
// opening.
class TempFile {
 public:
  explicit TempFile(const std::vector<std::uint8_t>& data) {
    char tmpl[] = "/tmp/kld-block-XXXXXX";
    int fd = mkstemp(tmpl);
    // mkstemp replaces the X characters in tmpl with the chosen name, so the path can be copied
    // only after the call.
    path_ = tmpl;
    // Empty data skips the write but still leaves an existing file of length 0.
    if (!data.empty()) {
      EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    close(fd);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(BlockError, Texts) {
  EXPECT_EQ(BlockError::out_of_bounds(1, 2, 3).message(),
            "read out of bounds: offset=1, length=2, source length=3");
  EXPECT_EQ(BlockError::short_read(10, 4).message(), "short read: expected 10, received 4");
  // One byte over the limit, which is 16 * 1024 * 1024 = 16777216.
  EXPECT_EQ(BlockError::request_too_large(16777217).message(),
            "read request too large: 16777217 bytes exceeds the 16777216-byte limit");
  EXPECT_EQ(BlockError::unavailable().message(), "source unavailable");
  EXPECT_EQ(BlockError::permission_denied().message(), "permission denied");
  EXPECT_EQ(BlockError::integer_overflow().message(), "integer overflow");
  EXPECT_EQ(invalid_data_error("bad chunk").message(), "I/O error: bad chunk");
}

TEST(BlockError, FromIo) {
  using kld::platform::IoError;
  for (int e : {ENOENT, ENOTDIR, ENXIO, ENODEV, ENOMEDIUM})
    EXPECT_EQ(block_error_from_io(IoError::from_errno(e)).kind(), BlockError::Kind::Unavailable);
  for (int e : {EACCES, EPERM})
    EXPECT_EQ(block_error_from_io(IoError::from_errno(e)).kind(),
              BlockError::Kind::PermissionDenied);
  auto io = block_error_from_io(IoError::from_errno(EIO));
  EXPECT_EQ(io.kind(), BlockError::Kind::Io);
  EXPECT_EQ(io.message(), "I/O error: Input/output error");
}

TEST(Geometry, SectorSizes) {
  for (std::uint32_t s : {128u, 512u, 4096u, 65536u}) EXPECT_TRUE(new_block_geometry(s)) << s;
  // 0, 64 and 100 are below the minimum, and 131072 is a power of two but above the maximum.
  for (std::uint32_t s : {0u, 64u, 100u, 131072u}) {
    auto g = new_block_geometry(s);
    ASSERT_FALSE(g) << s;
    EXPECT_EQ(g.error().message(), "invalid geometry: sector size " + std::to_string(s) +
                                       " must be a power of two between 128 and 65536");
  }
  auto g512 = *new_block_geometry(512);
  auto with4k = with_physical_sector_size(g512, 4096);
  ASSERT_TRUE(with4k);
  EXPECT_EQ(with4k->physical_sector_size, 4096u);
  auto small = with_physical_sector_size(g512, 256);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(),
            "invalid geometry: physical sector size 256 smaller than logical 512");
  // 3000 is in range and larger than 512, so only the power-of-two rule refuses it.
  EXPECT_FALSE(with_physical_sector_size(g512, 3000));
}

TEST(RawSource, LimitsBoundsAndZeroLength) {
  // At 20 MiB the file is larger than the biggest read allowed, so the request of 16 MiB plus one
  // byte can fail only on its size, not on bounds.
  auto data = pattern(20 * 1024 * 1024);
  TempFile f(data);
  auto src = open_raw_file(f.path());
  ASSERT_TRUE(src);
  const auto& s = **src;
  EXPECT_EQ(s.len(), data.size());
  EXPECT_EQ(s.description(), f.path());

  std::vector<std::uint8_t> buf(MAX_READ_BYTES + 1);
  auto ok = s.read_at(0, std::span(buf).first(MAX_READ_BYTES));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, MAX_READ_BYTES);
  auto big = s.read_at(0, buf);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), BlockError::request_too_large(16777217, 16777216));

  std::uint8_t b4[4];
  EXPECT_TRUE(s.read_at(s.len() - 4, b4));
  // Three of the four bytes exist, yet the range is refused whole and not shortened.
  auto past = s.read_at(s.len() - 3, b4);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), BlockError::out_of_bounds(s.len() - 3, 4, s.len()));
  // An empty read is accepted at exactly len() and refused one byte further on.
  EXPECT_EQ(s.read_at(s.len(), {}).value(), 0u);
  EXPECT_EQ(s.read_at(s.len() + 1, {}).error(), BlockError::out_of_bounds(s.len() + 1, 0, s.len()));
  // UINT64_MAX + 4 wraps to 3, which a plain comparison with the length would accept.
  EXPECT_EQ(s.read_at(UINT64_MAX, b4).error().kind(), BlockError::Kind::OutOfBounds);
}

TEST(RawSource, MissingFileIsUnavailable) {
  auto src = open_raw_file("/nonexistent/kld/file");
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error().message(), "source unavailable");
}

TEST(ExactReads, WholeRangesAndLimits) {
  auto data = pattern(40 * 1024 * 1024);
  TempFile f(data);
  auto src = *open_raw_file(f.path());
  // read_exact_into goes past 16 MiB in pieces.
  std::vector<std::uint8_t> all(data.size());
  // 40 MiB is two and a half times the single-read limit, so at least three reads are needed.
  ASSERT_TRUE(read_exact_into(*src, 0, all));
  EXPECT_EQ(all, data);
  EXPECT_TRUE(read_exact_into(*src, data.size(), {}));
  EXPECT_EQ(read_exact_into(*src, data.size() - 1, std::span(all).first(2)).error(),
            BlockError::out_of_bounds(data.size() - 1, 2, data.size()));
  // read_exact_at refuses above 16 MiB before bounds.
  EXPECT_TRUE(read_exact_at(*src, 0, MAX_READ_BYTES));
  EXPECT_EQ(read_exact_at(*src, 0, MAX_READ_BYTES + 1).error(),
            BlockError::request_too_large(MAX_READ_BYTES + 1));
  // This request breaks both rules, and the kind it reports shows which check runs first.
  EXPECT_EQ(read_exact_at(*src, UINT64_MAX, MAX_READ_BYTES + 1).error().kind(),
            BlockError::Kind::RequestTooLarge);
  EXPECT_EQ(read_exact_at(*src, data.size(), 0).value().size(), 0u);
  EXPECT_EQ(read_exact_at(*src, data.size() + 1, 0).error().kind(), BlockError::Kind::OutOfBounds);
  // The size is allowed here, but the end wraps to 2, so the overflow has to be caught as out of
  // bounds.
  EXPECT_EQ(read_exact_at(*src, UINT64_MAX - 1, 4).error().kind(), BlockError::Kind::OutOfBounds);
}

TEST(ExactReads, ShortAnswersAreRetriedAndZeroIsShortRead) {
  ScriptedSource halves(1000, 100, 1000);
  auto got = read_vec_at(halves, 50, 900);
  ASSERT_TRUE(got);
  // 900 bytes at 100 a call take exactly nine calls, so no extra read is made once the range is
  // full.
  EXPECT_EQ(halves.calls, 9);
  EXPECT_EQ((*got)[0], 50);
  // Index 899 is source offset 50 + 899 = 949, stored as 949 - 3 * 256 = 181.
  EXPECT_EQ((*got)[899], static_cast<std::uint8_t>(949));

  // Claims 1000 bytes but delivers only the first 300, so the requests pass the bounds check and
  // fail while reading.
  ScriptedSource stops(1000, 1000, 300);
  EXPECT_EQ(read_vec_at(stops, 0, 1000).error(), BlockError::short_read(1000, 300));
  // The received count is relative to the request: from offset 100 to the stop at 300 is 200
  // bytes.
  EXPECT_EQ(read_exact_at(stops, 100, 500).error(), BlockError::short_read(500, 200));
  std::vector<std::uint8_t> buf(400);
  EXPECT_EQ(read_exact_into(stops, 0, buf).error(), BlockError::short_read(400, 300));
  EXPECT_EQ(copy_range_chunked(stops, 0, buf).error(), BlockError::short_read(400, 300));
  // Zero-length at the end reads nothing.
  ScriptedSource counting(1000, 1000, 1000);
  EXPECT_TRUE(read_vec_at(counting, 1000, 0));
  EXPECT_EQ(counting.calls, 0);
  // Having nothing to read does not excuse an offset past the end.
  EXPECT_EQ(read_vec_at(counting, 1001, 0).error(), BlockError::out_of_bounds(1001, 0, 1000));
  EXPECT_EQ(read_vec_at(counting, 0, MAX_READ_BYTES + 1).error().kind(),
            BlockError::Kind::RequestTooLarge);
}

TEST(SliceSource, WindowBounds) {
  auto inner = std::make_shared<MemorySource>(pattern(4096), "disk");
  auto s = new_slice_source(inner, 1024, 2048);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->len(), 2048u);
  EXPECT_EQ((*s)->description(), "disk [1024+2048]");
  auto bytes = read_exact_at(**s, 0, 2048);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), inner->bytes().begin() + 1024));
  std::uint8_t b[2];
  // Bounds are those of the window, not of the inner source: 2047 + 2 is 2049, over 2048, even
  // though the inner source has a byte at 1024 + 2048 = 3072.
  EXPECT_EQ((*s)->read_at(2047, b).error(), BlockError::out_of_bounds(2047, 2, 2048));
  // An empty window may sit right at the end; the next one ends at 4000 + 97 = 4097, one byte too
  // far.
  EXPECT_TRUE(new_slice_source(inner, 4096, 0));
  EXPECT_EQ(new_slice_source(inner, 4000, 97).error(), BlockError::out_of_bounds(4000, 97, 4096));
  // Overflow has its own kind when a slice is made, whereas check_read_request reports it as
  // OutOfBounds.
  EXPECT_EQ(new_slice_source(inner, UINT64_MAX, 2).error(), BlockError::integer_overflow());
  auto empty = *new_slice_source(inner, 0, 0);
  EXPECT_TRUE(empty->is_empty());
  EXPECT_EQ(empty->read_at(0, {}).value(), 0u);
  EXPECT_NE(empty->id(), (*s)->id());
}

TEST(PatchedSource, OverlapOrderAndShortInnerReads) {
  auto inner = std::make_shared<MemorySource>(std::vector<std::uint8_t>(16, 0), "disk");
  std::vector<Patch> patches = {{{1, 1, 1, 1}, 2}, {{2, 2}, 4}, {{3, 3}, 14}};
  auto p = new_patched_source(inner, patches);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->description(), "disk (+3 patch(es))");
  auto all = read_exact_at(**p, 0, 16).value();
  // Later patches win over earlier ones. The first covers offsets 2 to 5, the second then replaces
  // 4 and 5, and the third fills 14 and 15, ending exactly at the source's end.
  EXPECT_EQ(all, (std::vector<std::uint8_t>{0, 0, 1, 1, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 3, 3}));
  // Offsets 3 and 4 start inside the first patch and stop inside the second, so both patches must
  // be clipped to the read.
  auto part = read_exact_at(**p, 3, 2).value();
  EXPECT_EQ(part, (std::vector<std::uint8_t>{1, 2}));
  // 14 + 3 is 17, past the 16 bytes, and is refused when the source is made, before any read.
  EXPECT_EQ(new_patched_source(inner, {{{9, 9, 9}, 14}}).error(),
            BlockError::out_of_bounds(14, 3, 16));

  // A short inner read leaves patch bytes beyond the count untouched.
  auto scripted = std::make_shared<ScriptedSource>(100, 10, 100);
  // The patch covers offsets 5 to 24, but the inner source answers ten bytes a call. Offsets 0 to
  // 4 keep the script's values, 5 to 9 are patched, and from 10 on the buffer keeps its 0x11 fill.
  auto sp = *new_patched_source(scripted, {{std::vector<std::uint8_t>(20, 0xEE), 5}});
  std::vector<std::uint8_t> buf(30, 0x11);
  auto n = sp->read_at(0, buf);
  ASSERT_EQ(n.value(), 10u);
  EXPECT_EQ(buf[4], 4);
  EXPECT_EQ(buf[5], 0xEE);
  EXPECT_EQ(buf[9], 0xEE);
  EXPECT_EQ(buf[10], 0x11);
}

TEST(Fingerprint, RegionsBySize) {
  // The sizes straddle the 1 MiB boundary, where the second digest starts to appear: exactly
  // 1048576 has none, one byte more has it.
  for (std::size_t size : {0u, 1u, 1048576u, 1048577u, 5000000u}) {
    auto data = pattern(size);
    MemorySource src(data);
    auto fp = source_fingerprint(src);
    ASSERT_TRUE(fp);
    EXPECT_EQ(fp->size, size);
    std::size_t head = std::min<std::size_t>(size, 1048576);
    EXPECT_EQ(fp->first_mib_sha256, kld::base::sha256(std::span(data).first(head)));
    // Just above the boundary the two regions overlap: at 1048577 bytes the first covers offsets 0
    // to 1048575 and the last covers 1 to 1048576.
    if (size > 1048576) {
      ASSERT_TRUE(fp->last_mib_sha256);
      EXPECT_EQ(*fp->last_mib_sha256, kld::base::sha256(std::span(data).last(1048576)));
    } else {
      EXPECT_FALSE(fp->last_mib_sha256);
    }
  }
}

}  // namespace
}  // namespace zephrin::block
