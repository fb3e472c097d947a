// The caps every decoder is held to, and its stop. A size past the caller's
// limits is refused from the header, before any pixel buffer exists: the
// largest single allocation made during such a refusal is watched.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/crc.h"
#include "engine/preview/image_decode.h"
#include "engine/preview/preview_test_support.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's public hook (GCC ships the runtime, not its header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace {

std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};

void note_allocation(std::size_t size) {
  if (!g_watching.load(std::memory_order_relaxed)) return;
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
  }
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Every allocation, the libraries' malloc included.
namespace {
void malloc_hook(const volatile void*, std::size_t size) { note_allocation(size); }
void free_hook(const volatile void*) {}
const bool g_hooked = __sanitizer_install_malloc_and_free_hooks(malloc_hook, free_hook) != 0;
}  // namespace
#else
// Without the sanitizer's hooks: the pixel buffers come from operator new.
void* operator new(std::size_t size) {
  note_allocation(size);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
namespace {
const bool g_hooked = true;
}  // namespace
#endif

namespace kld::engine {
namespace {

using preview_test::fixture;

// The largest single allocation made while `f` runs.
template <typename F>
std::size_t largest_allocation(F&& f) {
  g_largest = 0;
  g_watching = true;
  f();
  g_watching = false;
  return g_largest;
}

constexpr std::size_t SMALL = 1u << 20;

TEST(ImageLimits, AllocationWatchIsLive) {
  ASSERT_TRUE(g_hooked);
  const std::size_t seen = largest_allocation([] {
    auto image = decode_image_bytes(fixture("size-8192x1.png"));
    ASSERT_TRUE(image);
  });
  EXPECT_GE(seen, std::size_t{8192} * 3);
}

// The limits of each caller on pictures at their edges.
TEST(ImageLimits, SizesAtTheEdgesOfEachCallersLimits) {
  struct Case {
    const char* name;
    const DecodeLimits* limits;
    bool decodes;
  };
  const Case cases[] = {
      {"size-1x1.png", &PREVIEW_DECODE_LIMITS, true},
      {"size-8192x1.png", &PREVIEW_DECODE_LIMITS, true},
      {"size-8192x1.jpg", &PREVIEW_DECODE_LIMITS, true},
      {"size-8193x1.png", &PREVIEW_DECODE_LIMITS, false},
      {"size-8193x1.jpg", &PREVIEW_DECODE_LIMITS, false},
      {"size-8192x5461.png", &PREVIEW_DECODE_LIMITS, true},   // 134,209,536 bytes
      {"size-8192x5462.png", &PREVIEW_DECODE_LIMITS, false},  // 134,234,112 bytes
      {"size-8192x4096.png", &PREVIEW_DECODE_LIMITS, true},   // RGBA: exactly 134,217,728
      {"size-20000x100.png", &EXPORT_DECODE_LIMITS, true},
      {"size-20000x100.png", &PREVIEW_DECODE_LIMITS, false},
      {"size-20001x1.png", &EXPORT_HEADER_LIMITS, false},
      {"size-4096x1.png", &RECONSTRUCTION_DECODE_LIMITS, true},
      {"size-4097x1.png", &RECONSTRUCTION_DECODE_LIMITS, false},
      {"size-4097x1.jpg", &RECONSTRUCTION_DECODE_LIMITS, false},
      {"size-4096x16.jpg", &RECONSTRUCTION_DECODE_LIMITS, true},
  };
  for (const auto& c : cases) {
    const auto b = fixture(c.name);
    std::optional<DecodeResult<DecodedImage>> result;
    const std::size_t seen = largest_allocation([&] { result = decode_image_bytes(b, *c.limits); });
    ASSERT_EQ(result->has_value(), c.decodes)
        << c.name << (result->has_value() ? "" : ": " + result->error().message());
    if (!c.decodes) {
      EXPECT_EQ(result->error().kind(), DecodeError::Kind::Limits) << c.name;
      EXPECT_LT(seen, SMALL) << c.name << ": refused after a large allocation";
    }
  }
  // The export's header probe takes pixel counts up to 64,000,000.
  auto header =
      read_image_header(ImageFormat::Png, fixture("size-20000x100.png"), EXPORT_HEADER_LIMITS);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->width, 20000u);
}

DecodeResult<void> limits_only(std::uint32_t w, std::uint32_t h, PixelFormat f,
                               const DecodeLimits& l) {
  return check_header_limits(l, w, h, f);
}

TEST(ImageLimits, HeaderCheckArithmetic) {
  EXPECT_TRUE(limits_only(8192, 4096, PixelFormat::RGBA8, PREVIEW_DECODE_LIMITS));
  EXPECT_FALSE(limits_only(8192, 4097, PixelFormat::RGBA8, PREVIEW_DECODE_LIMITS));
  EXPECT_TRUE(limits_only(8192, 8192, PixelFormat::GrayA8, PREVIEW_DECODE_LIMITS));
  EXPECT_TRUE(limits_only(20000, 3200, PixelFormat::RGB8, EXPORT_DECODE_LIMITS));
  EXPECT_FALSE(limits_only(20000, 3201, PixelFormat::RGB8, EXPORT_DECODE_LIMITS));  // 64,020,000 px
  EXPECT_TRUE(limits_only(4096, 4096, PixelFormat::Gray8, RECONSTRUCTION_DECODE_LIMITS));
  EXPECT_FALSE(limits_only(4096, 4096, PixelFormat::RGB8, RECONSTRUCTION_DECODE_LIMITS));
  EXPECT_EQ(limits_only(0, 5, PixelFormat::RGB8, PREVIEW_DECODE_LIMITS).error().kind(),
            DecodeError::Kind::Malformed);
}

void put_be16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put_le16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put_le32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_be32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Real pictures whose header was changed to declare a huge size over the
// little data they hold: each is refused as past the limits, from the
// header, without a large allocation.
TEST(ImageLimits, DeclaredSizeBombsAreRefusedBeforeAnyPixelBuffer) {
  struct Bomb {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Bomb> bombs;
  {
    auto b = fixture("png-rgb.png");  // IHDR at 8, CRC sealed again
    put_be32(b, 16, 60000);
    put_be32(b, 20, 60000);
    put_be32(b, 29, base::crc32(std::span(b).subspan(12, 17)));
    bombs.push_back({"png", b});
  }
  {
    auto b = fixture("jpeg-baseline.jpg");  // SOF0: FF C0, length, precision, height, width
    const std::uint8_t marker[2] = {0xFF, 0xC0};
    const auto sof = std::search(b.begin(), b.end(), std::begin(marker), std::end(marker));
    ASSERT_NE(sof, b.end());
    const std::size_t at = static_cast<std::size_t>(sof - b.begin());
    put_be16(b, at + 5, 60000);
    put_be16(b, at + 7, 60000);
    bombs.push_back({"jpeg", b});
  }
  {
    auto b = fixture("gif-interlaced.gif");  // logical screen
    put_le16(b, 6, 65535);
    put_le16(b, 8, 65535);
    bombs.push_back({"gif", b});
  }
  {
    auto b = fixture("webp-lossy.webp");  // VP8 key frame: 14-bit sizes at 26 and 28
    ASSERT_EQ(std::string(b.begin() + 12, b.begin() + 16), "VP8 ");
    put_le16(b, 26, 16383);
    put_le16(b, 28, 16383);
    bombs.push_back({"webp", b});
  }
  {
    auto b = fixture("tiff-lzw.tif");  // ImageWidth and ImageLength entries of the first IFD
    ASSERT_EQ(b[0], 'I');
    base::ByteReader r(b);
    const std::uint32_t ifd = r.le32(4);
    const std::uint16_t count = r.le16(ifd);
    ASSERT_TRUE(r.ok());
    for (std::uint16_t i = 0; i < count; ++i) {
      const std::size_t e = ifd + 2 + 12u * i;
      base::ByteReader entry(b);
      const std::uint16_t tag = entry.le16(e);
      ASSERT_TRUE(entry.ok());
      if (tag == 256 || tag == 257) {
        put_le16(b, e + 2, 4);  // LONG
        put_le32(b, e + 4, 1);
        put_le32(b, e + 8, 60000);
      }
    }
    bombs.push_back({"tiff", b});
  }
  {
    auto b = fixture("bmp-24.bmp");
    put_le32(b, 18, 60000);
    put_le32(b, 22, 60000);
    bombs.push_back({"bmp", b});
  }
  {
    auto b = fixture("ico-dib.ico");  // every entry's bitmap header
    base::ByteReader r(b);
    const std::uint16_t count = r.le16(4);
    ASSERT_TRUE(r.ok());
    for (std::uint16_t i = 0; i < count; ++i) {
      const std::size_t e = 6 + 16u * i;
      base::ByteReader entry(b);
      const std::uint32_t off = entry.le32(e + 12);
      ASSERT_TRUE(entry.ok());
      put_le32(b, off + 4, 60000);
      put_le32(b, off + 8, 120000);
    }
    bombs.push_back({"ico", b});
  }
  for (const auto& bomb : bombs) {
    std::optional<DecodeResult<DecodedImage>> result;
    const std::size_t seen = largest_allocation([&] { result = decode_image_bytes(bomb.bytes); });
    ASSERT_FALSE(result->has_value()) << bomb.name;
    EXPECT_EQ(result->error().kind(), DecodeError::Kind::Limits)
        << bomb.name << ": " << result->error().message();
    EXPECT_LT(seen, SMALL) << bomb.name;
  }
}

// A chunk's declared length sizes nothing: libpng would otherwise allocate
// the 2,000,000,000 bytes a text chunk claims before finding them missing.
TEST(ImageLimits, DeclaredChunkLengthIsNotAllocated) {
  std::optional<DecodeResult<DecodedImage>> result;
  const auto bytes = fixture("png-text-bomb.png");
  const std::size_t seen = largest_allocation([&] { result = decode_image_bytes(bytes); });
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind(), DecodeError::Kind::Malformed) << result->error().message();
  EXPECT_LT(seen, SMALL);
}

// The stop ends every decoder: at once when it is set before the first
// poll, and promptly when it trips later. Row decoders ask per row (TIFF
// per strip, WebP per piece of input).
TEST(ImageLimits, StopIsPolledAndEndsEveryDecoder) {
  for (const auto& entry : preview_test::manifest()) {
    const auto b = fixture(entry.name);
    preview_test::TrippingStop at_once(0);
    auto stopped = decode_image_bytes(b, PREVIEW_DECODE_LIMITS, at_once.fn());
    ASSERT_FALSE(stopped) << entry.name;
    EXPECT_EQ(stopped.error().kind(), DecodeError::Kind::Stopped) << entry.name;
    EXPECT_EQ(at_once.polls(), 1u) << entry.name;

    preview_test::TrippingStop never;
    auto image = decode_image_bytes(b, PREVIEW_DECODE_LIMITS, never.fn());
    ASSERT_TRUE(image) << entry.name;
    EXPECT_GE(never.polls(), 1u) << entry.name;
    const bool by_row = entry.name.starts_with("png-") || entry.name.starts_with("jpeg-") ||
                        entry.name.starts_with("gif-") || entry.name.starts_with("bmp-");
    if (by_row) {
      EXPECT_GE(never.polls(), image->height) << entry.name;
    }
  }
}

// A large picture stops at the poll that trips, not at its end.
TEST(ImageLimits, LargeDecodeStopsAtTheTrippingPoll) {
  for (const char* name : {"size-8192x5461.png", "size-8192x4096.png"}) {
    const auto b = fixture(name);
    preview_test::TrippingStop stop(100);
    auto r = decode_image_bytes(b, PREVIEW_DECODE_LIMITS, stop.fn());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), DecodeError::Kind::Stopped) << name;
    EXPECT_EQ(stop.polls(), 101u) << name;
  }
}

}  // namespace
}  // namespace kld::engine
