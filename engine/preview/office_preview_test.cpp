/*
 * Builds small ZIP archives in memory, damages chosen fields, and checks what the directory guard,
 * the part selection and the whole preview make of them. Archives come from make_zip, whose
 * entries and layout carry the overrides that let the local headers, the central directory and the
 * end record disagree. Guard tests look at the directory alone, while preview tests pass the same
 * kind of bytes through build_office_preview and compare the exact text or refusal. The last test
 * takes its documents from a Python script and also reads them with libzip directly, to show where
 * the reader and the guard part ways.
 */
#include "engine/preview/office_preview.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include "engine/preview/office_test_support.h"
#include "engine/preview/office_zip_guard.h"
#include "platform/temp_dir_test_support.h"

namespace kld::engine {
namespace {

using office_test::empty_end_record;
using office_test::make_zip;
using office_test::ZipEntry;
using office_test::ZipLayout;

// The callback edits a default layout through a reference, so a case can change a single field
// inside a make_zip argument and leave the rest at their defaults.
ZipLayout layout(const std::function<void(ZipLayout&)>& set) {
  ZipLayout l;
  set(l);
  return l;
}
// Only the local header's name changes; the entry's own name stays as given, which is what makes
// the two headers disagree.
ZipEntry local_named(ZipEntry e, std::string local) {
  e.local_name = std::move(local);
  return e;
}
ZipEntry with_method(ZipEntry e, std::uint16_t method) {
  e.method = method;
  return e;
}

// The sizes matter to the offsets used below. Both names are 5 bytes and the contents are 4 and 11
// bytes, so with the 30-byte fixed local header the first entry fills bytes 0 to 39, the second 39
// to 85, and the directory starts at 85.
std::vector<ZipEntry> two_entries() { return {{"a.xml", "<a/>"}, {"b.xml", "<b>text</b>"}}; }

TEST(OfficeZipGuard, RefusesEachDamageAndPassesWellFormedLimits) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool passes;
  };
  std::vector<Case> cases;
  cases.push_back({"two well-formed entries", make_zip(two_entries()), true});
  // A ZIP end record takes at least 22 bytes, so this is the longest input that cannot hold one.
  cases.push_back({"21 bytes", std::vector<std::uint8_t>(21, 0), false});
  {
    auto big = make_zip(two_entries());
    // The count is worked out from the size before the insertion, so the result is exactly one
    // byte over the limit. Padding goes in front so that the end record stays last.
    big.insert(big.begin(), OFFICE_ZIP_MAX_BYTES + 1 - big.size(), 0);
    cases.push_back({"64 MiB and one byte", std::move(big), false});
  }
  cases.push_back({"only an end record", make_zip({}), false});
  // The comment carries the bytes of a complete end record, so a search from the end of the file
  // meets two candidates. The next case shows that a comment as such is accepted.
  cases.push_back(
      {"a second end record in the comment",
       make_zip(two_entries(), layout([](auto& l) { l.comment = "note" + empty_end_record(0); })),
       false});
  cases.push_back({"a comment without a record",
                   make_zip(two_entries(), layout([](auto& l) { l.comment = "x"; })), true});
  cases.push_back({"a gap before the end record",
                   make_zip(two_entries(), layout([](auto& l) { l.gap = "junk"; })), false});
  cases.push_back(
      {"a second disk", make_zip(two_entries(), layout([](auto& l) { l.disk = 1; })), false});
  // The directory still holds two entries; only the count in the end record says 3.
  cases.push_back({"an entry count beyond the directory",
                   make_zip(two_entries(), layout([](auto& l) { l.total_entries = 3; })), false});
  {
    auto e = two_entries();
    // In ZIP, 0xFFFFFFFF in a 32-bit size field means that the real value is in a ZIP64 extra
    // field.
    e[1].central_compressed = 0xFFFFFFFF;
    cases.push_back({"a ZIP64 compressed size", make_zip(e), false});
    // Each case starts from fresh entries; otherwise the earlier damage would remain and could be
    // the real cause of the refusal.
    e = two_entries();
    e[0].central_uncompressed = 0xFFFFFFFF;
    cases.push_back({"a ZIP64 uncompressed size", make_zip(e), false});
    e = two_entries();
    // Offset 0 is the first entry's header, so both directory entries now point at it.
    e[1].central_local_offset = 0;
    cases.push_back({"two entries sharing a local header", make_zip(e), false});
    e = two_entries();
    // The first entry's data starts at 30 + 5 = 35, so 40 bytes would run to 75, well past the
    // second local header at 39.
    e[0].central_compressed = 40;
    cases.push_back({"a data span over the next entry", make_zip(e), false});
    e = two_entries();
    e[1].central_local_offset = 30 + 5 + 4 + 30 + 5 + 11;  // the directory's offset
    cases.push_back({"a local header at the directory's offset", make_zip(e), false});
  }
  for (const auto& c : cases) {
    // The guard gives one message for every kind of damage, so the case name in the output is the
    // only clue to which check let something through.
    auto got = check_office_zip_directory(c.bytes);
    EXPECT_EQ(got.has_value(), c.passes) << c.what;
    if (!got) {
      EXPECT_EQ(got.error(), "Unsupported or damaged Office ZIP directory") << c.what;
    }
  }
}

// Tries both sides of the bound: 10,000 entries pass and 10,001 are refused. The entries are empty
// and have distinct names, so the count is what differs between the two runs.
TEST(OfficeZipGuard, EntryCountBoundAndDirectoryOffset) {
  for (const std::size_t n : {std::size_t{10'000}, std::size_t{10'001}}) {
    std::vector<ZipEntry> entries;
    for (std::size_t i = 0; i < n; ++i) entries.push_back({"p" + std::to_string(i), ""});
    const auto bytes = make_zip(entries);
    auto got = check_office_zip_directory(bytes);
    EXPECT_EQ(got.has_value(), n == 10'000) << n;
    if (got) {
      EXPECT_EQ(got->entry_count, n);
      EXPECT_EQ(got->entries.size(), n);
    }
  }
  auto got = check_office_zip_directory(make_zip(two_entries()));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->directory_offset, 30 + 5 + 4 + 30 + 5 + 11);
}

// Spans are begin and end pairs with the end excluded: {0, 10} and {10, 20} share no byte, while
// {0, 10} and {9, 20} share byte 9. The empty span {20, 20} and an empty list count as no overlap.
TEST(OfficeZipGuard, SpansThatTouchDoNotOverlap) {
  const std::vector<ByteSpan> touching{{0, 10}, {10, 20}, {20, 20}};
  const std::vector<ByteSpan> crossing{{0, 10}, {9, 20}};
  EXPECT_FALSE(spans_overlap(touching));
  EXPECT_TRUE(spans_overlap(crossing));
  EXPECT_FALSE(spans_overlap({}));
}

TEST(OfficePreview, PartSelectionByExtension) {
  // The second member serves as an identity, so the expected lists below also fix the order. Index
  // 4 ends in .xml but lies under _rels and must be dropped, which a test on prefix and suffix
  // alone would miss. Index 7 has no sheet number and is still kept.
  const std::vector<OfficePart> parts{{"word/document.xml", 0},
                                      {"word/styles.xml", 1},
                                      {"ppt/slides/slide1.xml", 2},
                                      {"ppt/slides/_rels/slide1.xml.rels", 3},
                                      {"ppt/slides/_rels/slide1.xml", 4},
                                      {"xl/sharedStrings.xml", 5},
                                      {"xl/worksheets/sheet1.xml", 6},
                                      {"xl/worksheets/sheet.xml", 7},
                                      {"xl/worksheets/_rels/sheet1.xml.rels", 8}};
  struct Case {
    const char* ext;
    std::vector<std::uint64_t> kept;
  };
  // "do" gets the Excel parts, so the start of a Word extension is not enough to choose the Word
  // rule.
  const Case cases[] = {{"docx", {0}},       {"docm", {0}},       {"pptx", {2}},    {"pptm", {2}},
                        {"xlsx", {5, 6, 7}}, {"xlsm", {5, 6, 7}}, {"do", {5, 6, 7}}};
  for (const auto& c : cases) {
    std::vector<std::uint64_t> kept;
    for (const auto& p : select_office_text_parts(parts, c.ext)) kept.push_back(p.second);
    EXPECT_EQ(kept, c.kept) << c.ext;
  }
  const std::vector<OfficePart> dup{{"a", 0}, {"a", 1}, {"b", 2}};
  // The check compares neighbours only, so the two "a" entries go unnoticed here. Callers must
  // sort by name first.
  const std::vector<OfficePart> apart{{"a", 0}, {"b", 1}, {"a", 2}};
  EXPECT_TRUE(has_adjacent_duplicate_names(dup));
  EXPECT_FALSE(has_adjacent_duplicate_names(apart));
}

// Puts the cells in a single row. In the expected text each cell ends with a tab and the row with
// a newline, so one cell holding 0 gives "0\t\n".
std::string sheet(std::string_view cells) {
  return "<worksheet xmlns=\"x\"><sheetData><row>" + std::string(cells) +
         "</row></sheetData></worksheet>";
}
// Index 0 is "alpha". Index 1 is "beta", joined from two runs inside one si element, so counting t
// elements instead of si elements would shift the indexes.
const std::string SHARED =
    "<sst xmlns=\"x\"><si><t>alpha</t></si><si><r><t>be</t></r><r><t>ta</t></r></si></sst>";

std::string doc(std::string_view body) {
  return "<?xml version=\"1.0\"?><w:document xmlns:w=\"w\"><w:body>" + std::string(body) +
         "</w:body></w:document>";
}

TEST(OfficePreview, GoldenTextAndRefusals) {
  struct Case {
    const char* what;
    const char* ext;
    std::vector<ZipEntry> entries;
    std::string text;  // the data, or the error when `error` is set
    bool error = false;
    bool truncated = false;
  };
  const std::string D = "--- word/document.xml ---\n";
  // In the shared string case, 1 and 0 become "beta" and "alpha", and +0 is read as index 0. The 7
  // is beyond the two strings and x1 is no number, so both stay raw, as does the 1 in a cell
  // without t="s". Sheets follow name order, where '1' sorts before '2', hence sheet10 first.
  // Repeated names are refused by the header check, with its message rather than OFFICE_AMBIGUOUS.
  const Case cases[] = {
      {"paragraphs",
       "docx",
       {{"word/document.xml", doc("<w:p><w:r><w:t>Hello</w:t></w:r></w:p><w:p><w:r><w:t xml:space="
                                  "\"preserve\"> world</w:t></w:r></w:p>")}},
       D + "Hello\n world\n"},
      {"entity and numeric references",
       "docx",
       {{"word/document.xml",
         doc("<w:p><w:t>A &amp; B &#38; C &#x26; &lt;&gt;&quot;&apos;</w:t></w:p>")}},
       D + "A & B & C & <>\"'\n"},
      {"an unknown reference",
       "docx",
       {{"word/document.xml", doc("<w:p><w:t>&nbsp;</w:t></w:p>")}},
       "Unrecognized XML character reference '&nbsp;'",
       true},
      {"an empty paragraph adds nothing",
       "docx",
       {{"word/document.xml", doc("<w:p><w:t>x</w:t></w:p><w:p/><w:p></w:p>")}},
       D + "x\n\n"},
      {"CDATA is ignored",
       "docx",
       {{"word/document.xml", doc("<w:p><w:t>a<![CDATA[hidden]]>b</w:t></w:p>")}},
       D + "ab\n"},
      {"main part missing",
       "docx",
       {{"word/other.xml", doc("<w:p><w:t>x</w:t></w:p>")}},
       OFFICE_NO_PARTS,
       true},
      {"white space only",
       "docx",
       {{"word/document.xml", doc("<w:p><w:t>  </w:t></w:p>")}},
       OFFICE_NO_TEXT,
       true},
      {"a document type",
       "docx",
       {{"word/document.xml",
         "<!DOCTYPE d [<!ENTITY e \"boom\">]><w:document xmlns:w=\"w\"><w:t>&e;</w:t>"
         "</w:document>"}},
       OFFICE_DOCTYPE,
       true},
      {"invalid UTF-8",
       "docx",
       {{"word/document.xml", doc("<w:t>\xC3\x28</w:t>")}},
       "Office XML could not be decoded: invalid UTF-8",
       true},
      {"shared strings by index, raw text otherwise",
       "xlsx",
       {{"xl/sharedStrings.xml", SHARED},
        {"xl/worksheets/sheet1.xml",
         sheet("<c t=\"s\"><v>1</v></c><c t=\"s\"><v>0</v></c><c t=\"s\"><v>7</v></c>"
               "<c t=\"s\"><v>x1</v></c><c><v>1</v></c><c t=\"s\"><v>+0</v></c>")}},
       "--- xl/worksheets/sheet1.xml ---\nbeta\talpha\t7\tx1\t1\talpha\t\n"},
      {"without shared strings the indexes show",
       "xlsx",
       {{"xl/worksheets/sheet1.xml", sheet("<c t=\"s\"><v>0</v></c>")}},
       "--- xl/worksheets/sheet1.xml ---\n0\t\n"},
      {"sheet10 before sheet2",
       "xlsx",
       {{"xl/worksheets/sheet2.xml", sheet("<c><v>two</v></c>")},
        {"xl/worksheets/sheet10.xml", sheet("<c><v>ten</v></c>")}},
       "--- xl/worksheets/sheet10.xml ---\nten\t\n--- xl/worksheets/sheet2.xml ---\ntwo\t\n"},
      {"slides",
       "pptx",
       {{"ppt/slides/slide1.xml",
         "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><a:p><a:t>One</a:t></a:p></p:sld>"},
        {"ppt/slides/_rels/slide1.xml.rels", "<r><t>no</t></r>"}},
       "--- ppt/slides/slide1.xml ---\nOne\n"},
      {"duplicate names",
       "docx",
       {{"word/document.xml", doc("<w:t>a</w:t>")}, {"word/document.xml", doc("<w:t>b</w:t>")}},
       "Office ZIP headers disagree: header inconsistency detected: duplicate file names in "
       "central "
       "directory",
       true},
      {"a local name that differs",
       "docx",
       {local_named({"word/document.xml", doc("<w:t>a</w:t>")}, "word/documenX.xml")},
       "Office ZIP headers disagree: header inconsistency detected: local header of "
       "'word/document.xml' does not match central directory",
       true},
      {"an unsupported method",
       "docx",
       {with_method({"word/document.xml", doc("<w:t>a</w:t>")}, 12)},
       OFFICE_ENCODING,
       true},
      {"a syntax error",
       "docx",
       {{"word/document.xml", doc("<w:t>a</w:x>")}},
       "Office XML could not be decoded: ",
       true},
  };
  for (const auto& c : cases) {
    auto got = build_office_preview(make_zip(c.entries), c.ext, "CAVEAT");
    if (c.error) {
      ASSERT_FALSE(got) << c.what;
      // Comparing only the start lets the syntax error case give just the fixed prefix and leave
      // the parser's own wording open.
      EXPECT_TRUE(got.error().starts_with(c.text)) << c.what << ": " << got.error();
      continue;
    }
    // Must be an ASSERT: the lines below dereference the result, which is undefined when it holds
    // an error.
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(got->data, c.text) << c.what;
    EXPECT_EQ(got->kind, "text");
    EXPECT_EQ(got->note, "Extracted Office text (not full document layout). CAVEAT");
    EXPECT_FALSE(got->mime);
    EXPECT_FALSE(got->photo);
    EXPECT_EQ(got->truncated, c.truncated) << c.what;
  }
}

TEST(OfficePreview, PartSizeCapsAndOutputCut) {
  // A part at the 8 MiB cap is read; one byte more is skipped and marked.
  for (const std::uint64_t size : {OFFICE_MAX_PART_BYTES, OFFICE_MAX_PART_BYTES + 1}) {
    const std::string head = "<w:document xmlns:w=\"w\"><w:p><w:t>big</w:t></w:p>";
    const std::string tail = "</w:document>";
    // Spaces between the paragraph and the closing tag bring the part to the exact size while the
    // XML stays well formed. They lie outside w:t, so they add nothing to the text.
    std::string body = head + std::string(size - head.size() - tail.size(), ' ') + tail;
    auto got = build_office_preview(
        make_zip({{"word/document.xml", body}, {"xl/worksheets/sheet1.xml", "<x/>"}}), "docx", "");
    if (size == OFFICE_MAX_PART_BYTES) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_FALSE(got->truncated);
      EXPECT_EQ(got->note, "Extracted Office text (not full document layout). ");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), OFFICE_NO_TEXT);  // the only part was skipped
    }
  }
  // A declared size below the data: the extra byte read shows the mismatch.
  std::vector<ZipEntry> lying{{"word/document.xml", doc("<w:t>a</w:t>")}};
  // The single entry has no comment or extra field, so the central header starts 22 + 46 + 17
  // bytes before the end: end record, fixed header, name. The uncompressed size is at offset 24
  // there and at 22 in the local header. The part is 87 bytes long, so lowering the low byte makes
  // both say 86 without a borrow.
  auto bytes = make_zip(lying);
  // Lower the central and local uncompressed size by one.
  for (std::size_t at : {std::size_t{22}, bytes.size() - 22 - 46 - 17 + 24}) bytes[at] -= 1;
  // Both headers tell the same wrong size, so comparing them finds nothing; the mismatch shows
  // only when the data is read.
  auto got = build_office_preview(bytes, "docx", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), OFFICE_SIZE_MISMATCH);

  // Output past 64 KiB is cut on a character boundary: a two-byte letter
  // straddles the limit.
  const std::string header = "--- word/document.xml ---\n";
  // The header line is 26 bytes, so 65,509 letters bring the output to 65,535, one byte short of
  // the limit.
  std::string text(OFFICE_MAX_OUTPUT_BYTES - header.size() - 1, 'a');
  // The two bytes would be numbers 65,536 and 65,537 of the output. Keeping only the first would
  // leave broken UTF-8, so the whole letter is dropped and 65,535 bytes remain. The space after
  // \x96 also ends the escape, which would otherwise take in any hex digits that follow.
  text += "\xD0\x96 tail";
  auto cut = build_office_preview(
      make_zip({{"word/document.xml", doc("<w:p><w:t>" + text + "</w:t></w:p>")}}), "docx", "");
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->data.size(), OFFICE_MAX_OUTPUT_BYTES - 1);

  // Deep nesting is walked without recursion.
  std::string deep;
  // The tags add up to 2.2 million bytes, under the 8 MiB part cap, so the depth is tested and not
  // the size.
  for (int i = 0; i < 200'000; ++i) deep += "<w:r>";
  deep += "<w:t>deep</w:t>";
  for (int i = 0; i < 200'000; ++i) deep += "</w:r>";
  auto nested = build_office_preview(make_zip({{"word/document.xml", doc(deep)}}), "docx", "");
  ASSERT_TRUE(nested) << nested.error();
  // No newline follows the text because it is not inside a w:p; the paragraph is what ends a line.
  EXPECT_EQ(nested->data, header + "deep");
}

// A file that cannot be opened gives an empty vector, not an error, and the failure shows up in
// the caller's next assertion.
std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the archive reader alone reads as word/document.xml: its text, the
// error that kept it from opening the archive, or nothing.
std::string reader_text(const std::vector<std::uint8_t>& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, so `bytes` must outlive the archive handle.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* za = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (za == nullptr) {
    // A successful open hands the source over to the archive; after a failed one it still belongs
    // to the caller and must be freed here.
    if (source) zip_source_free(source);
    // The message belongs to the error object, so it is copied before zip_error_fini releases it.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
  }
  zip_error_fini(&error);
  // Reads at most the first 4,096 bytes, so a phrase the tests look for has to stand near the
  // start of the part. A missing part or a failed read gives an empty string.
  std::string out(4096, '\0');
  zip_file_t* f = zip_fopen(za, "word/document.xml", 0);
  const zip_int64_t got = f ? zip_fread(f, out.data(), out.size()) : -1;
  out.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  if (f) zip_fclose(f);
  // Closes without writing anything back and frees the source too. The part is closed first
  // because it reads through the archive.
  zip_discard(za);
  return out;
}

// Copies of a zipfile DOCX (office_decoy.py) keep the twin's end record and
// checked directory, while a ZIP64 end locator ending the comment of its
// last central entry leads the archive reader to a second directory placed
// before it: one naming another copy of the document, one naming a copy of
// the document's length and CRC-32, one naming under the document's name the
// part the checked directory calls word/documenX.xml. The guard passes each
// and the reader alone reads the second directory's text; the preview
// refuses them all, and the untouched twin previews its own text.
TEST(OfficePreview, TheReadersDirectoryMustBeTheGuards) {
  platform::testing::TempDir dir;
  const char* source = std::getenv("KLD_SOURCE_DIR");
  // Checked before use, since building a std::string from a null pointer is undefined. The test
  // needs this variable set and python3 on the path.
  ASSERT_NE(source, nullptr);
  const std::string script = std::string(source) + "/tests/fixtures/office_decoy.py";
  ASSERT_EQ(std::system(("python3 '" + script + "' '" + dir.path() + "'").c_str()), 0);

  const auto twin = file_bytes(dir / "twin.docx");
  // The control case: the script's untouched document must preview, or the refusals below could
  // come from something else in the way it writes files.
  auto shown = build_office_preview(twin, "docx", "");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_TRUE(shown->data.starts_with("--- word/document.xml ---\nChecked text ")) << shown->data;
  EXPECT_NE(reader_text(twin).find("Checked text "), std::string::npos);

  struct Case {
    const char* file;
    const char* reader_reads;
  };
  // The renamed copy yields the same "Checked text " phrase as the twin, so looking at that text
  // would not reveal the second directory; the entry's name has to be compared as well.
  for (const Case& c : {Case{"decoy.docx", "Hidden  text "}, Case{"forged.docx", "Hidden  text "},
                        Case{"renamed.docx", "Checked text "}}) {
    const auto bytes = file_bytes(dir / c.file);
    // With the guard passing and the reader opening the file, the refusal below has to come from
    // comparing the two directories.
    ASSERT_TRUE(check_office_zip_directory(bytes)) << c.file;
    EXPECT_NE(reader_text(bytes).find(c.reader_reads), std::string::npos) << c.file;
    auto got = build_office_preview(bytes, "docx", "");
    // A plain failure and continue, not an ASSERT, so the remaining files are still tried and
    // error() is not called on a result that holds a preview.
    if (got) {
      ADD_FAILURE() << c.file << " previewed " << got->data;
      continue;
    }
    EXPECT_EQ(got.error(), "Office ZIP directory identity mismatch") << c.file;
  }
}

}  // namespace
}  // namespace kld::engine
