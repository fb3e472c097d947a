/*
 * Runs validate_zip on archives built in memory, and package_kind_from_names on bare name lists.
 * The main test pairs input bytes with the outcome they must give: whole archives, damaged ones
 * whose length shows how far the object is accepted, and input that is no object. The other tests
 * cover the limit on names used for naming, the cost and cancellation of the data descriptor
 * search, and a record signature split between two read windows. Results have two layers, an outer
 * error and an inner empty value for no object, so both are tested before an outcome is read.
 */
#include "zephrin/carve/assemble/zip.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "zephrin/carve/assemble/case_table_test_support.h"
#include "zephrin/carve/assemble/formats.h"
#include "zephrin/carve/carve_test_support.h"
#include "zephrin/format/zip_test_support.h"

namespace zephrin::carve {
namespace {

using namespace zephrin::carve::testing;
using VS = ValidationStatus;

using Entry = zephrin::format::testing::ZipEntry;
using Zip = zephrin::format::testing::ZipWriter;

// First check of each object expected in the case table, whole or damaged: a damaged archive keeps
// this pass and has its failing check after it.
const ValidationCheck SIGNATURE = pass("signature", "local file header present");

// Expectation for an archive whose end record was found. The length is used twice, as the object's
// length and in the text of the last check. The status is independent of the checks: a MostlyValid
// row still lists three passes.
Expected whole(std::uint64_t length, std::string entries, VS status = VS::Valid,
               std::optional<PackageKind> kind = std::nullopt) {
  auto e = object(
      length, true, status,
      {SIGNATURE, pass("entries", std::move(entries)),
       pass("end of central directory", fmt::format("record found; archive is {} bytes", length))});
  if (kind) {
    e.outcome.type_id = kind->type_id;
    e.outcome.description = kind->description;
    e.outcome.extension = kind->extension;
  }
  return e;
}

TEST(ZipValidator, EveryEndingAndRefusal) {
  Zip stored;
  stored.add({"a.txt", "hello"}).central().end("archive comment");
  Zip streamed;
  // The sizes are not declared up front, so the end of each entry has to be found through its
  // descriptor.
  streamed.add({"a.txt", "hello", Entry::Descriptor::Signed, false})
      .add({"b.txt", "world!", Entry::Descriptor::Signed, false})
      .central()
      .end();
  Zip unsigned_dd;
  // The data holds a local header signature as a decoy. The row expects one entry, so a signature
  // alone must not be taken for the end of the data.
  unsigned_dd.add({"a.txt", "hello PK\x03\x04 inside", Entry::Descriptor::Unsigned, false})
      .central()
      .end();
  Zip declared_dd;  // sizes known up front and a descriptor behind the data
  // Both descriptor forms have to be stepped over here, yet the expected text counts none as
  // resolved, because the declared sizes already give the end of the data.
  declared_dd.add({"a.txt", "hello", Entry::Descriptor::Signed, true})
      .add({"b.txt", "data", Entry::Descriptor::Unsigned, true})
      .central()
      .end();
  Zip lost_central;
  lost_central.add({"a.txt", "hello"}).add({"b.txt", "world"});
  Zip foreign;
  // EF BE AD DE read as a little-endian 32-bit value is DEADBEEF, the signature quoted in the
  // expected message. It follows 30 bytes of fixed header, 5 of name and 5 of data, so the
  // accepted object ends at 40.
  foreign.add({"a.txt", "hello"}).raw(std::string("\xEF\xBE\xAD\xDE", 4) + "trailing");
  Zip fewer_central;
  // One central entry for two local headers: the mismatch lowers the status to MostlyValid but
  // fails no check.
  fewer_central.add({"a.txt", "hello"}).add({"b.txt", "world"}).central(1).end();
  Zip no_central;
  no_central.add({"a.txt", "hello"}).end();
  Zip lost_descriptor;
  // Plain text follows the descriptor instead of another record, and the row expects the
  // descriptor not to be located. The end of the data is then unknown, so the object ends where
  // the data starts: 30 + 5 = 35.
  lost_descriptor.add({"a.txt", "hello", Entry::Descriptor::Signed, false}).raw("no more records");
  Zip big;
  big.add({"big.bin", "zip64 data", Entry::Descriptor::None, true, true}).central().end();
  Zip cut_comment;
  cut_comment.add({"a.txt", "hello"}).central().end("full comment");
  auto cut = cut_comment.bytes();
  // Drops 4 of the comment's 12 bytes while the end record still counts 12, so the archive claims
  // to end 4 bytes past the region.
  cut.resize(cut.size() - 4);
  Zip docx;
  docx.add({"[Content_Types].xml", "<Types/>"}).add({"word/document.xml", "<w/>"}).central().end();

  // A row is a label, the input, the expected outcome and, in one case, a size limit. That limit
  // of 40 is exactly the stored archive's single entry, so its central directory lies outside.
  const std::vector<Case> cases = {
      {"stored entry with comment", stored.bytes(),
       whole(stored.size(), "1 local header(s), 1 central directory entry")},
      {"streamed, signed descriptors", streamed.bytes(),
       whole(streamed.size(),
             "2 local header(s), 2 central directory entries, 2 data descriptor(s) resolved")},
      {"streamed, descriptors without signature", unsigned_dd.bytes(),
       whole(unsigned_dd.size(),
             "1 local header(s), 1 central directory entry, 1 data descriptor(s) resolved")},
      {"declared sizes and descriptors", declared_dd.bytes(),
       whole(declared_dd.size(), "2 local header(s), 2 central directory entries")},
      {"central directory lost", lost_central.bytes(),
       object(lost_central.size(), false, VS::Damaged,
              {SIGNATURE, fail("end of central directory", "not found within the size limit")})},
      {"foreign bytes where a record belongs", foreign.bytes(),
       object(40, false, VS::Damaged,
              {SIGNATURE, fail("entries",
                               "unexpected signature DEADBEEF at 40 bytes in after 1 entry: the "
                               "archive is truncated or fragmented here")})},
      {"fewer central entries than local headers", fewer_central.bytes(),
       whole(fewer_central.size(), "2 local header(s), 1 central directory entry",
             VS::MostlyValid)},
      {"no central entries", no_central.bytes(),
       whole(no_central.size(), "1 local header(s), 0 central directory entries", VS::MostlyValid)},
      {"descriptor never found", lost_descriptor.bytes(),
       object(35, false, VS::Damaged,
              {SIGNATURE,
               fail("entries", "entry 1 uses a data descriptor that could not be located")})},
      {"zip64 sizes in the extra field", big.bytes(),
       whole(big.size(), "1 local header(s), 1 central directory entry")},
      {"comment cut by the region end", cut,
       object(cut.size(), false, VS::Damaged,
              {SIGNATURE,
               fail("region end", "the structure runs past the end of the scanned region")})},
      {"size limit before the end record", stored.bytes(),
       object(40, false, VS::Damaged,
              {SIGNATURE, fail("end of central directory", "not found within the size limit")}),
       40},
      {"word package", docx.bytes(),
       whole(docx.size(), "2 local header(s), 2 central directory entries", VS::Valid,
             PackageKind{"docx", "Word document (DOCX)", "docx"})},
      {"not a local header", text_bytes("PK\x05\x06 rest of it"), no_object()},
      {"fewer than 4 bytes", text_bytes("PK\x03"), no_object()},
  };
  for (const auto& c : cases) expect_case(validate_zip, c);
}

TEST(ZipValidator, PackageNaming) {
  struct Row {
    std::vector<std::string> names;
    std::optional<PackageKind> want;
  };
  const PackageKind docx{"docx", "Word document (DOCX)", "docx"};
  const PackageKind xlsx{"xlsx", "Excel workbook (XLSX)", "xlsx"};
  const PackageKind pptx{"pptx", "PowerPoint presentation (PPTX)", "pptx"};
  const PackageKind odf{"odf", "OpenDocument", "odt"};
  const PackageKind jar{"jar", "Java archive (JAR)", "jar"};
  // Order of names does not matter, but case does. With [Content_Types].xml present, an xl/ name
  // wins over a ppt/ one, and mimetype with content.xml still gives odf when no Office folder is
  // named. A mimetype without content.xml falls through to the manifest and gives jar.
  const std::vector<Row> rows = {
      {{"[Content_Types].xml", "_rels/.rels", "word/document.xml"}, docx},
      {{"xl/workbook.xml", "[Content_Types].xml"}, xlsx},
      {{"[Content_Types].xml", "ppt/presentation.xml", "xl/x.xml"}, xlsx},
      {{"[Content_Types].xml", "ppt/presentation.xml"}, pptx},
      {{"mimetype", "content.xml", "META-INF/manifest.xml"}, odf},
      {{"[Content_Types].xml", "mimetype", "content.xml"}, odf},
      {{"mimetype", "styles.xml", "META-INF/MANIFEST.MF"}, jar},
      {{"META-INF/MANIFEST.MF", "a/B.class"}, jar},
      {{"[content_types].xml", "word/document.xml"}, std::nullopt},
      {{"Word/document.xml", "[Content_Types].xml"}, std::nullopt},
      {{"content.xml"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& r : rows) {
    // Rows have no label, so the joined names identify the one that failed.
    SCOPED_TRACE(fmt::format("{}", fmt::join(r.names, ",")));
    EXPECT_EQ(package_kind_from_names(r.names), r.want);
  }
}

// In the first archive the telling names are entries 65 and 66, so it stays valid but gets no
// refined type. In the second they are entries 1 and 2, and the 70 names behind them do not undo
// docx.
TEST(ZipValidator, NamingSeesOnlyTheFirst64Names) {
  Zip late;
  for (int i = 0; i < 64; ++i) late.add({fmt::format("f{}.txt", i), "x"});
  late.add({"[Content_Types].xml", "x"}).add({"word/document.xml", "x"}).central().end();
  auto got = run_validator(validate_zip, late.bytes(), 0, NO_LIMIT);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->status, VS::Valid);
  EXPECT_FALSE((*got)->type_id.has_value());

  Zip early;
  early.add({"[Content_Types].xml", "x"}).add({"word/document.xml", "x"});
  for (int i = 0; i < 70; ++i) early.add({fmt::format("f{}.txt", i), "x"});
  early.central().end();
  got = run_validator(validate_zip, early.bytes(), 0, NO_LIMIT);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->type_id, "docx");
}

// A streamed entry followed by "PK"-dense foreign data: the descriptor search
// looks at borrowed windows, asks the run's cancel check once per window and
// gives up after 1,000,000 candidates; a cancel request ends it.
TEST(ZipValidator, DescriptorSearchPollsCancelPerWindow) {
  Zip z;
  z.add({"a.txt", "", Entry::Descriptor::None, false});
  auto bytes = z.bytes();
  bytes[6] = 0x08;  // bit 3: sizes follow in a descriptor
  // The entry's data is empty, so this is 30 + 5 = 35: where the search starts, and the length
  // expected once it has given up.
  const std::size_t data_at = bytes.size();
  // 3,000,000 bytes with a candidate every 2 bytes exceed the cap of 1,000,000 candidates, so the
  // search has to stop at the cap and not at the end of the source.
  for (int i = 0; i < 1'500'000; ++i) bytes.insert(bytes.end(), {'P', 'K'});
  auto source = std::make_shared<FaultySource>(bytes);

  CountingCancel polls;
  CarveRegionReader reader = new_region_reader(source, &polls);
  auto got = validate_zip(reader, 0, NO_LIMIT);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->length, data_at);
  EXPECT_EQ((*got)->checks.back().detail,
            "entry 1 uses a data descriptor that could not be located");
  // 1,000,000 candidates span 2,000,000 bytes: about 8 windows.
  EXPECT_GE(polls.polls(), 7u);
  EXPECT_LE(polls.polls(), 10u);
  // The bound of 3,145,728 bytes is just above the source's 3,000,035, so reading the same windows
  // again and again would break it.
  EXPECT_LE(reader.fetched_bytes, 3u * 1024 * 1024);
  EXPECT_LE(source->largest_read(), REGION_WINDOW);

  // A cancelled search must return the error instead of a shortened outcome, and the count of 3
  // shows that nothing polls again after the request.
  CountingCancel stop(3);
  CarveRegionReader stopped = new_region_reader(source, &stop);
  auto cancelled = validate_zip(stopped, 0, NO_LIMIT);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), "carving cancelled");
  EXPECT_EQ(stop.polls(), 3u);
}

// A candidate whose signature straddles two windows is still tested whole.
TEST(ZipValidator, DescriptorFoundAcrossAWindowBorder) {
  Zip z;
  // The central header after the 16-byte descriptor starts 3 bytes before the
  // end of the first search window (which starts at the data, 35 bytes in).
  const std::string data(REGION_WINDOW - 16 - 3, 'd');
  // The data ends at REGION_WINDOW - 19 and the descriptor at REGION_WINDOW - 3, so 3 of the 4
  // bytes of the central signature are in the first window and the last one is in the next.
  z.add({"a.txt", data, Entry::Descriptor::Signed, false}).central().end();
  auto got = run_validator(validate_zip, z.bytes(), 0, NO_LIMIT);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->length, z.size());
  EXPECT_EQ((*got)->status, VS::Valid);
}

}  // namespace
}  // namespace zephrin::carve
