/*
 * Builds small VHDX containers in memory, damages chosen fields and checks which refusal comes
 * back. The first tests call the field readers, the range rule, the checksum test and the map tag
 * directly; the later ones go through a full open. There a row holds a name, a change made before
 * the container is laid out, a change to the finished structures, and the expected outcome.
 * Checksums are computed afresh after the second change unless a seal flag is cleared, so a row
 * meets the rule it aims at and not the CRC test.
 */
#include "zephrin/image/vhdx_structures.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <limits>

#include "base/hex.h"
#include "zephrin/image/vhdx.h"
#include "zephrin/image/vhdx_test_support.h"

namespace zephrin::image {
namespace {

using namespace testing::vhdx;
using zephrin::block::BlockError;
using zephrin::block::CancelHook;

// ---------------------------------------------------------------------------
// Structure tests on their own.

TEST(VhdxFields, ReadersAndRangeRule) {
  // Counting bytes make the little-endian order visible: the u16 at 6 takes 07 and 08 and reads as
  // 0x0807. Offsets 6, 4 and 0 are the last ones at which two, four and eight bytes fit; one step
  // further has to fail.
  const Buf b = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(*read_field_u16(b, 6), 0x0807);
  EXPECT_EQ(*read_field_u32(b, 4), 0x08070605u);
  EXPECT_EQ(*read_field_u64(b, 0), 0x0807060504030201ull);
  EXPECT_EQ(read_field_u16(b, 7).error().message(), malformed("missing u16 field"));
  EXPECT_EQ(read_field_u32(b, 5).error().message(), malformed("missing u32 field"));
  EXPECT_EQ(read_field_u64(b, 1).error().message(), malformed("missing u64 field"));
  // Offset 2^64 - 1 plus eight bytes wraps to 7, which looks as if it lay within the buffer, so
  // the reader cannot rely on that plain sum.
  EXPECT_EQ(read_field_u64(b, std::numeric_limits<std::uint64_t>::max()).error().message(),
            malformed("missing u64 field"));

  const std::string range = malformed("unaligned or out-of-bounds region/block range");
  // The first two cases show that an end equal to the limit is allowed: 1 MiB + 1 MiB passes at 2
  // MiB and fails at one byte less. Offset 0 and length 0 are multiples of 1 MiB and still
  // refused. The others break the alignment of the offset or of the length.
  struct {
    std::uint64_t offset, length, limit;
    bool ok;
  } cases[] = {
      {MIB, MIB, 2 * MIB, true},         {MIB, MIB, 2 * MIB - 1, false},
      {0, MIB, 4 * MIB, false},          {MIB / 2, MIB, 4 * MIB, false},
      {MIB, 0, 4 * MIB, false},          {MIB, MIB + 512, 4 * MIB, false},
      {MIB + 4096, MIB, 4 * MIB, false},
  };
  for (const auto& c : cases) {
    auto r = check_vhdx_range(c.offset, c.length, c.limit);
    EXPECT_EQ(r.has_value(), c.ok) << c.offset << "+" << c.length;
    if (r) {
      EXPECT_EQ(r->end, c.offset + c.length);
    } else {
      EXPECT_EQ(r.error().message(), range);
    }
  }
  // The offset is 2^64 - 1 MiB + 1, so adding 1 MiB gives 2^64 + 1 and wraps. It is unaligned too,
  // yet overflow is what gets reported, so that check takes precedence over alignment.
  EXPECT_EQ(check_vhdx_range(~std::uint64_t{0} - MIB + 2, MIB, ~std::uint64_t{0}).error().kind(),
            ImageError::Kind::IntegerOverflow);
}

TEST(VhdxFields, SignatureAndChecksum) {
  Buf h = VhdxBuilder::header(1);
  VhdxBuilder::seal(h);
  EXPECT_TRUE(check_vhdx_signature_crc(h, "head"));
  EXPECT_EQ(check_vhdx_signature_crc(h, "regi").error().message(),
            malformed("header/region signature missing"));
  // Three bytes cannot hold the signature, and that counts as a missing one. Six bytes carry it
  // but end inside the checksum field at offset 4, so the next check fails in the u32 reader
  // instead.
  EXPECT_EQ(check_vhdx_signature_crc(Buf{'h', 'e', 'a'}, "head").error().message(),
            malformed("header/region signature missing"));
  EXPECT_EQ(check_vhdx_signature_crc(Buf{'h', 'e', 'a', 'd', 0, 0}, "head").error().message(),
            malformed("missing u32 field"));
  Buf flipped = h;
  // The checksum covers the header's full 4 KiB, so a change in its last byte has to show.
  flipped[4095] ^= 1;
  EXPECT_EQ(check_vhdx_signature_crc(flipped, "head").error().message(),
            malformed("header/region CRC-32C mismatch"));
}

TEST(VhdxFields, MapTag) {
  // The tag's bytes, its zero byte and the length 12345 (0x3039) as u64 LE.
  std::string expected = "KLD-VHDX-map-v1";
  // Text built from a plain literal ends at the first zero byte. The tag's zero is therefore
  // appended separately, and the length bytes below come with an explicit count of 8; without it
  // only 39 30 would be added.
  expected.push_back('\0');
  expected += std::string("\x39\x30\0\0\0\0\0\0", 8);
  kld::base::Sha256 a;
  hash_vhdx_map_tag(a);
  a.update_u64_le(12345);
  EXPECT_EQ(a.finish(), kld::base::sha256(expected));
}

// ---------------------------------------------------------------------------
// Opening: the refusals, each with its text.

TEST(VhdxOpen, HeaderRules) {
  const std::string range = malformed("unaligned or out-of-bounds region/block range");
  // Header 2 is the current one by default, so the version, log and reserved-byte rows edit that
  // one. Its fields are the sequence at 8, the log GUID at 48 to 63, the log version at 64, the
  // version at 66, the log length at 68 and the log offset at 72. A nonzero byte at either end of
  // the GUID is enough to mark the log dirty. The overflow row uses 2^64 - 1 MiB: it is aligned,
  // and adding 1 MiB or more reaches 2^64.
  run_rows({
      {"header 1 signature",
       {},
       [](auto& b) { b.header1[0] = 'H'; },
       malformed("header/region signature missing")},
      {"bad checksum on the older header still fails",
       {},
       [](auto& b) {
         // With the flag cleared the checksum is not recomputed. Otherwise it would take in the
         // changed byte and the damage would go unnoticed.
         b.seal_header1 = false;
         b.header1[300] = 1;
       },
       malformed("header/region CRC-32C mismatch")},
      {"bad checksum on the current header",
       {},
       [](auto& b) {
         b.seal_header2 = false;
         put64(b.header2, 8, 99);
       },
       malformed("header/region CRC-32C mismatch")},
      {"byte-equal headers",
       {},
       [](auto& b) { b.header1 = b.header2; },
       malformed("ambiguous header sequence")},
      {"version 2",
       {},
       [](auto& b) { put16(b.header2, 66, 2); },
       unsupported("VHDX header/log version")},
      {"log version 1",
       {},
       [](auto& b) { put16(b.header2, 64, 1); },
       unsupported("VHDX header/log version")},
      {"dirty log",
       {},
       [](auto& b) { b.header2[63] = 0x01; },
       unsupported("VHDX dirty log requires replay; read-only admission refused")},
      {"dirty log, first byte",
       {},
       [](auto& b) { b.header2[48] = 0x80; },
       unsupported("VHDX dirty log requires replay; read-only admission refused")},
      {"reserved byte",
       {},
       [](auto& b) { b.header2[4095] = 1; },
       malformed("nonzero header reserved bytes")},
      {"log length 0", {}, [](auto& b) { put32(b.header2, 68, 0); }, range},
      {"log at 0", {}, [](auto& b) { put64(b.header2, 72, 0); }, range},
      {"log at 512 KiB", {}, [](auto& b) { put64(b.header2, 72, 512 * 1024); }, range},
      {"log past the end", {}, [](auto& b) { put64(b.header2, 72, b.file_len); }, range},
      {"log end overflows",
       {},
       [](auto& b) { put64(b.header2, 72, ~(MIB - 1)); },
       "integer overflow"},
      {"log over the BAT",
       {},
       [](auto& b) { put64(b.header2, 72, VhdxBuilder::BAT_OFFSET); },
       malformed("log overlaps BAT or metadata")},
      {"log over the metadata",
       {},
       [](auto& b) { put64(b.header2, 72, VhdxBuilder::METADATA_OFFSET); },
       malformed("log overlaps BAT or metadata")},
  });
}

TEST(VhdxOpen, CurrentHeaderByUnsignedSequence) {
  // Only the current header is judged: the other one may hold anything that
  // passes its checksum.
  auto b = built({}, [](auto& v) {
    put64(v.header1, 8, 1);
    // Read as a signed number, 2^63 is negative. A signed comparison would pick header 1 with its
    // sequence 1 and refuse the container for that header's dirty log.
    put64(v.header2, 8, std::uint64_t{1} << 63);
    v.header1[50] = 0xFF;     // dirty log, but not current
    put16(v.header1, 66, 7);  // unknown version, but not current
  });
  // The outcome is the text "opened" on success and the error's message on a refusal, so both
  // kinds are compared in the same way.
  EXPECT_EQ(outcome(b), "opened");
  // The same header 2 marked dirty is refused: it is the current one.
  b.header2[50] = 0xFF;
  EXPECT_EQ(outcome(b), unsupported("VHDX dirty log requires replay; read-only admission refused"));
  // Header 1 current (larger sequence): its dirty log counts.
  put64(b.header1, 8, ~std::uint64_t{0});
  // Header 1 gets a valid version back and header 2 loses its dirty mark, so header 1's log is the
  // one ground left for a refusal.
  put16(b.header1, 66, 1);
  b.header2[50] = 0;
  EXPECT_EQ(outcome(b), unsupported("VHDX dirty log requires replay; read-only admission refused"));
}

TEST(VhdxOpen, RegionTableRules) {
  const std::string range = malformed("unaligned or out-of-bounds region/block range");
  const std::string count = malformed("invalid region table count/reserved field");
  // The count sits at offset 8 and the reserved word at 12. A 32-byte entry holds the GUID, then
  // the offset at 16, the length at 24 and the required flag at 28. Most of these rows damage copy
  // 1 alone and still get the text of the broken rule, so a copy's own rules come before the
  // comparison of the two.
  run_rows({
      {"signature",
       {},
       [](auto& b) { b.region1[3] = 'x'; },
       malformed("header/region signature missing")},
      {"copy 2 checksum",
       {},
       [](auto& b) {
         // Copy 2 has to pass its checksum even though copy 1 is intact; a good first copy does
         // not excuse a damaged second.
         b.seal_region2 = false;
         b.region2[1000] = 1;
       },
       malformed("header/region CRC-32C mismatch")},
      {"count 0", {}, [](auto& b) { put32(b.region1, 8, 0); }, count},
      {"count 2048", {}, [](auto& b) { put32(b.region1, 8, 2048); }, count},
      // 2,047 passes the count test; the empty third entry then fails the range rule.
      {"count 2047", {}, [](auto& b) { put32(b.region1, 8, 2047); }, range},
      {"reserved word", {}, [](auto& b) { put32(b.region1, 12, 1); }, count},
      {"BAT offset unaligned",
       {},
       [](auto& b) { put64(b.region1, region_entry(0) + 16, VhdxBuilder::BAT_OFFSET + 4096); },
       range},
      {"BAT length 0", {}, [](auto& b) { put32(b.region1, region_entry(0) + 24, 0); }, range},
      {"metadata past the end",
       {},
       [](auto& b) { put64(b.region1, region_entry(1) + 16, b.file_len); },
       range},
      {"required 2",
       {},
       [](auto& b) { put32(b.region1, region_entry(1) + 28, 2); },
       malformed("invalid region flags")},
      {"unknown optional region",
       {},
       [](auto& b) {
         // An unknown region is refused although its required word is 0. Both copies get the
         // entry, so a disagreement between them cannot be what ends the open.
         both_regions(b, [](Buf& r) {
           put32(r, 8, 3);
           put_guid(r, region_entry(2), kOtherGuid);
           put64(r, region_entry(2) + 16, 5 * MIB);
           put32(r, region_entry(2) + 24, static_cast<std::uint32_t>(MIB));
           put32(r, region_entry(2) + 28, 0);
         });
       },
       unsupported("VHDX unknown region")},
      {"BAT listed twice",
       {},
       [](auto& b) { put_guid(b.region1, region_entry(1), VHDX_BAT_REGION_GUID); },
       malformed("duplicate region GUID")},
      {"no BAT",
       {},
       [](auto& b) {
         // Entry 1, the metadata region, is copied over entry 0 and the count cut to 1, which
         // leaves a table without a BAT. The next row needs the smaller count alone, because entry
         // 0 is the BAT.
         std::copy_n(b.region1.begin() + region_entry(1), 32, b.region1.begin() + region_entry(0));
         put32(b.region1, 8, 1);
       },
       malformed("missing BAT region")},
      {"no metadata",
       {},
       [](auto& b) { put32(b.region1, 8, 1); },
       malformed("missing metadata region")},
      {"BAT inside metadata",
       {},
       [](auto& b) {
         // A move in one copy would break their agreement as well as the overlap rule, so both are
         // changed alike.
         both_regions(b,
                      [](Buf& r) { put64(r, region_entry(0) + 16, VhdxBuilder::METADATA_OFFSET); });
       },
       malformed("BAT and metadata regions overlap")},
      {"copies disagree on a length",
       {},
       [](auto& b) { put32(b.region2, region_entry(0) + 24, static_cast<std::uint32_t>(2 * MIB)); },
       malformed("region table copies disagree")},
      {"copies disagree on required",
       {},
       [](auto& b) { put32(b.region2, region_entry(0) + 28, 0); },
       malformed("region table copies disagree")},
      {"copies list the regions in opposite order",
       {},
       [](auto& b) {
         // The two entries lie side by side, so the end of the first range is the start of the
         // second and whole entries trade places. The result opens: the copies have to agree on
         // their regions, not on the order of them.
         std::swap_ranges(b.region2.begin() + region_entry(0), b.region2.begin() + region_entry(1),
                          b.region2.begin() + region_entry(1));
       },
       "opened"},
  });
}

TEST(VhdxOpen, MetadataRules) {
  const std::string header = malformed("invalid metadata table header");
  const std::string item = malformed("invalid metadata item length/flags/offset");
  // This text stands for two rules: an item that runs past its region, such as an eight-byte size
  // starting 4 bytes before 1 MiB, and two items that share bytes.
  const std::string place = malformed("metadata item overlap or outside region");
  // A sixth entry describing item kind k at offset `at`, or an arbitrary GUID.
  auto sixth = [](VhdxBuilder& b, const VhdxGuid& guid, std::uint32_t at, std::uint32_t length,
                  std::uint32_t flags) {
    // The built table has five entries, and raising the count brings the added one into view.
    // Lowering it to 4, as a row below does, hides the physical sector size in the same way.
    put16(b.metadata, 10, 6);
    put_guid(b.metadata, meta_entry(5), guid);
    put32(b.metadata, meta_entry(5) + 16, at);
    put32(b.metadata, meta_entry(5) + 20, length);
    // In the flags, 1 marks a user item, 2 one that belongs to the virtual disk and 4 a required
    // one, so 6 means a required virtual-disk item.
    put32(b.metadata, meta_entry(5) + 24, flags);
  };
  const auto& items = VHDX_METADATA_ITEMS;
  // Item offsets count from the region start and begin at 64 KiB, hence the refusal at 65535. File
  // parameters fill 65536 to 65543, so an item moved to 65540 lands inside them. A repeated item
  // at 65600 fails as a duplicate, but at 65552 it lies on the first one and fails as an overlap,
  // so placement is judged before repetition. The word at 65540 holds the file flags: 1 is fixed,
  // 2 has a parent, and 3 shows that the parent bit counts on a fixed disk too.
  run_rows({
      {"signature", {}, [](auto& b) { b.metadata[0] = 'M'; }, header},
      {"reserved u16", {}, [](auto& b) { put16(b.metadata, 8, 1); }, header},
      {"reserved byte 31", {}, [](auto& b) { b.metadata[31] = 1; }, header},
      {"count 0",
       {},
       [](auto& b) { put16(b.metadata, 10, 0); },
       malformed("invalid metadata item count")},
      {"count 2048",
       {},
       [](auto& b) { put16(b.metadata, 10, 2048); },
       malformed("invalid metadata item count")},
      {"parent locator",
       {},
       [&](auto& b) { sixth(b, VHDX_PARENT_LOCATOR_GUID, 70000, 64, 6); },
       unsupported("differencing VHDX parent locator")},
      {"unknown item, no flags",
       {},
       [&](auto& b) { sixth(b, kOtherGuid, 70000, 8, 0); },
       unsupported("VHDX unknown metadata item")},
      {"unknown user item",
       {},
       [&](auto& b) { sixth(b, kOtherGuid, 70000, 8, 1); },
       unsupported("VHDX unknown metadata item")},
      {"unknown required item",
       {},
       [&](auto& b) { sixth(b, kOtherGuid, 70000, 8, 4); },
       unsupported("VHDX unknown metadata item")},
      {"size item without the required bit",
       {},
       [](auto& b) { put32(b.metadata, meta_entry(1) + 24, 2); },
       item},
      {"file parameters of 16 bytes",
       {},
       [](auto& b) { put32(b.metadata, meta_entry(0) + 20, 16); },
       item},
      {"reserved word", {}, [](auto& b) { put32(b.metadata, meta_entry(4) + 28, 1); }, item},
      {"offset 65535", {}, [](auto& b) { put32(b.metadata, meta_entry(0) + 16, 65535); }, item},
      {"item past the region end",
       {},
       [](auto& b) { put32(b.metadata, meta_entry(1) + 16, static_cast<std::uint32_t>(MIB - 4)); },
       place},
      {"items overlap", {}, [](auto& b) { put32(b.metadata, meta_entry(3) + 16, 65540); }, place},
      {"same item twice, elsewhere",
       {},
       [&](auto& b) { sixth(b, items[2].guid, 65600, 16, 6); },
       malformed("duplicate metadata item")},
      {"same item twice, same place",
       {},
       [&](auto& b) { sixth(b, items[2].guid, 65552, 16, 6); },
       place},
      {"physical sector size missing",
       {},
       [](auto& b) { put16(b.metadata, 10, 4); },
       malformed("missing required metadata item")},
      {"has-parent flag",
       {},
       [](auto& b) { put32(b.metadata, 65540, 2); },
       unsupported("differencing VHDX parent flag")},
      {"fixed with has-parent flag",
       {},
       [](auto& b) { put32(b.metadata, 65540, 3); },
       unsupported("differencing VHDX parent flag")},
      {"flag bit 2",
       {},
       [](auto& b) { put32(b.metadata, 65540, 4); },
       unsupported("VHDX file parameter flags")},
  });
}

TEST(VhdxOpen, MetadataItemOffsetOverflow) {
  // A backing near 2^64 bytes whose metadata region sits at its end: the item
  // offset added to the region start overflows.
  auto b = built({}, [](auto& v) {
    // The length becomes 2^64 - 1 MiB, a whole number of MiB. The region then starts at 2^64 - 2
    // MiB and ends exactly at the end of the file, which the range rule allows, so the open gets
    // as far as the items.
    v.file_len = ~std::uint64_t{0} - MIB + 1;
    both_regions(v, [&](Buf& r) { put64(r, region_entry(1) + 16, v.file_len - MIB); });
    // This offset is above the 64 KiB minimum and, with the item's few bytes added, still fits in
    // 32 bits. It is the sum with the region start that passes 2^64.
    put32(v.metadata, meta_entry(4) + 16, 0xFFFF0000u);
  });
  auto pieces = b.pieces();
  // The builder still stores the metadata bytes at their usual offset, while the region tables now
  // point near the end of the file. The piece is moved to match them, and the emptied entry at the
  // old key is erased.
  pieces[b.file_len - MIB] = std::move(pieces[VhdxBuilder::METADATA_OFFSET]);
  pieces.erase(VhdxBuilder::METADATA_OFFSET);
  auto r =
      vhdx_reader_open(std::make_shared<testing::vhdx::SparseSource>(b.file_len, pieces), kPath);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ImageError::Kind::IntegerOverflow);
}

}  // namespace
}  // namespace zephrin::image
