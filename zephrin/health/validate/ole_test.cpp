/*
 * Exercises the compound file validator with files built in memory by cfb_file. Accepted files
 * cover both versions, the recognised kinds and the size limits between regular and mini sectors,
 * and they state the expected kind and length. Refused files are mostly copies of a sound one with
 * a few bytes changed, each paired with the exact message expected. Directory entries are also
 * decoded on their own, and one test stops the source partway. The messages are compared as text,
 * so rewording one in the validator means changing it here.
 */
#include "zephrin/health/validate/ole.h"

#include "zephrin/health/validate/ole_test_support.h"
#include "zephrin/health/validate/validate_test_support.h"

namespace zephrin::health::testing {
namespace {

Bytes filled(std::size_t n, std::uint8_t v = 0x41) { return Bytes(n, v); }

// Sets the fields the Word test reads, with 193 as the lowest accepted value at offset 2. Byte 11
// picks the table stream: 0x02 asks for "1Table" and 0x00 for "0Table".
Bytes word_head(bool table1) {
  Bytes h(64, 0);
  put_le16(h, 0, 0xA5EC);
  put_le16(h, 2, 193);
  h[11] = table1 ? 0x02 : 0x00;
  return h;
}
// Fills the first eight bytes, which are all that the workbook test looks at; the rest stays zero.
Bytes workbook_head() {
  Bytes h(64, 0);
  put_le16(h, 0, 0x0809);
  put_le16(h, 2, 16);
  put_le16(h, 4, 0x0600);
  put_le16(h, 6, 5);
  return h;
}

// Covers both allocation paths: 100 bytes take two mini sectors, and 5,000 bytes take ten regular
// sectors in version 3.
std::vector<CfbStream> plain() { return {{"Small", filled(100)}, {"Big", filled(5000, 0x42)}}; }

TEST(HealthOle, SoundFilesKindsAndLengths) {
  const CfbFile v3 = cfb_file(plain());
  const CfbFile v4 = cfb_file(plain(), 4);
  // The third argument adds free sectors at the end, three here, which tail_len below subtracts
  // again.
  const CfbFile tail = cfb_file(plain(), 3, 3);
  const CfbFile doc = cfb_file({{"WordDocument", word_head(true)}, {"1Table", filled(200)}});
  // The head asks for "0Table" but the file has "1Table", so the kind falls back to "ole".
  const CfbFile doc_wrong_table =
      cfb_file({{"WordDocument", word_head(false)}, {"1Table", filled(200)}});
  // Both the Word and the Excel test match, and two matches also mean "ole".
  const CfbFile both = cfb_file(
      {{"WORDDOCUMENT", word_head(true)}, {"1Table", filled(200)}, {"Workbook", workbook_head()}});
  // At 5,064 bytes this stream lies in regular sectors, while the 64-byte heads of the other files
  // are read through the mini stream.
  const CfbFile xls = cfb_file({{"Workbook", cat({workbook_head(), filled(5000)})}});
  // The fields of both streams have to be right, because a presentation is recognised from the
  // pair.
  Bytes user(64, 0), ppt(64, 0);
  put_le16(user, 2, 0x0FF6);
  put_le32(user, 4, 20);
  put_le32(user, 12, 0xF3D1C4DF);
  put_le16(ppt, 2, 1000);
  const CfbFile pres = cfb_file({{"Current User", user}, {"PowerPoint Document", ppt}});
  // Names that differ only in case live under different storages.
  const CfbFile nested =
      cfb_file({{"Dir", {}, 0, true}, {"data", filled(10)}, {"DATA", filled(10), 1}});
  // 4,096 is the first size stored in regular sectors and 4,095 the last in mini sectors. The
  // empty stream is accepted because the others have data.
  const CfbFile edges = cfb_file({{"Exact", filled(4096)}, {"Under", filled(4095)}, {"Empty", {}}});
  CfbFile upper_root = cfb_file(plain());
  const char* ROOT = "ROOT ENTRY";
  // Rewrites the ten UTF-16 units in place; the length stays the same, so the name length field
  // needs no change.
  for (int i = 0; i < 10; ++i)
    put_le16(upper_root.bytes, upper_root.dir_entry_offset(0) + 2 * i, ROOT[i]);
  const std::uint64_t tail_len = tail.bytes.size() - 3 * 512;
  expect_cases(StructuredFormat::Ole,
               {
                   {"version 3", v3.bytes, ok("ole", v3.bytes.size())},
                   {"version 4", v4.bytes, ok("ole", v4.bytes.size())},
                   {"trailing free sectors are outside", tail.bytes, ok("ole", tail_len)},
                   {"word document", doc.bytes, ok("doc", doc.bytes.size())},
                   {"table stream not the named one", doc_wrong_table.bytes,
                    ok("ole", doc_wrong_table.bytes.size())},
                   {"word and workbook", both.bytes, ok("ole", both.bytes.size())},
                   {"workbook", xls.bytes, ok("xls", xls.bytes.size())},
                   {"presentation", pres.bytes, ok("ppt", pres.bytes.size())},
                   {"storages", nested.bytes, ok("ole", nested.bytes.size())},
                   {"4,096 and 4,095 bytes", edges.bytes, ok("ole", edges.bytes.size())},
                   {"root name in capitals", upper_root.bytes, ok("ole", upper_root.bytes.size())},
               });
  auto r = run(StructuredFormat::Ole, doc.bytes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->description, "Word-like compound document");
  EXPECT_EQ(r->extension, "doc");
}

TEST(HealthOle, DifatSectorsList110FatSectors) {
  // 110 FAT sectors need one DIFAT sector; the file is about 7 MiB.
  const CfbFile big = cfb_file({{"Payload", filled(109 * 128 * 512, 0x33)}});
  // The payload alone fills all 109 * 128 entries of 109 FAT sectors, so the FAT and directory
  // sectors push the count to 110. The asserts at offsets 44 and 72 confirm that the file really
  // reaches the DIFAT.
  ASSERT_EQ(get_le32(big.bytes, 44), 110u);
  ASSERT_EQ(get_le32(big.bytes, 72), 1u);
  EXPECT_EQ(describe(run(StructuredFormat::Ole, big.bytes)), ok("ole", big.bytes.size()));
  Bytes no_difat = big.bytes;
  // Changes the count alone. One FAT sector beyond the header's 109 requires one DIFAT sector, and
  // the mismatch is found before any DIFAT sector is read.
  put_le32(no_difat, 72, 0);
  EXPECT_EQ(describe(run(StructuredFormat::Ole, no_difat)), "malformed: CFB DIFAT count");
}

TEST(HealthOle, EveryRefusal) {
  const CfbFile f = cfb_file(plain(), 3, 1);
  // The file ends in one free sector. Block 0 is the header, so the last sector number is the
  // block count minus 2: 20 blocks hold sectors 0 to 18.
  const std::uint32_t free_sector = static_cast<std::uint32_t>(f.bytes.size() / 512 - 2);
  // Works on a copy, so no case sees the changes of another.
  auto changed = [&](auto&& change, const CfbFile& base) {
    Bytes b = base.bytes;
    change(b);
    return b;
  };
  auto v3 = [&](auto&& change) { return changed(change, f); };
  auto entry = [&](std::uint32_t i) { return f.dir_entry_offset(i); };
  // Clears the whole 64-byte field first, so nothing of a longer old name remains and the
  // terminator is zero. The length includes that terminator: "SMALL" gives 12.
  auto name = [&](Bytes& b, std::uint32_t i, std::u16string_view n) {
    std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(entry(i)), 64, 0);
    for (std::size_t k = 0; k < n.size(); ++k) put_le16(b, entry(i) + 2 * k, n[k]);
    put_le16(b, entry(i) + 64, static_cast<std::uint16_t>(2 * n.size() + 2));
  };
  const CfbFile v4 = cfb_file(plain(), 4);
  // With no data in any stream, this file passes the structural checks and fails at the last step.
  const CfbFile empties = cfb_file({{"A", {}}, {"B", {}}});
  // Has no small stream, so its root size is zero and it has no mini FAT, as the unused mini FAT
  // case needs.
  const CfbFile big_only = cfb_file({{"Big", filled(5000)}}, 3, 1);
  // The first failing check decides the message, so each change must leave the earlier checks
  // satisfied. "Big" owns ten sectors: a size of 9,000 needs 18 and is a short chain, while 4,096
  // needs 8 and the chain runs too long. For "Small", bytes 10 and 11 of the name field are the
  // terminator, and 11 is an odd length. The count of 1,025 FAT sectors is one above the version 3
  // limit.
  expect_cases(
      StructuredFormat::Ole,
      {
          {"minor version", v3([](Bytes& b) { b[24] = 0x3F; }), "malformed: CFB header"},
          {"class id", v3([](Bytes& b) { b[9] = 1; }), "malformed: CFB header"},
          {"sector shift", v3([](Bytes& b) { b[30] = 12; }), "malformed: CFB header"},
          {"mini cutoff", v3([](Bytes& b) { put_le32(b, 56, 2048); }), "malformed: CFB header"},
          {"version 4 padding", changed([](Bytes& b) { b[600] = 1; }, v4),
           "malformed: CFB header padding"},
          {"version 3 with directory count", v3([](Bytes& b) { put_le32(b, 40, 1); }),
           "malformed: CFB counts"},
          {"version 4 without", changed([](Bytes& b) { put_le32(b, 40, 0); }, v4),
           "malformed: CFB counts"},
          {"no FAT sector", v3([](Bytes& b) { put_le32(b, 44, 0); }), "malformed: CFB counts"},
          {"too many FAT sectors", v3([](Bytes& b) { put_le32(b, 44, 1'025); }), "limit"},
          {"FAT sector listed as free", v3([](Bytes& b) { put_le32(b, 44, 2); }),
           "malformed: CFB duplicate FAT sector"},
          {"FAT sector listed twice", v3([&](Bytes& b) {
             // The header's sector list starts at offset 76, so 80 is its second slot. Raising the
             // count to 2 makes that slot count, and it repeats the first.
             put_le32(b, 44, 2);
             put_le32(b, 80, get_le32(b, 76));
           }),
           "malformed: CFB duplicate FAT sector"},
          {"slot after the FAT sectors", v3([](Bytes& b) { put_le32(b, 80, 7); }),
           "malformed: CFB unused DIFAT slot"},
          {"DIFAT chain not ended", v3([](Bytes& b) { put_le32(b, 68, 3); }),
           "malformed: CFB DIFAT termination"},
          {"FAT sector marker",
           v3([&](Bytes& b) { put_le32(b, f.fat_entry_offset(f.fat_sector0), 0xFFFFFFFE); }),
           "malformed: CFB allocation table marker"},
          {"directory start outside", v3([](Bytes& b) { put_le32(b, 48, 500); }),
           "malformed: CFB sector outside allocation table"},
          {"directory chain cycle",
           v3([&](Bytes& b) { put_le32(b, f.fat_entry_offset(f.first_dir), f.first_dir); }),
           "malformed: CFB sector alias or cycle"},
          {"directory starts at the FAT", v3([&](Bytes& b) { put_le32(b, 48, f.fat_sector0); }),
           "malformed: CFB sector alias or cycle"},
          {"entry type 3", v3([&](Bytes& b) { b[entry(1) + 66] = 3; }),
           "malformed: CFB directory entry"},
          {"color 2", v3([&](Bytes& b) { b[entry(1) + 67] = 2; }),
           "malformed: CFB directory entry"},
          {"odd name length", v3([&](Bytes& b) { b[entry(1) + 64] = 11; }),
           "malformed: CFB directory entry"},
          {"no terminator", v3([&](Bytes& b) { b[entry(1) + 10] = 'x'; }),
           "malformed: CFB directory entry"},
          {"unpaired surrogate", v3([&](Bytes& b) { name(b, 1, u"a\xD800"); }),
           "malformed: CFB UTF-16 name"},
          {"slash in a name", v3([&](Bytes& b) { name(b, 1, u"a/b"); }),
           "malformed: CFB directory name"},
          {"stream with a child", v3([&](Bytes& b) { put_le32(b, entry(1) + 76, 2); }),
           "malformed: CFB directory object fields"},
          {"root name with a space", v3([&](Bytes& b) { name(b, 0, u"Root Entry "); }),
           "malformed: CFB root"},
          {"root with a sibling", v3([&](Bytes& b) { put_le32(b, entry(0) + 68, 1); }),
           "malformed: CFB root"},
          {"case-only duplicate", v3([&](Bytes& b) { name(b, 2, u"SMALL"); }),
           "malformed: CFB duplicate directory name"},
          {"sibling loop", v3([&](Bytes& b) { put_le32(b, entry(2) + 72, 1); }),
           "malformed: CFB directory cycle or alias"},
          {"pointer past the entries", v3([&](Bytes& b) { put_le32(b, entry(2) + 72, 9); }),
           "malformed: CFB directory pointer"},
          {"unlinked entry", v3([&](Bytes& b) { put_le32(b, entry(1) + 72, 0xFFFFFFFF); }),
           "malformed: CFB orphan directory object"},
          {"root size not a multiple of 64",
           v3([&](Bytes& b) { put_le32(b, entry(0) + 120, 100); }),
           "malformed: CFB root mini stream size"},
          {"chain shorter than the size", v3([&](Bytes& b) { put_le32(b, entry(2) + 120, 9000); }),
           "malformed: CFB short chain"},
          {"chain longer than the size", v3([&](Bytes& b) { put_le32(b, entry(2) + 120, 4096); }),
           "malformed: CFB chain exceeds declared length"},
          {"empty stream with a start", v3([&](Bytes& b) {
             // Both fields change: size 0 demands a start of ENDOFCHAIN, and sector 0 is not that.
             put_le32(b, entry(1) + 120, 0);
             put_le32(b, entry(1) + 116, 0);
           }),
           "malformed: CFB nonempty chain for zero size"},
          {"stream above 64 MiB", v3([&](Bytes& b) { put_le32(b, entry(2) + 120, 67'108'865); }),
           "limit"},
          {"allocated sector nobody reaches",
           v3([&](Bytes& b) { put_le32(b, f.fat_entry_offset(free_sector), 0xFFFFFFFE); }),
           "malformed: CFB orphan allocated sector"},
          {"allocated mini sector nobody reaches", v3([&](Bytes& b) {
             // The small stream uses mini sectors 0 and 1; mark the third.
             put_le32(b, (get_le32(b, 60) + 1) * 512 + 2 * 4, 0xFFFFFFFE);
           }),
           "malformed: CFB orphan mini sector"},
          {"mini FAT without a mini stream",
           changed(
               [&](Bytes& b) {
                 // The trailing free sector becomes a one-sector mini FAT.
                 const std::uint32_t spare = static_cast<std::uint32_t>(b.size() / 512 - 2);
                 put_le32(b, 60, spare);
                 put_le32(b, 64, 1);
                 // Ends the chain of that sector in the first FAT sector. Left free, the chain
                 // check would fail before the comparison with the empty mini stream.
                 put_le32(b, (get_le32(b, 76) + 1) * 512 + spare * 4, 0xFFFFFFFE);
               },
               big_only),
           "malformed: CFB unused mini FAT"},
          {"only empty streams", empties.bytes, "malformed: CFB no nonempty user stream"},
          {"cut short", Bytes(f.bytes.begin(), f.bytes.begin() + 2'000),
           "eof: structure exceeds source"},
      });
}

TEST(HealthOle, DirectoryEntryDecoding) {
  // With type 0 the raw start field of zero is not used; the decoder returns its default,
  // ENDOFCHAIN.
  Bytes e(128, 0);
  EXPECT_EQ(parse_directory_entry(e, 3)->start, 0xFFFFFFFEu);  // unallocated
  const char16_t* n = u"Data";
  for (int i = 0; i < 4; ++i) put_le16(e, 2 * i, n[i]);
  // Four characters and the terminator, two bytes each.
  put_le16(e, 64, 10);
  e[66] = 2;
  put_le32(e, 68, 0xFFFFFFFF);
  put_le32(e, 72, 0xFFFFFFFF);
  // Required for a stream, which may not have a child; zero would count as a link to entry 0.
  put_le32(e, 76, 0xFFFFFFFF);
  put_le32(e, 120, 7);
  put_le32(e, 124, 1);  // ignored in version 3, the high word in version 4
  EXPECT_EQ(parse_directory_entry(e, 3)->size, 7u);
  EXPECT_EQ(parse_directory_entry(e, 4)->size, 0x1'0000'0007u);
  EXPECT_EQ(parse_directory_entry(e, 3)->name, "Data");
}

TEST(HealthOle, ShortDirectoryEntryIsTruncation) {
  // Fewer than 128 bytes is a cut entry, not an unused one.
  for (std::size_t n : {0u, 66u, 127u}) {
    SCOPED_TRACE(n);
    // At 66 bytes the entry ends just before its type byte, and at 127 it is one byte short. The
    // zero fill would read as an unused slot if the length were not checked first.
    auto r = parse_directory_entry(Bytes(n, 0), 3);
    // Stops the test here on a success, since the next line reads the error.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_unexpected_end());
  }
}

TEST(HealthOle, StopRequestEndsTheWalk) {
  const CfbFile f = cfb_file(plain());
  // The same file passes in full when the source does not stop, so the interruption comes from the
  // source and must not turn into a malformed or limit result.
  StoppingSource src(f.bytes, 3);
  EXPECT_EQ(describe(validate_structured(StructuredFormat::Ole, f.bytes.size(), FULL_BUDGET, src)),
            "interrupted");
}

}  // namespace
}  // namespace zephrin::health::testing
