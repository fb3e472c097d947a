// E01 reads: logical bytes, bounds and request limits, and chunks that fail
// their checks are never served.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "zephrin/image/ewf.h"
#include "zephrin/image/ewf_test_support.h"

namespace zephrin::image {
namespace {

using testing::ewf::Bytes;
using testing::ewf::E01Builder;
using testing::ewf::kPath;
using testing::ewf::open_bytes;
using testing::ewf::ProbeSource;
using testing::ewf::read_all;
using testing::ewf::read_error;
using testing::ewf::small_image;
using testing::ewf::zlib_compress;

// ---- reading ----

TEST(EwfRead, LogicalBytesAndBounds) {
  E01Builder b = small_image();
  // Chunks 0 and 2 stay raw, so the reads below cross from raw to compressed storage and back.
  b.compress = [](std::uint64_t k) { return k == 1 || k == 3; };  // also a compressed last chunk
  b.standard();
  auto image = open_bytes(b.build());
  ASSERT_TRUE(image);
  const EwfImage& e = **image;
  const std::uint64_t size = b.logical_size();
  // The first read decodes all four chunks in ascending order, and later reads in this test are
  // served from them. The cache order checked at the end depends on this read coming first.
  EXPECT_EQ(read_all(e, 0, size), b.data());
  // Across chunk boundaries, and up to the last byte.
  EXPECT_EQ(read_all(e, 32760, 32790),
            Bytes(b.data().begin() + 32760, b.data().begin() + 32760 + 32790));
  // These ten bytes end exactly at the image size. The next read asks for eleven from the same
  // offset, one past the end, and must fail as a whole instead of returning ten.
  EXPECT_EQ(read_all(e, size - 10, 10), Bytes(b.data().end() - 10, b.data().end()));
  EXPECT_EQ(
      read_error(e, size - 10, 11),
      fmt::format("read out of bounds: offset={}, length=11, source length={}", size - 10, size));
  // Offset 2^64 - 1 plus 2 wraps round to 1, so a bounds check that simply added the two would
  // accept this read.
  EXPECT_EQ(read_error(e, ~std::uint64_t{0}, 2),
            fmt::format("read out of bounds: offset={}, length=2, source length={}",
                        ~std::uint64_t{0}, size));
  // An empty read at exactly the image size counts as in bounds and returns 0 bytes.
  Bytes none;
  auto zero = e.read_at(size, none);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0u);
  EXPECT_EQ(e.cache().order(), (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST(EwfRead, SixteenMebibyteRequests) {
  E01Builder b;
  Bytes data(17 * 1'048'576);
  // The value mixes the mebibyte number with a cycle of 7. As 7 does not divide 1,048,576, a
  // swapped chunk or a copy shifted by a few bytes changes the result.
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i / 1'048'576 + i % 7);
  b.set_data(data);
  b.sectors_per_chunk = 2048;
  b.compress = [](std::uint64_t) { return true; };
  b.volume().sectors(0, 17).done();
  auto image = open_bytes(b.build());
  ASSERT_TRUE(image) << image.error().message();
  // Starting at 512 makes a request of the largest size touch all 17 chunks: the first gives
  // 1,048,064 bytes and the last gives 512.
  EXPECT_EQ(read_all(**image, 512, 16'777'216),
            Bytes(data.begin() + 512, data.begin() + 512 + 16'777'216));
  // The image holds 17 MiB, so this range is in bounds and the request limit alone refuses it.
  EXPECT_EQ(read_error(**image, 0, 16'777'217),
            "read request too large: 16777217 bytes exceeds the 16777216-byte limit");
}

TEST(EwfRead, BadChunksAreNeverServed) {
  E01Builder b = small_image();
  b.compress = [](std::uint64_t k) { return k == 1 || k == 2; };
  const std::uint64_t x = 32768;
  // Chunk 2 inflates to one byte too few; chunk 3 (the 4 KiB last one) is raw.
  b.stored_override[2] = zlib_compress(std::span(b.data()).subspan(2 * x, x - 1));
  b.standard();
  Bytes file = b.build();
  // The probe stays reachable after the open, so the test can count how often the stored bytes of
  // chunk 2 are fetched.
  auto probe = std::make_shared<ProbeSource>(file);
  auto image = ewf_reader_open(probe, kPath);
  ASSERT_TRUE(image) << image.error().message();
  const auto& chunks = (*image)->chunks();
  const std::string incomplete =
      "I/O error: EWF zlib stream incomplete, trailing data or invalid decoded length";
  EXPECT_EQ(read_error(**image, 2 * x + 5, 10), incomplete);
  // Five bytes come from chunk 1 and five from chunk 2. The error must replace the whole read, not
  // leave a short result.
  EXPECT_EQ(read_error(**image, 2 * x - 5, 10), incomplete);  // starts in a good chunk
  EXPECT_EQ(read_error(**image, 2 * x, 1), incomplete);       // decoded again, not cached
  // Three failed reads give three fetches: a failed decode leaves nothing in the cache.
  EXPECT_EQ(probe->reads_at(chunks[2].offset), 3);
  EXPECT_EQ(read_all(**image, 0, 2 * x), Bytes(b.data().begin(), b.data().begin() + 2 * x));
  EXPECT_EQ(read_all(**image, 3 * x, 4096), Bytes(b.data().begin() + 3 * x, b.data().end()));

  const struct {
    const char* what;
    std::uint64_t chunk;
    std::function<void(Bytes&, const EwfChunkEntry&)> edit;
    std::string message;
  } cases[] = {
      {"flipped byte in a raw chunk", 0,
       [](Bytes& f, const EwfChunkEntry& e) { f[e.offset + 100] ^= 1; },
       "I/O error: EWF raw chunk checksum mismatch"},
      {"flipped trailer of the raw last chunk", 3,
       [](Bytes& f, const EwfChunkEntry& e) { f[e.offset + e.stored_length - 1] ^= 1; },
       "I/O error: EWF raw chunk checksum mismatch"},
      {"damaged zlib trailer", 1,
       [](Bytes& f, const EwfChunkEntry& e) { f[e.offset + e.stored_length - 1] ^= 1; },
       "I/O error: EWF invalid zlib stream/checksum"},
  };
  for (const auto& c : cases) {
    Bytes broken = file;
    // The offsets come from the first image. They also fit the copy because the edits change bytes
    // in place and move nothing.
    c.edit(broken, chunks[c.chunk]);
    auto img = open_bytes(broken);
    // Opening must succeed here, since stored chunk data is checked when it is read, not when the
    // image is opened.
    ASSERT_TRUE(img) << c.what;
    EXPECT_EQ(read_error(**img, c.chunk * x, 1), c.message) << c.what;
    EXPECT_EQ(read_error(**img, c.chunk * x, 1), c.message) << c.what << " (again)";
    // The check stops at chunk 1 because chunk 2 is already too short in `file`, and so in each
    // copy of it.
    for (std::uint64_t k = 0; k < 2; ++k) {
      if (k == c.chunk) continue;
      EXPECT_EQ(read_all(**img, k * x, 10),
                Bytes(b.data().begin() + k * x, b.data().begin() + k * x + 10))
          << c.what;
    }
  }
  {  // One byte more than expected.
    E01Builder over = small_image();
    over.compress = [](std::uint64_t k) { return k == 1; };
    // 32,769 zeros pack small enough for the table's length rule, so the decoded length is what
    // fails.
    over.stored_override[1] = zlib_compress(Bytes(x + 1, 0));
    over.standard();
    auto img = open_bytes(over.build());
    ASSERT_TRUE(img);
    EXPECT_EQ(read_error(**img, x, 1), incomplete);
  }
}

}  // namespace
}  // namespace zephrin::image
