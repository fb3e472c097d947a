// The byte-level parsers: boot sector, FILE records with fix-ups, attribute
// headers and values, attribute lists, runlists, and the error and note texts.
#include <gtest/gtest.h>

#include "zephrin/ntfs/attribute.h"
#include "zephrin/ntfs/attribute_list.h"
#include "zephrin/ntfs/boot.h"
#include "zephrin/ntfs/ntfs_test_support.h"
#include "zephrin/ntfs/record.h"
#include "zephrin/ntfs/record_note.h"
#include "zephrin/ntfs/runlist.h"

namespace zephrin::ntfs {
namespace {

using namespace testing;
using ::testing::Test;

// Turns success into "ok", so a sector that is wrongly accepted shows up as a text mismatch and
// error() is never read on a good result.
std::string boot_error(const Bytes& b) {
  auto r = parse_ntfs_boot_sector(b);
  return r ? std::string("ok") : r.error().message();
}

TEST(NtfsBootSector, ValidGeometry) {
  auto bs = parse_ntfs_boot_sector(boot_sector());
  ASSERT_TRUE(bs) << bs.error().message();
  EXPECT_EQ(bs->oem, "NTFS    ");
  EXPECT_EQ(bs->bytes_per_sector, 512);
  EXPECT_EQ(bs->cluster_size, 4096u);
  EXPECT_EQ(bs->mft_record_size, 1024u);
  EXPECT_EQ(bs->index_record_size, 4096u);
  EXPECT_EQ(bs->total_clusters(), 2048u);
  EXPECT_EQ(bs->serial, 0x1234u);
}

// Each case damages a valid sector in one way and compares the whole message, which also pins
// which check fires first.
TEST(NtfsBootSector, Refusals) {
  const std::string p = "invalid NTFS boot sector: ";
  struct Case {
    Bytes bytes;
    std::string text;
  };
  auto with = [](auto change) {
    Bytes b = boot_sector();
    change(b);
    return b;
  };
  auto cut = [](std::size_t n) {
    Bytes b = boot_sector();
    b.resize(n);
    return b;
  };
  // The cuts stop just short of a field: the OEM ID ends at byte 10, so 10 bytes are too few. A
  // cut at 35 lands in the FAT-only fields, which end at byte 35, and gives their own message
  // instead of a truncation. LCN 2048 is the first one past a volume of 2048 clusters.
  const std::vector<Case> cases = {
      {cut(10), "truncated before OEM ID"},
      {with([](Bytes& b) {
         // A zero byte is left out of the quoted ID, hence three spaces after XTFS instead of
         // four. In the next case the control byte 0x01 prints as a question mark.
         b[3] = 'X';
         b[10] = 0;
       }),
       "OEM ID is XTFS   , not \"NTFS    \""},
      {with([](Bytes& b) { b[4] = 0x01; }), "OEM ID is N?FS    , not \"NTFS    \""},
      {cut(12), "truncated before bytes per sector"},
      {with([](Bytes& b) { put16(b, 0x0B, 8192); }),
       "bytes per sector 8192 is not a supported power of two"},
      {with([](Bytes& b) { put16(b, 0x0B, 384); }),
       "bytes per sector 384 is not a supported power of two"},
      {cut(13), "truncated before sectors per cluster"},
      {with([](Bytes& b) { b[0x0D] = 0x81; }), "sectors per cluster 0x81 is invalid"},
      {with([](Bytes& b) { b[0x0D] = 0xE0; }), "sectors per cluster 0xe0 is invalid"},
      {with([](Bytes& b) { b[0x0D] = 0x03; }), "sectors per cluster 0x03 is invalid"},
      {with([](Bytes& b) { b[0x0D] = 0x00; }), "sectors per cluster 0x00 is invalid"},
      {with([](Bytes& b) {
         // 0xF4 is -12, so 2^12 = 4096 sectors. At 1024 bytes each that makes 4 MiB and is
         // refused, while the 2 MiB reached with 512-byte sectors is accepted in the next test.
         put16(b, 0x0B, 1024);
         b[0x0D] = 0xF4;
       }),
       "cluster size is unreasonable"},
      {with([](Bytes& b) { b[0x10] = 2; }), "FAT-only BPB fields are not zero"},
      {with([](Bytes& b) { put32(b, 0x20, 1); }), "FAT-only BPB fields are not zero"},
      {cut(35), "FAT-only BPB fields are not zero"},
      {cut(47), "truncated before total sectors"},
      {with([](Bytes& b) { put64(b, 0x28, 0); }), "total sectors is zero"},
      {cut(55), "truncated before $MFT LCN"},
      {cut(63), "truncated before $MFTMirr LCN"},
      {with([](Bytes& b) { put64(b, 0x30, 2048); }),
       "$MFT LCN 2048 is outside the volume (2048 clusters)"},
      {with([](Bytes& b) { put64(b, 0x38, 5000); }),
       "$MFTMirr LCN 5000 is outside the volume (2048 clusters)"},
      {cut(64), "truncated"},
      {with([](Bytes& b) { b[0x40] = 0; }), "MFT record size is invalid"},
      {cut(68), "truncated"},
      {with([](Bytes& b) { b[0x44] = 0x80; }), "index record size is invalid"},
      {cut(79), "truncated before volume serial"},
      {cut(83), "truncated before checksum"},
      {cut(511), "missing 55 AA boot signature"},
      {with([](Bytes& b) { b[510] = 0; }), "missing 55 AA boot signature"},
  };
  for (const Case& c : cases) EXPECT_EQ(boot_error(c.bytes), p + c.text);
}

// The sector count is raised to 2^24 so that 2^24 / 4096 = 4096 clusters remain and the default
// $MFT and mirror LCNs still lie inside the volume.
TEST(NtfsBootSector, TwoMebibyteClusters) {
  Bytes b = boot_sector(512, 0xF4, 1u << 24);
  b[0x44] = 0xF4;  // 4 KiB index records: a count of clusters would be 2 MiB
  auto bs = parse_ntfs_boot_sector(b);
  ASSERT_TRUE(bs);
  EXPECT_EQ(bs->sectors_per_cluster, 4096u);
  EXPECT_EQ(bs->cluster_size, 2097152u);
}

// Here 0x80 must be taken as the plain count 128, giving 128 * 512 = 65536, and not as a signed
// exponent like 0xF4. Its neighbour 0x81 is refused above.
TEST(NtfsBootSector, SixtyFourKibClustersOn512ByteSectors) {
  // Formatters store 128 sectors per cluster as the byte 0x80.
  auto bs = parse_ntfs_boot_sector(boot_sector(512, 0x80, 1u << 20));
  ASSERT_TRUE(bs) << bs.error().message();
  EXPECT_EQ(bs->cluster_size, 65536u);
}

// The byte is signed: a positive value counts clusters of the given size, a negative one is a
// power of two. 0xF0 is -16, giving 65536 bytes, which is accepted; 0xEF is -17, and twice that
// size is refused.
TEST(NtfsBootSector, RecordSizes) {
  EXPECT_EQ(decode_record_size(0xF6, 4096), 1024u);
  EXPECT_EQ(decode_record_size(0x01, 4096), 4096u);
  EXPECT_EQ(decode_record_size(0x02, 512), 1024u);
  EXPECT_EQ(decode_record_size(0xF0, 4096), 65536u);
  EXPECT_EQ(decode_record_size(0xEF, 4096), std::nullopt);  // 128 KiB
  EXPECT_EQ(decode_record_size(0x00, 4096), std::nullopt);
  // Unlike sectors per cluster, 0x80 has no reading as a count of 128 here.
  EXPECT_EQ(decode_record_size(0x80, 4096), std::nullopt);
  EXPECT_EQ(decode_record_size(0x03, 512), std::nullopt);   // 1536 is no power of two
  EXPECT_EQ(decode_record_size(0xF8, 4096), std::nullopt);  // 256 bytes
}

// Messages carry the number passed in, not the one in the header, so cases that fail on the
// signature can leave it at 0.
std::string record_error(Bytes b, std::uint64_t number = 0, std::uint64_t stride = 512) {
  auto r = parse_file_record(number, std::move(b), stride);
  return r ? std::string("ok") : r.error().message();
}

TEST(NtfsFileRecord, ParsesHeaderAndRestoresSectorTails) {
  Bytes value(600, 0xAB);  // spans the first sector's tail
  // The value starts at 56 + 24 = 80 and runs to 680, so bytes 510 and 511 belong to it and must
  // come back as 0xAB after the fix-up.
  Bytes b = RecordBuilder(42).sequence(3).links(2).flags(3).resident(0x80, value).build();
  ASSERT_EQ(b[510], 0x07);  // the tail holds the update sequence number on disk
  auto r = parse_file_record(42, b, 512);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->sequence, 3);
  EXPECT_EQ(r->link_count, 2);
  EXPECT_TRUE(r->in_use());
  EXPECT_TRUE(r->is_directory());
  EXPECT_TRUE(r->is_base_record());
  EXPECT_EQ(r->header_record_number, 42u);
  EXPECT_EQ(r->bytes[510], 0xAB);
  EXPECT_EQ(r->bytes[511], 0xAB);
  // An all-zero base reference is what marks a base record.
  EXPECT_EQ(r->base_reference.to_string(), "0-0");
}

TEST(NtfsFileRecord, Refusals) {
  // Built as record 7. The cases that get past the signature pass 7 too, so that the position
  // check at the end isn't what fails.
  const Bytes good = RecordBuilder(7).build();
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  EXPECT_EQ(record_error(Bytes{'F', 'I', 'L'}),
            "invalid FILE record 0: record shorter than a header");
  // An all-zero record has its own message and isn't reported as a bad signature.
  EXPECT_EQ(record_error(Bytes(1024, 0)), "invalid FILE record 0: record is empty");
  EXPECT_EQ(record_error(with([](Bytes& b) {
              b[0] = 'B';
              b[1] = 'A';
              b[2] = 'A';
              b[3] = 'D';
            })),
            "invalid FILE record 0: record is marked BAAD by chkdsk");
  EXPECT_EQ(record_error(with([](Bytes& b) { b[0] = 0; })),
            "invalid FILE record 0: bad signature [00, 49, 4c, 45]");
  EXPECT_EQ(record_error(with([](Bytes& b) {
              b[0] = 'I';
              b[1] = 'N';
              b[2] = 'D';
              b[3] = 'X';
            })),
            "invalid FILE record 0: bad signature [49, 4e, 44, 58]");
  // Six bytes get past the signature and then run out in the header, while the three bytes of the
  // first case can't even hold a signature.
  EXPECT_EQ(record_error(Bytes{'F', 'I', 'L', 'E', 0, 0}), "invalid FILE record 0: truncated");
  // Two sectors need a count of 3, as the update sequence number takes the first entry.
  EXPECT_EQ(record_error(with([](Bytes& b) { put16(b, 6, 2); }), 7),
            "invalid FILE record 7: update sequence count 2 does not match 2 sectors");
  EXPECT_EQ(record_error(good, 7, 1000),
            "invalid FILE record 7: record length is not a multiple of the sector size");
  // Three entries at 0x28 would run over the record number at 0x2C in the header.
  EXPECT_EQ(record_error(with([](Bytes& b) { put16(b, 4, 0x28); }), 7),
            "invalid FILE record 7: update sequence array lies outside the first sector");
  // Byte 1022 is the tail of the second sector, which should hold the update sequence number 7.
  EXPECT_EQ(record_error(with([](Bytes& b) { b[1022] = 0x99; }), 7),
            "fixup mismatch in record 7 at sector 1");
  EXPECT_EQ(record_error(with([](Bytes& b) { put32(b, 0x18, 2000); }), 7),
            "invalid FILE record 7: used size 2000 is inconsistent with record size 1024");
  // Attributes at 0x32 would start inside the array, which fills 0x30 to 0x35 in a two-sector
  // record.
  EXPECT_EQ(record_error(with([](Bytes& b) {
                           put16(b, 0x14, 0x32);
                           put32(b, 0x18, 0x32);
                         }),
                         7),
            "invalid FILE record 7: first attribute overlaps the update sequence array");
  EXPECT_EQ(record_error(good, 8),
            "invalid FILE record 8: header record number 7 does not match position 8");
}

// The fix-up works sector by sector and leaves the buffer partly restored when it fails: sectors 0
// and 1 are back, sector 2 stops it.
TEST(NtfsFileRecord, FixupRestoresSectorsBeforeAMismatch) {
  Bytes b = RecordBuilder(1, 2048).build();
  // The entry at 0x32 holds the real tail of sector 0, the first entry being the update sequence
  // number. It is 0 here while the tail on disk is 7, so the final comparison does show a restore.
  const std::uint16_t saved = kld::base::fixed<2>(b, 0x32).value().le16<0>();
  b[1534] = 0;  // sector 2's tail
  auto r = apply_fixup(b, 0x30, 5, 512, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NtfsError::fixup_mismatch(1, 2));
  EXPECT_EQ(kld::base::fixed<2>(b, 510).value().le16<0>(), saved);
}

// The outer optional is empty when iteration has ended; the inner result holds a header or an
// error. A record that doesn't parse at all comes back as an inner error too.
std::optional<NtfsResult<AttributeHeader>> first_attribute(const Bytes& record) {
  static FileRecord keep;
  auto r = parse_file_record(0, record, 512);
  if (!r) return NtfsResult<AttributeHeader>(std::unexpected(r.error()));
  // The static keeps the record alive after the return, for results that refer into it. The next
  // call replaces it, so finish with one result before asking for another.
  keep = std::move(*r);
  AttributeIter it(keep);
  return it.next_attribute();
}

TEST(NtfsAttributes, HeaderForms) {
  auto a = first_attribute(RecordBuilder().resident(0x80, {}, u"s\xE9").build());
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->type, AttributeType::Data);
  EXPECT_EQ((*a)->name, "s\xC3\xA9");
  ASSERT_NE((*a)->resident(), nullptr);
  EXPECT_EQ((*a)->resident()->value.size(), 0u);

  // A stream without clusters stores a last VCN of -1, all ones, and a runlist of just the
  // terminator. The parser has to accept that and keep the value unchanged.
  NonResidentSpec empty{{0}, 0, 0xFFFFFFFFFFFFFFFFull, 0, 0, 0, std::nullopt, 0};
  a = first_attribute(RecordBuilder().nonresident(0x80, empty).build());
  ASSERT_TRUE(a && *a) << (*a).error().message();
  EXPECT_EQ((*a)->nonresident()->last_vcn, 0xFFFFFFFFFFFFFFFFull);

  // One run of 0x10 = 16 clusters, exactly one compression unit of 2^4 clusters, with 16 * 4096 =
  // 65536 bytes allocated for 60000 of data.
  NonResidentSpec comp{{0x11, 0x10, 0x05, 0}, 0, 15, 65536, 60000, 60000, 8192, 4};
  a = first_attribute(RecordBuilder().nonresident(0x80, comp, u"", 0x0001).build());
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->nonresident()->compressed_size, 8192u);
  EXPECT_EQ((*a)->nonresident()->compression_unit, 4);
  // Four bytes were given; the other four are the padding up to the attribute's aligned end.
  EXPECT_EQ((*a)->nonresident()->runlist.size(), 8u);
  // Type codes are matched exactly: 0x88 lies between two known codes and isn't rounded to either.
  EXPECT_EQ(attribute_type_of(0xF0), AttributeType::Unknown);
  EXPECT_EQ(attribute_type_of(0x100), AttributeType::LoggedUtilityStream);
  EXPECT_EQ(attribute_type_of(0x88), AttributeType::Unknown);
}

TEST(NtfsAttributes, HeaderRefusals) {
  // Reports just the inner error, so "ok" also stands for an iteration that ended with no
  // attribute.
  auto error_of = [](Bytes attr) {
    auto a = first_attribute(RecordBuilder().raw(std::move(attr)).build());
    return a && !*a ? (*a).error().message() : std::string("ok");
  };
  const std::string at = "invalid attribute at offset 56 in record 0: ";
  // The baseline is a 24-byte header with room for 8 value bytes. The cases below reuse and change
  // it in order, so moving one changes what the later ones test.
  Bytes res(32, 0);
  put32(res, 0, 0x80);
  put32(res, 4, 32);
  put16(res, 0x14, 24);
  EXPECT_EQ(error_of(res), "ok");
  // Offset 16 would put the value inside the 24-byte header.
  put16(res, 0x14, 16);
  EXPECT_EQ(error_of(res), at + "resident value lies outside the attribute");
  put16(res, 0x14, 24);
  // 24 + 9 = 33 passes the 32-byte attribute by one.
  put32(res, 0x10, 9);
  EXPECT_EQ(error_of(res), at + "resident value lies outside the attribute");
  // Still carries the bad value length from above, so the message also shows that the attribute
  // length is checked before the value.
  Bytes odd = res;
  put32(odd, 4, 20);
  EXPECT_EQ(error_of(odd), at + "length 20 is invalid");
  // Clears the value length so that the name is the one fault left: 24 + 2 * 5 = 34 is past 32.
  Bytes named = res;
  put32(named, 0x10, 0);
  named[9] = 5;
  put16(named, 0x0A, 24);
  EXPECT_EQ(error_of(named), at + "name extends beyond the attribute");
  Bytes nonres(64, 0);
  put32(nonres, 0, 0x80);
  put32(nonres, 4, 64);
  nonres[8] = 1;
  put16(nonres, 0x20, 72);
  EXPECT_EQ(error_of(nonres), at + "runlist offset is outside the attribute");
  // An offset equal to the attribute's end passes the offset check, so the VCN check is reached:
  // start 5, last 0.
  put16(nonres, 0x20, 64);
  put64(nonres, 0x10, 5);
  put64(nonres, 0x28, 4096);
  EXPECT_EQ(error_of(nonres), at + "last VCN precedes starting VCN");
  // Marked non-resident, the 32 bytes are shorter than the 0x40 bytes such a header needs.
  Bytes short_nonres = res;
  short_nonres[8] = 1;
  EXPECT_EQ(error_of(short_nonres), at + "non-resident attribute shorter than its header");
  Bytes big = res;
  put32(big, 4, 4096);
  EXPECT_EQ(error_of(big), at + "attribute extends beyond the record");
}

// Where a short span stops the header: each field is asked for only once the
// bytes up to it are known to be there.
TEST(NtfsAttributes, HeaderTruncationPoints) {
  // Eight bytes ahead of the attribute make its offset nonzero, so a mix-up of offset and size
  // would show.
  Bytes b(40, 0);
  put32(b, 8, 0x80);
  put32(b, 12, 32);  // a resident attribute at offset 8 that ends at 40
  put16(b, 8 + 0x14, 24);
  struct Case {
    std::size_t size;
    std::uint64_t offset;
    std::string want;
  };
  // The type fills bytes 8 to 11 and the length 12 to 15, so sizes 11 and 15 each miss the last
  // byte of a field. The huge offset would wrap if 4 were added to it, so the bounds check must
  // not rely on that sum.
  const Case cases[] = {
      {40, 8, ""},
      {39, 8, "attribute extends beyond the record"},
      {15, 8, "truncated before length"},
      {11, 8, "truncated before type"},
      {40, 41, "truncated before type"},
      {40, UINT64_MAX - 2, "truncated before type"},
  };
  for (const Case& c : cases) {
    auto r = parse_attribute_header(3, std::span(b).first(c.size), c.offset, 1024);
    const std::string got = r ? std::string() : r.error().message();
    const std::string want =
        c.want.empty()
            ? c.want
            : "invalid attribute at offset " + std::to_string(c.offset) + " in record 3: " + c.want;
    EXPECT_EQ(got, want) << c.size << " " << c.offset;
  }
  // The end marker needs its type alone.
  put32(b, 8, ATTR_END);
  auto end = parse_attribute_header(3, std::span(b).first(12), 8, 1024);
  ASSERT_TRUE(end);
  // Success without a header is how the end marker differs from an error.
  EXPECT_FALSE(*end);
}

// The first attribute takes 24 + 72 = 96 bytes and ends at 56 + 96 = 152. The second takes 24 +
// 848 = 872 and ends at 1024, the size of the record.
TEST(NtfsAttributes, IterationEndsWithOneErrorWithoutEndMarker) {
  // The attributes fill the record to its last byte: no room for the marker.
  Bytes b = RecordBuilder()
                .resident(0x10, standard_information_value())
                .resident(0x80, Bytes(1024 - 152 - 24, 1))
                .no_end_marker()
                .build();
  auto r = parse_file_record(0, b, 512);
  ASSERT_TRUE(r);
  AttributeIter it(*r);
  auto first = it.next_attribute();
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(it.next_attribute());
  auto second = it.next_attribute();
  ASSERT_TRUE(second && !*second);
  EXPECT_EQ(second->error().message(),
            "invalid attribute at offset 1024 in record 0: end marker missing");
  // After reporting the error once the iterator is finished, so a loop that carries on past errors
  // still ends.
  EXPECT_FALSE(it.next_attribute());
}

TEST(NtfsAttributes, StandardInformationAndFileName) {
  auto si = parse_standard_information(1, 56, standard_information_value(0x20));
  ASSERT_TRUE(si);
  EXPECT_EQ(si->file_attributes, 0x20u);
  EXPECT_TRUE(si->update_sequence_number.has_value());
  // The 48-byte form is valid; fields beyond it are optional and stay empty instead of reading as
  // zero.
  si = parse_standard_information(1, 56, Bytes(48, 0));
  ASSERT_TRUE(si);
  EXPECT_FALSE(si->owner_id.has_value());
  // The file attributes at 0x20 end at byte 35, so 36 bytes are the least that can be parsed.
  EXPECT_EQ(parse_standard_information(1, 56, Bytes(35, 0)).error().message(),
            "invalid attribute at offset 56 in record 1: $STANDARD_INFORMATION truncated");

  // A lone surrogate in a file name doesn't fail the parse. It becomes U+FFFD, the bytes EF BF BD,
  // and invalid_utf16 records that the name isn't exact.
  auto fn = parse_file_name_attribute(1, 56, file_name_value(5, 5, u"a\xD800z", 3));
  ASSERT_TRUE(fn);
  EXPECT_EQ(fn->name, "a\xEF\xBF\xBDz");
  EXPECT_TRUE(fn->invalid_utf16);
  EXPECT_EQ(fn->name_space(), FileNameNamespace::Win32AndDos);
  EXPECT_EQ(fn->parent, (FileReference{5, 5}));
  // An unlisted name space is kept and reported as Unknown, not refused.
  Bytes v = file_name_value(5, 5, u"x", 7);
  auto a = parse_file_name_attribute(1, 56, v);
  put64(v, 0x20, 99);
  auto b = parse_file_name_attribute(1, 56, v);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->name_space(), FileNameNamespace::Unknown);
  EXPECT_NE(*a, *b);  // differ only in the access time
  // Leaves the 66 fixed bytes, whose length byte still promises one character.
  v.resize(66);
  EXPECT_EQ(
      parse_file_name_attribute(1, 56, v).error().message(),
      "invalid attribute at offset 56 in record 1: $FILE_NAME name length exceeds the attribute");
  EXPECT_EQ(parse_file_name_attribute(1, 56, Bytes(65, 0)).error().message(),
            "invalid attribute at offset 56 in record 1: $FILE_NAME truncated");
}

TEST(NtfsAttributeList, EntriesTerminatorsAndRefusals) {
  // Both entries are 32 bytes long, so the second starts at offset 32 and the list ends at 64; the
  // errors below name these offsets.
  Bytes list = list_entry(0x10, 0, 9, 1, 0);
  Bytes second = list_entry(0x80, 16, 12, 2, 3, u"ads");
  list.insert(list.end(), second.begin(), second.end());
  auto entries = parse_attribute_list(9, list);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1].name, "ads");
  EXPECT_EQ((*entries)[1].reference, (FileReference{12, 2}));
  EXPECT_EQ((*entries)[1].starting_vcn, 16u);

  // 25 zero bytes are too few for the 26-byte entry header and count as padding. The 40 zeros of
  // the next case have room for an entry, and its zero type ends the list.
  Bytes padded = list;
  padded.resize(padded.size() + 25, 0);
  EXPECT_TRUE(parse_attribute_list(9, padded));
  Bytes terminated = list;
  terminated.resize(terminated.size() + 40, 0);
  EXPECT_TRUE(parse_attribute_list(9, terminated));
  // Everything after the terminator has to be zero; the error names where the terminator starts,
  // not the stray byte.
  terminated.back() = 1;
  EXPECT_EQ(parse_attribute_list(9, terminated).error().message(),
            "invalid attribute at offset 64 in record 9: $ATTRIBUTE_LIST: nonzero data after list "
            "terminator");
  Bytes bad_len = list;
  // 30 would hold the header but isn't a multiple of 8.
  put16(bad_len, 4, 30);
  EXPECT_EQ(parse_attribute_list(9, bad_len).error().message(),
            "invalid attribute at offset 0 in record 9: $ATTRIBUTE_LIST: entry length 30 invalid");
  Bytes beyond = list;
  // The entry at 32 would end at 96, past the list's 64 bytes.
  put16(beyond, 32 + 4, 64);
  EXPECT_EQ(
      parse_attribute_list(9, beyond).error().message(),
      "invalid attribute at offset 32 in record 9: $ATTRIBUTE_LIST: entry extends beyond the list");
  Bytes cut = list;
  // The tail is again too short for an entry, but with a nonzero byte it is a cut-off entry and no
  // longer padding.
  cut.resize(cut.size() + 10, 0);
  cut.back() = 1;
  EXPECT_EQ(parse_attribute_list(9, cut).error().message(),
            "invalid attribute at offset 64 in record 9: $ATTRIBUTE_LIST: truncated entry");
  Bytes bad_name = list;
  // Names start at 26; from 27 the 6 name bytes would end at 33, outside the 32-byte entry.
  bad_name[32 + 7] = 27;
  EXPECT_EQ(parse_attribute_list(9, bad_name).error().message(),
            "invalid attribute at offset 32 in record 9: $ATTRIBUTE_LIST: invalid attribute list "
            "name offset");
  // Stricter than $FILE_NAME: a lone surrogate in a list name is an error and isn't replaced.
  Bytes surrogate = list_entry(0x80, 0, 9, 1, 0, u"\xDC00");
  EXPECT_EQ(
      parse_attribute_list(9, surrogate).error().message(),
      "invalid attribute at offset 0 in record 9: $ATTRIBUTE_LIST: invalid attribute list UTF-16");
}

TEST(NtfsRunlist, DecodesRuns) {
  auto runs = decode_runlist(Bytes{0}, 0, 100);
  ASSERT_TRUE(runs);
  EXPECT_TRUE(runs->empty());
  // The second delta 0xFE is -2, so that run lands at LCN 10 - 2 = 8. Its VCN, 5, follows from the
  // length of the first run.
  runs = decode_runlist(Bytes{0x11, 0x05, 0x0A, 0x11, 0x03, 0xFE, 0x00}, 0, 100);
  ASSERT_TRUE(runs);
  EXPECT_EQ(*runs,
            (std::vector<DataRun>{DataRun::allocated(0, 10, 5), DataRun::allocated(5, 8, 3)}));
  // A hole advances the VCN but not the LCN base: the third run starts at VCN 4 + 6 = 10 and LCN
  // 20 + 2 = 22.
  runs = decode_runlist(Bytes{0x11, 0x04, 0x14, 0x01, 0x06, 0x11, 0x02, 0x02, 0x00}, 0, 100);
  ASSERT_TRUE(runs);
  EXPECT_EQ(*runs, (std::vector<DataRun>{DataRun::allocated(0, 20, 4), DataRun::hole(4, 6),
                                         DataRun::allocated(10, 22, 2)}));
  // 95 + 5 = 100 is allowed because the end is exclusive. The VCNs start from the 7 passed in, as
  // for an attribute that continues a stream.
  runs = decode_runlist(Bytes{0x11, 0x05, 0x5F, 0x00}, 7, 100);  // ends exactly at the bound
  ASSERT_TRUE(runs);
  EXPECT_EQ(runs->front(), DataRun::allocated(7, 95, 5));
}

TEST(NtfsRunlist, Refusals) {
  // A field is at most 8 bytes wide, and the length needs at least one: 0x09 and 0x91 break the
  // first rule, 0x10 the second. An underflow needs just a delta of -1 in the first run, since the
  // base starts at 0.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{}, "truncated: missing terminator"},
      {{0x11, 0x01, 0x01}, "truncated: missing terminator"},
      {{0x09, 0x01, 0x00}, "invalid field widths in header byte 0x09 at 0"},
      {{0x11, 0x01, 0x01, 0x10, 0x00}, "invalid field widths in header byte 0x10 at 3"},
      {{0x91, 0x01}, "invalid field widths in header byte 0x91 at 0"},
      {{0x12, 0x01}, "truncated run length"},
      {{0x11, 0x00, 0x01, 0x00}, "zero-length run at 0"},
      {{0x21, 0x01, 0x01}, "truncated run offset"},
      {{0x11, 0x01, 0xFF, 0x00}, "LCN underflow at 0"},
      {{0x11, 0x06, 0x5F, 0x00},
       "run at LCN 95 with 6 clusters extends beyond the volume (100 clusters)"},
      {{0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x81,
        0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00},
       "LCN overflow"},
  };
  for (const auto& [bytes, text] : cases) {
    // Just the 21-byte LCN overflow case gets an unlimited volume; with 100 clusters its first run
    // would already be refused as outside. Its second run starts at 2^64 - 2 and has 2 clusters,
    // so its end doesn't fit in 64 bits.
    auto runs = decode_runlist(bytes, 0, bytes.size() > 12 ? UINT64_MAX : 100);
    ASSERT_FALSE(runs) << text;
    EXPECT_EQ(runs.error().message(), "invalid runlist: " + text);
  }
  // The run is sparse, so no volume bound applies, and UINT64_MAX - 1 plus 2 clusters wraps the
  // VCN.
  EXPECT_EQ(decode_runlist(Bytes{0x01, 0x02, 0x00}, UINT64_MAX - 1, 100).error().message(),
            "invalid runlist: VCN overflow");
}

// The result is the number of runs that start at or before the VCN, so the run to look at is one
// below it: VCN 15 gives 2, and runs[1] covers 10 to 19. A result of 0 means no run starts early
// enough, and must be checked before subtracting.
TEST(NtfsRunlist, IndexForVcn) {
  std::vector<DataRun> runs{DataRun::hole(0, 10), DataRun::hole(10, 10), DataRun::hole(20, 5)};
  EXPECT_EQ(run_index_for_vcn(runs, 15), 2u);
  EXPECT_EQ(run_index_for_vcn(runs, 0), 1u);
  std::vector<DataRun> later{DataRun::hole(5, 3)};
  EXPECT_EQ(run_index_for_vcn(later, 3), 0u);
}

// The two forms of one error differ in wording, so both are pinned: a missing record is "does not
// exist" in message() but "not found: MFT record 7" as an FsError.
TEST(NtfsTexts, ErrorsAndTheirFileSystemForm) {
  EXPECT_EQ(NtfsError::invalid_attribute(3, 56, "x").message(),
            "invalid attribute at offset 56 in record 3: x");
  EXPECT_EQ(NtfsError::no_extent_for_vcn(9).message(),
            "no extent covers VCN 9; the runlist is incomplete");
  EXPECT_EQ(NtfsError::unsupported("y").message(), "unsupported NTFS feature: y");
  struct Case {
    NtfsError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {NtfsError::mft_record_missing(7), "not found: MFT record 7"},
      {NtfsError::invalid_boot_sector("r"), "malformed NTFS boot sector: r"},
      {NtfsError::invalid_file_record(4, "r"), "malformed NTFS FILE record: record 4: r"},
      {NtfsError::fixup_mismatch(4, 1),
       "malformed NTFS FILE record: record 4: fixup mismatch at sector 1"},
      {NtfsError::invalid_attribute(4, 88, "r"), "malformed NTFS attribute: record 4 offset 88: r"},
      {NtfsError::invalid_runlist("r"), "malformed NTFS runlist: r"},
      {NtfsError::no_extent_for_vcn(12), "malformed NTFS runlist: no extent covers VCN 12"},
      {NtfsError::integer_overflow(), "integer overflow in filesystem structure"},
      {NtfsError::unsupported("u"), "unsupported: u"},
      {NtfsError::not_found("n"), "not found: n"},
      {NtfsError(zephrin::block::BlockError::short_read(4, 2)),
       zephrin::block::BlockError::short_read(4, 2).message()},
  };
  for (const Case& c : cases) EXPECT_EQ(ntfs_error_to_fs_error(c.error).message(), c.text);
  // The text alone wouldn't prove the kind, and it is the kind that callers can branch on.
  EXPECT_EQ(ntfs_error_to_fs_error(NtfsError::mft_record_missing(7)).kind(),
            zephrin::fs::FsError::Kind::NotFound);
}

TEST(NtfsTexts, RecordNotes) {
  // The expected sequence is passed before the one found, the reverse of their order in the text.
  EXPECT_EQ(RecordNote::parent_reused(9, 2, 3).message(),
            "parent record 9 has been reused (sequence 3, expected 2)");
  EXPECT_EQ(RecordNote::unknown_attribute_type(0x1F0).message(),
            "unknown attribute type 0x1f0 skipped");
  // A stream with no name is passed as nullopt and printed as "unnamed stream".
  EXPECT_EQ(RecordNote::compressed_stream(std::nullopt).message(),
            "unnamed stream is NTFS-compressed (recovery unsupported)");
  EXPECT_EQ(RecordNote::runlist_incomplete("ads", 300, 400).message(),
            "stream ads runlist covers 300 of 400 clusters");
  EXPECT_EQ(RecordNote::runlist_invalid(std::nullopt, "bad").message(),
            "unnamed stream runlist invalid: bad");
}

}  // namespace
}  // namespace zephrin::ntfs
