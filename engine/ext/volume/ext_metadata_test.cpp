// The bounded metadata read: its length and bounds rules, the stop check
// asked before, between and after chunks, short and failed source reads,
// block offsets and the CRC register.
#include "engine/ext/volume/ext_metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ext/inspection/ext_observation.h"
#include "engine/ext/volume/ext_superblock.h"
#include "engine/ext/volume/ext_test_support.h"

namespace kld::engine::ext {
namespace {

using testing::CountingStop;
using testing::never_stop;
using testing::SparseSource;

constexpr std::string_view OUTSIDE =
    "Invalid EXT metadata: read outside selected volume or metadata budget";

TEST(ExtView, LengthAndBoundsTable) {
  SparseSource src(1 << 20);
  struct Case {
    std::uint64_t offset, length;
    bool ok;
  } cases[] = {
      {0, 0, false},                         // empty, even at 0
      {0, 262'144, true},                    // the whole per-read budget
      {0, 262'145, false},                   // one byte over it
      {(1 << 20) - 4096, 4096, true},        // ends at the end of the view
      {(1 << 20) - 4095, 4096, false},       // one byte further
      {~std::uint64_t{0} - 10, 100, false},  // offset + length overflows
      {1 << 20, 1, false},                   // starts at the end
  };
  for (const auto& c : cases) {
    auto r = read_ext_metadata(src, c.offset, c.length, never_stop());
    EXPECT_EQ(r.has_value(), c.ok) << c.offset << "+" << c.length;
    if (r) {
      EXPECT_EQ(r->size(), c.length);
    } else {
      EXPECT_EQ(r.error().message(), OUTSIDE);
    }
  }
}

TEST(ExtView, StopCheckIsAskedBeforeEachChunkAndAfterTheLast) {
  SparseSource src(1 << 20);
  for (std::uint64_t n : {1ull, 4096ull, 65'536ull, 65'537ull, 200'000ull, 262'144ull}) {
    CountingStop stop;
    ASSERT_TRUE(read_ext_metadata(src, 0, n, stop.check()));
    EXPECT_EQ(stop.calls, (n + 65'535) / 65'536 + 2) << n;
  }
  // A stop that fires at any of those points fails the read with the budget
  // text, the last one (after the final chunk) included.
  const std::uint64_t n = 200'000;  // four chunks: six checks
  for (std::uint64_t fire = 1; fire <= 6; ++fire) {
    CountingStop stop{0, fire};
    auto r = read_ext_metadata(src, 0, n, stop.check());
    ASSERT_FALSE(r) << fire;
    EXPECT_EQ(r.error().message(), EXT_STOP_TEXT);
    EXPECT_EQ(stop.calls, fire);
  }
}

TEST(ExtView, ShortAndFailedSourceReads) {
  SparseSource short_src(1 << 20);
  short_src.short_read_at(8192);  // answers 4,095 of 4,096 bytes there
  auto r = read_ext_metadata(short_src, 8192, 4096, never_stop());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Short EXT metadata read");
  // The second chunk of a longer read comes back short the same way.
  SparseSource second(1 << 20);
  second.short_read_at(65'536);
  r = read_ext_metadata(second, 0, 100'000, never_stop());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Short EXT metadata read");

  SparseSource failing(1 << 20);
  failing.fail_at(4096);
  r = read_ext_metadata(failing, 4096, 512, never_stop());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "EXT metadata read failed: " + zephrin::block::BlockError::unavailable().message());
  EXPECT_EQ(r.error().kind(), ExtError::Kind::ReadFailed);
}

TEST(ExtView, BlockOffsets) {
  ExtSuperblock sb;
  sb.block_size = 4096;
  sb.block_count = 1000;
  EXPECT_EQ(*ext_block_offset(sb, 999), 999u * 4096);
  EXPECT_EQ(*ext_block_offset(sb, 0), 0u);
  auto r = ext_block_offset(sb, 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid EXT metadata: block outside volume");
  sb.block_count = ~std::uint64_t{0};
  r = ext_block_offset(sb, std::uint64_t{1} << 60);  // the product overflows
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid EXT metadata: block outside volume");
}

TEST(ExtView, ViewBasePlusLengthMustFit) {
  SparseSource src(1 << 20);
  auto r = build_ext_observations(src, ~std::uint64_t{0} - 100, 0, 0, never_stop());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid EXT metadata: view range");
  EXPECT_EQ(src.reads, 0u);
}

TEST(ExtView, ChecksumRegisterHasNoFinalComplement) {
  const std::string_view check = "123456789";
  const auto bytes = std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(check.data()), check.size());
  // The published CRC-32C check value is 0xE3069283; the register left
  // uncomplemented is its complement.
  EXPECT_EQ(ext_crc32c(bytes, 0xFFFFFFFF), 0x1CF96D7Cu);
  // Fed in pieces, the register continues.
  EXPECT_EQ(ext_crc32c(bytes.subspan(4), ext_crc32c(bytes.first(4), 0xFFFFFFFF)), 0x1CF96D7Cu);
  EXPECT_EQ(ext_crc32c_u32(0x34333231, 0xFFFFFFFF), ext_crc32c(bytes.first(4), 0xFFFFFFFF));
}

TEST(ExtView, DecimalTextAtEveryDigitCount) {
  // Each power of ten and the value below it, through the largest 64-bit
  // value, against the standard library's own conversion.
  std::vector<std::uint64_t> values{0, ~std::uint64_t{0}, 4'294'967'296};
  for (std::uint64_t p = 1; p <= 1'000'000'000'000'000'000; p *= 10) {
    values.push_back(p);
    values.push_back(p - 1);
    values.push_back(p + 7);
  }
  for (std::uint64_t v : values) {
    EXPECT_EQ(decimal_text(v), std::to_string(v));
  }
}

}  // namespace
}  // namespace kld::engine::ext
