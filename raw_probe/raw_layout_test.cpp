/*
 * Builds small TIFF and ISO inputs in memory and checks both the kind and the exact text that
 * check_raw_layout returns for them. The builders write sizes, counts and offsets as given,
 * without checking them against the real length, so a case can claim more or less than it holds.
 * Most cases sit on a boundary, where one byte or one entry more changes the result.
 */
#include "raw_probe/raw_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace kld::raw_probe {
namespace {

using Kind = RawLayout::Kind;
using Bytes = std::vector<std::uint8_t>;

// A little- or big-endian TIFF builder: one directory at offset 8 with the
// given entries (tag, type, count, value-or-offset), next offset `next`.
struct Entry {
  // `value` goes into the entry as it stands, so the caller decides whether it is the value itself
  // or an offset to it.
  std::uint16_t tag, type;
  std::uint32_t count, value;
};
// `total` must leave room for the directory, which takes 14 + 12 * entries bytes counted from the
// start of the input: 38 for two entries. Bytes not written stay zero.
Bytes tiff(const std::vector<Entry>& entries, std::size_t total, bool little = true,
           std::uint32_t next = 0) {
  Bytes b(total, 0);
  auto p16 = [&](std::size_t at, std::uint16_t v) {
    little ? base::put_le(std::span(b), at, v) : base::put_be(std::span(b), at, v);
  };
  auto p32 = [&](std::size_t at, std::uint32_t v) {
    little ? base::put_le(std::span(b), at, v) : base::put_be(std::span(b), at, v);
  };
  if (little)
    std::memcpy(b.data(), "II*\0", 4);
  else
    std::memcpy(b.data(), "MM\0*", 4);
  p32(4, 8);
  p16(8, static_cast<std::uint16_t>(entries.size()));
  std::size_t at = 10;
  for (const auto& e : entries) {
    p16(at, e.tag);
    p16(at + 2, e.type);
    p32(at + 4, e.count);
    // A short inline value fills the first two bytes of the field. In big-endian order a 32-bit
    // write would put it in the last two, where the walk would not look for the first value.
    if (e.type == 3 && e.count <= 2)
      p16(at + 8, static_cast<std::uint16_t>(e.value));
    else
      p32(at + 8, e.value);
    at += 12;
  }
  p32(at, next);
  return b;
}

const char* kFits = "TIFF directory/value/strip/tile/JPEG extents fit reconstructed bytes";
const char* kUnchecked = "TIFF layout could not be fully checked";

TEST(TiffLayout, Cases) {
  // The strip covers bytes 100 to 149, so a total of 150 just fits and 149 is one short.
  const std::vector<Entry> strips = {{273, 4, 1, 100}, {279, 4, 1, 50}};
  struct Case {
    const char* what;
    Bytes bytes;
    Kind kind;
    std::string text;
  } cases[] = {
      {"one strip inside", tiff(strips, 150), Kind::Fits, kFits},
      {"big-endian strip inside", tiff(strips, 150, false), Kind::Fits, kFits},
      {"strip cut one byte short", tiff(strips, 149), Kind::Broken,
       "TIFF reference ends at byte 150, beyond reconstructed length 149"},
      {"self-looping next directory", tiff(strips, 150, true, 8), Kind::Fits, kFits},
      {"only a JPEG thumbnail", tiff({{513, 4, 1, 100}, {514, 4, 1, 50}}, 150),
       Kind::NotEstablished, kUnchecked},
      {"strip halves of different lengths",
       [] {
         // Both arrays lie inside the bytes, at 60 to 71 and 80 to 87. Their values are all zero,
         // but the lengths 3 and 2 are compared before the values are looked at.
         auto b = tiff({{273, 4, 3, 60}, {279, 4, 2, 80}}, 200);
         return b;
       }(),
       Kind::NotEstablished, kUnchecked},
      {"strip offsets without counts", tiff({{273, 4, 1, 100}}, 150), Kind::NotEstablished,
       kUnchecked},
      {"strip of zero bytes", tiff({{273, 4, 1, 100}, {279, 4, 1, 0}}, 150), Kind::NotEstablished,
       kUnchecked},
      {"strip offset below 8", tiff({{273, 4, 1, 4}, {279, 4, 1, 4}}, 150), Kind::NotEstablished,
       kUnchecked},
      {"strip offsets as BYTE", tiff({{273, 1, 1, 100}, {279, 4, 1, 4}}, 150), Kind::NotEstablished,
       kUnchecked},
      {"unknown field type", tiff({{273, 14, 1, 100}, {279, 4, 1, 4}}, 150), Kind::NotEstablished,
       kUnchecked},
      {"value outside the bytes", tiff({{270, 2, 40, 140}, {273, 4, 1, 100}, {279, 4, 1, 4}}, 150),
       Kind::Broken, "TIFF reference ends at byte 180, beyond reconstructed length 150"},
      {"directory past the end", Bytes{'I', 'I', 42, 0, 200, 0, 0, 0, 0, 0}, Kind::Broken,
       "TIFF reference ends at byte 202, beyond reconstructed length 10"},
      {"header only", Bytes{'I', 'I', 42, 0, 8}, Kind::Broken,
       "TIFF reference ends at byte 8, beyond reconstructed length 5"},
      {"first directory below 8", Bytes{'I', 'I', 42, 0, 4, 0, 0, 0, 0, 0}, Kind::NotEstablished,
       kUnchecked},
      {"three bytes", Bytes{'I', 'I', 42}, Kind::NotEstablished,
       "Independent layout validation not available for this container"},
      {"II RO", Bytes{0x49, 0x49, 0x52, 0x4F, 0, 0, 0, 0}, Kind::NotEstablished,
       "Independent layout validation not available for this container"},
  };
  for (const auto& c : cases) {
    auto r = check_raw_layout(c.bytes);
    EXPECT_EQ(r.kind, c.kind) << c.what;
    EXPECT_EQ(r.text, c.text) << c.what;
  }
}

TEST(TiffLayout, EntryCountLimitAndCanonLink) {
  for (std::uint32_t count : {4096u, 4097u}) {
    // The filler entries hold one inline byte, so the entry count alone decides the result. Even
    // 4097 entries end at byte 49178, before the strip at 60000, and that strip ends exactly at
    // 60010.
    std::vector<Entry> entries(count, Entry{700, 1, 1, 0});
    entries[0] = {273, 4, 1, 60000};
    entries[1] = {279, 4, 1, 10};
    auto r = check_raw_layout(tiff(entries, 60010));
    EXPECT_EQ(r.kind, count == 4096 ? Kind::Fits : Kind::NotEstablished) << count;
  }
  // The CR2 link: bytes 8..11 "CR\2\0", RAW directory offset at 12.
  Bytes cr2(200, 0);
  std::memcpy(cr2.data(), "II*\0", 4);
  base::put_le<std::uint32_t>(cr2, 4, 16);
  std::memcpy(cr2.data() + 8, "CR\x02\x00", 4);
  // This offset is pushed after the one at byte 4 and popped first, so the walk stops at 300 + 2 =
  // 302 without reading the directory at 16.
  base::put_le<std::uint32_t>(cr2, 12, 300);  // outside
  // One harmless entry makes the directory at 16 well formed; it would end at 16 + 2 + 12 + 4 =
  // 34.
  base::put_le<std::uint16_t>(cr2, 16, 1);
  base::put_le<std::uint16_t>(cr2, 18, 700);
  base::put_le<std::uint16_t>(cr2, 20, 1);
  base::put_le<std::uint32_t>(cr2, 22, 1);
  auto r = check_raw_layout(cr2);
  EXPECT_EQ(r.kind, Kind::Broken);
  EXPECT_EQ(r.text, "TIFF reference ends at byte 302, beyond reconstructed length 200");
  // Fourteen bytes are enough to recognise the link but not to read its offset, which ends at 16.
  EXPECT_EQ(check_raw_layout(std::span(cr2).first(14)).text,
            "TIFF reference ends at byte 16, beyond reconstructed length 14");
}

// The real length is 8 + body whatever `size` says, which lets a case state a wrong size.
Bytes box(std::uint32_t size, const char* type, std::size_t body) {
  Bytes b(8 + body, 0);
  base::put_be(std::span(b), 0, size);
  std::memcpy(b.data() + 4, type, 4);
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(IsoLayout, Cases) {
  // The three boxes take 16, 8 and 24 bytes, 48 in all. The case that replaces the last with a
  // stated size of 25 therefore ends at 24 + 25 = 49.
  const auto ftyp = box(16, "ftyp", 8), moov = box(8, "moov", 0), mdat = box(24, "mdat", 16);
  // Size 1 sends the walk to the 64-bit size in the body; 16 covers exactly the long header and
  // nothing more.
  Bytes extended = box(1, "mdat", 8);
  base::put_be<std::uint64_t>(extended, 8, 16);
  // A size of 8 would do for a short header but is below the 16 bytes of the long one.
  Bytes extended8 = box(1, "mdat", 8);
  base::put_be<std::uint64_t>(extended8, 8, 8);
  struct Case {
    const char* what;
    Bytes bytes;
    Kind kind;
    std::string text;
  } cases[] = {
      {"three boxes to the end", cat({ftyp, moov, mdat}), Kind::Fits,
       "ISO container box boundaries fit reconstructed bytes"},
      {"extended size", cat({ftyp, moov, extended}), Kind::Fits,
       "ISO container box boundaries fit reconstructed bytes"},
      {"no mdat", cat({ftyp, moov}), Kind::NotEstablished,
       "ISO container layout not fully established"},
      {"last box one byte long", cat({ftyp, moov, box(25, "mdat", 16)}), Kind::Broken,
       "ISO box ends at byte 49, beyond reconstructed length 48"},
      {"size 4", cat({ftyp, box(4, "moov", 0)}), Kind::Broken, "Invalid ISO box length"},
      {"extended size 8", cat({ftyp, extended8}), Kind::Broken, "Invalid ISO box length"},
      {"size 0", cat({ftyp, box(0, "mdat", 0)}), Kind::NotEstablished,
       "ISO container layout not fully established"},
      {"short header", cat({ftyp, Bytes{0, 0, 0}}), Kind::Broken, "Incomplete ISO box header"},
      {"short extended header", cat({ftyp, box(1, "mdat", 4)}), Kind::Broken,
       "Incomplete extended ISO box header"},
  };
  for (const auto& c : cases) {
    auto r = check_raw_layout(c.bytes);
    EXPECT_EQ(r.kind, c.kind) << c.what;
    EXPECT_EQ(r.text, c.text) << c.what;
  }
  // The box starts at byte 16, so adding UINT64_MAX wraps. The overflow must be reported before
  // the end is compared with the length.
  Bytes overflow = box(1, "mdat", 8);
  base::put_be<std::uint64_t>(overflow, 8, UINT64_MAX);
  EXPECT_EQ(check_raw_layout(cat({ftyp, overflow})).text, "ISO box length overflow");
}

}  // namespace
}  // namespace kld::raw_probe
