/*
 * Checks how journal evidence, photo metadata and whole cache entries are written as JSON and read
 * back. The builders at the top make sample records, and expect_forms sends their text through an
 * external oracle that returns three equivalent spellings, each of which must read back as the
 * same value. Other tests cut or edit that text by position to reach exact error messages. The
 * last test joins all record writers into one document and reads it through a visitor.
 */
#include "engine/records/cached_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/records/cache_document.h"
#include "engine/records/cache_predicates.h"
#include "engine/records/records2_test_support.h"
#include "engine/records/scan_state.h"

namespace kld::engine {
namespace {

using testing::error_of;
using testing::read_all;
using testing::text_of;
using zephrin::fs::FileSystemKind;

// Every field is set, the optional generation included. The text in retained_sha256 shows that
// writer and reader pass it through without checking for hex digits.
JournalScope scope_with_generation() {
  JournalScope s;
  s.volume_serial = 0x1234;
  s.volume_size = 64 * MIB;
  s.root = FileReference{5, 5};
  s.journal = FileReference{40, 1};
  s.coverage_start = 4096;
  s.coverage_end = 65'536;
  s.retained_sha256 = "not even hex";
  s.prefix_omitted = true;
  s.generation = JournalGeneration{32 * MIB, 4 * MIB, 0x01D9AABBCCDDEEFF, 4096};
  return s;
}

JournalNameEvidence evidence(bool with_scope) {
  JournalNameEvidence e;
  if (with_scope) e.scope = scope_with_generation();
  e.reference = FileReference{100, 3};
  e.parent = FileReference{5, 5};
  e.name = "report.docx";
  e.historical_path = "/Documents/report.docx";
  e.event_usn = 8192;
  // The largest u64, which a reader going through a double or a signed integer would damage.
  e.event_filetime = 18'446'744'073'709'551'615u;
  // 2,147,484,160 in decimal, above the signed 32-bit range.
  e.reason = 0x80000200;
  e.directory = false;
  return e;
}

// An NTFS entry without photo or journal evidence. Its label and its base of 0 are also what
// entries_fit_usn_schema asks for, so tests can spoil one field at a time.
Entry ntfs_entry() {
  Entry e;
  e.candidate.filesystem = FileSystemKind::Ntfs;
  e.candidate.filesystem_object = zephrin::fs::NtfsObject{100, 3, std::nullopt};
  e.candidate.original_name = "report.docx";
  e.candidate.deleted = true;
  e.candidate.health = zephrin::fs::unassessed_health("Metadata only");
  e.label = "Volume";
  e.base = 0;
  return e;
}

// Sets only the two fields that the reader requires.
PhotoMetadata bare_photo(std::string status, std::string source) {
  PhotoMetadata p;
  p.status = std::move(status);
  p.source = std::move(source);
  return p;
}

// date_digitized, exif_modified, model and lens stay empty, so its text mixes values with nulls.
PhotoMetadata photo() {
  PhotoMetadata p;
  p.status = "found";
  p.source = "JPEG EXIF";
  p.date_source = "JPEG EXIF";
  p.date_taken = "2024-02-29T10:00:00";
  p.date_offset = "+05:30";
  p.make = "Maker";
  p.orientation = 6;
  p.width = 4000;
  p.height = 3000;
  p.iso = 200;
  p.aperture = "f/2.80";
  p.shutter = "1/250 s";
  return p;
}

// Reads each spelling of a value back and compares it with the original. The first spelling must
// equal the writer's own text, which makes the oracle a check on the writer too. The second is the
// array form, in which fields are known by position.
template <class T, class F>
void expect_forms(const T& v, F&& reader) {
  const std::string text = text_of(v);
  const auto forms = testing::run_oracle("forms", {text});
  ASSERT_EQ(forms.size(), 3u);
  EXPECT_EQ(forms[0], text);
  for (const auto& f : forms) {
    auto back = read_all(f, reader, 6);
    ASSERT_TRUE(back) << f << ": " << back.error();
    EXPECT_EQ(*back, v);
  }
}

TEST(JournalEvidence, TextsAndBothForms) {
  EXPECT_EQ(text_of(FileReference{5, 5}), "{\"record\":5,\"sequence\":5}");
  const JournalScope scope = scope_with_generation();
  EXPECT_EQ(text_of(scope),
            "{\"volume_serial\":4660,\"volume_size\":67108864,\"root\":{\"record\":5,"
            "\"sequence\":5},\"journal\":{\"record\":40,\"sequence\":1},\"coverage_start\":4096,"
            "\"coverage_end\":65536,\"retained_sha256\":\"not even hex\",\"prefix_omitted\":true,"
            "\"generation\":{\"maximum_size\":33554432,\"allocation_delta\":4194304,"
            "\"journal_id\":133325387556843263,\"lowest_valid_usn\":4096}}");
  expect_forms(scope, read_journal_scope);
  expect_forms(evidence(true), read_journal_name_evidence);
  expect_forms(evidence(false), read_journal_name_evidence);
  expect_forms(FileReference{7, 65535}, read_file_reference);

  JournalScope bare = scope;
  // An absent generation is left out of the text instead of written as null, but the reader takes
  // both the missing key and an explicit null.
  bare.generation.reset();
  const std::string t = text_of(bare);
  EXPECT_EQ(t.find("generation"), std::string::npos);
  EXPECT_EQ(read_all(t, read_journal_scope), bare);
  EXPECT_EQ(read_all(t.substr(0, t.size() - 1) + ",\"generation\":null}", read_journal_scope),
            bare);
  const auto arrays = testing::run_oracle("forms", {t});
  ASSERT_EQ(arrays.size(), 3u);
  EXPECT_EQ(read_all(arrays[1], read_journal_scope), bare);  // 8 elements
  // Cutting at the last comma drops exactly one element, because the last one is a plain boolean.
  // That leaves seven, below the minimum of eight that applies without a generation.
  const std::string seven = arrays[1].substr(0, arrays[1].rfind(',')) + "]";
  EXPECT_EQ(error_of(seven, read_journal_scope),
            "invalid length 7, expected struct JournalScope with 8 to 9 elements");

  JournalNameEvidence e = evidence(false);
  e.historical_path.reset();
  const std::string et = text_of(e);
  EXPECT_TRUE(et.starts_with("{\"scope\":null,"));
  EXPECT_NE(et.find("\"historical_path\":null"), std::string::npos);
  std::string bare_e = et;
  // Erasing the scope key takes the opening brace with it, so the brace is put back. The 23
  // characters cut next are the historical_path key with its comma and null. Both optional keys
  // are written as null, yet may be missing when read.
  bare_e.erase(0, std::string("{\"scope\":null,").size());
  bare_e = "{" + bare_e;
  bare_e.erase(bare_e.find(",\"historical_path\":null"), 23);
  EXPECT_EQ(read_all(bare_e, read_journal_name_evidence), e);
  // The array form has no names to show which field is missing, so all nine elements are required
  // even when some are null.
  const auto ea = testing::run_oracle("forms", {et}).at(1);
  EXPECT_EQ(error_of(ea.substr(0, ea.rfind(',')) + "]", read_journal_name_evidence),
            "invalid length 8, expected struct JournalNameEvidence with 9 elements");
}

TEST(JournalEvidence, ClosedAndOpenRecordsAndRanges) {
  const std::string scope = text_of(scope_with_generation());
  // JournalScope refuses an unknown key and lists the known ones, while FileReference below
  // ignores it.
  EXPECT_EQ(error_of(scope.substr(0, scope.size() - 1) + ",\"note\":1}", read_journal_scope),
            "unknown field `note`, expected one of `volume_serial`, `volume_size`, `root`, "
            "`journal`, `coverage_start`, `coverage_end`, `retained_sha256`, `prefix_omitted`, "
            "`generation`");
  EXPECT_EQ(read_all("{\"record\":5,\"sequence\":5,\"note\":1}", read_file_reference),
            (FileReference{5, 5}));
  EXPECT_EQ(read_all("[5,5]", read_file_reference), (FileReference{5, 5}));
  EXPECT_EQ(error_of("[5]", read_file_reference),
            "invalid length 1, expected struct FileReference with 2 elements");
  EXPECT_EQ(error_of("[5,5,0]", read_file_reference),
            "invalid length 3, expected struct FileReference with 2 elements");
  EXPECT_EQ(error_of("{\"record\":5,\"sequence\":65536}", read_file_reference),
            "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(error_of("{\"sequence\":1}", read_file_reference), "missing field `record`");
  std::string ev = text_of(evidence(false));
  // Replaces the 20 digits of the file time with a negative number.
  ev.replace(ev.find("18446744073709551615"), 20, "-1");
  EXPECT_EQ(error_of(ev, read_journal_name_evidence), "invalid value: integer `-1`, expected u64");
  std::string reason = text_of(evidence(false));
  // The 19 characters replaced are the key with its value; the new value is 2 to the power of 32,
  // one more than a u32 holds.
  reason.replace(reason.find("\"reason\":2147484160"), 19, "\"reason\":4294967296");
  EXPECT_EQ(error_of(reason, read_journal_name_evidence),
            "invalid value: integer `4294967296`, expected u32");
  // The lookup gives a field's position in the declared order, counted from 0, and nothing for an
  // unknown name.
  EXPECT_EQ(journal_scope_field("generation"), 8u);
  EXPECT_EQ(journal_generation_field("journal_id"), 2u);
  EXPECT_EQ(journal_name_evidence_field("directory"), 8u);
  EXPECT_FALSE(journal_name_evidence_field("note"));
}

TEST(PhotoMetadata, WrittenWithEveryKey) {
  const PhotoMetadata unsupported = bare_photo("unsupported container", "Photo metadata");
  // Unlike a journal generation, an empty photo field is written as null, so every key is present.
  EXPECT_EQ(text_of(unsupported),
            "{\"status\":\"unsupported container\",\"source\":\"Photo metadata\","
            "\"date_source\":null,\"date_taken\":null,\"date_digitized\":null,"
            "\"exif_modified\":null,\"date_offset\":null,\"make\":null,\"model\":null,"
            "\"lens\":null,\"orientation\":null,\"width\":null,\"height\":null,\"iso\":null,"
            "\"aperture\":null,\"shutter\":null}");
  expect_forms(photo(), read_photo_metadata);
  // Keys may come in any order, unknown ones are skipped with their whole value, and missing
  // optional fields stay empty.
  EXPECT_EQ(read_all("{\"source\":\"x\",\"status\":\"y\",\"note\":[1]}", read_photo_metadata),
            bare_photo("y", "x"));
  EXPECT_EQ(error_of("{\"source\":\"x\"}", read_photo_metadata), "missing field `status`");
  EXPECT_EQ(error_of("{\"status\":\"y\",\"source\":\"x\",\"iso\":-1}", read_photo_metadata),
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(error_of("[\"y\",\"x\"]", read_photo_metadata),
            "invalid length 2, expected struct PhotoMetadata with 16 elements");
  EXPECT_EQ(visit_photo_metadata_field("shutter"), 15u);
}

TEST(PhotoMetadata, ExifValueRules) {
  EXPECT_EQ(exif_date_text("2024:02:29 10:00:00"), "2024-02-29T10:00:00");
  // The explicit length of 24 (19 characters of date, a NUL and four more) keeps the NUL inside
  // the string. Text after it is ignored.
  EXPECT_EQ(exif_date_text(std::string("2024:02:29 10:00:00\0junk", 24)), "2024-02-29T10:00:00");
  EXPECT_EQ(exif_date_text("  2000:02:29 23:59:59 "), "2000-02-29T23:59:59");
  // These cover a day past the end of February, 2100, which is no leap year, year 0, month 13,
  // hour 24, minute 60, wrong separators, a one-digit month and empty text.
  for (const char* bad : {"2024:02:30 10:00:00", "2100:02:29 00:00:00", "0000:01:01 00:00:00",
                          "2024:13:01 00:00:00", "2024:01:01 24:00:00", "2024:01:01 00:60:00",
                          "2024-01-01 00:00:00", "2024:1:01 00:00:00", ""}) {
    EXPECT_EQ(exif_date_text(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(exif_offset_text("+05:30", true), "+05:30");
  // With false as the second argument even a valid offset gives nothing.
  EXPECT_EQ(exif_offset_text("+05:30", false), std::nullopt);
  EXPECT_EQ(exif_offset_text("+24:00", true), std::nullopt);
  EXPECT_EQ(exif_offset_text("-00:60", true), std::nullopt);
  EXPECT_EQ(exif_offset_text("05:30", true), std::nullopt);
  EXPECT_EQ(exif_ascii_text(std::string("Maker \0x", 8)), "Maker");
  EXPECT_EQ(exif_ascii_text("   "), std::nullopt);
  // The literal is split because a hex escape takes every hex digit that follows, and b is one. A
  // control character rejects the whole text.
  EXPECT_EQ(exif_ascii_text("a\x01"
                            "b"),
            std::nullopt);
  EXPECT_EQ(exif_ascii_text("\xff"), std::nullopt);
  EXPECT_EQ(exif_iso(0), std::nullopt);
  EXPECT_EQ(exif_iso(10'000'000), 10'000'000u);
  EXPECT_EQ(exif_orientation(9), std::nullopt);
  EXPECT_EQ(exif_orientation(8), 8u);
  // Limits are checked from one side here: 100,001 is too large for a dimension, 9 for an
  // orientation, while an ISO of 10,000,000 still passes.
  EXPECT_EQ(exif_dimension(100'001), std::nullopt);
  EXPECT_EQ(exif_aperture_text(28, 10), "f/2.80");
  EXPECT_EQ(exif_aperture_text(0, 10), std::nullopt);
  EXPECT_EQ(exif_shutter_text(1, 250), "1/250 s");
  // A fraction that reduces to one over a whole number is shown that way: 2/500 becomes 1/250. As
  // 500 is not divisible by 3, 3/500 stays as it is, and so does 10/1.
  EXPECT_EQ(exif_shutter_text(2, 500), "1/250 s");
  EXPECT_EQ(exif_shutter_text(10, 1), "10/1 s");
  EXPECT_EQ(exif_shutter_text(3, 500), "3/500 s");
  EXPECT_EQ(exif_shutter_text(1, 0), std::nullopt);
}

TEST(CachedEntry, WrittenAndReadInEveryForm) {
  Entry e = ntfs_entry();
  const std::string t = text_of(e);
  // Missing journal evidence leaves its key out, whereas a missing photo is written as null.
  EXPECT_EQ(t.find("journal_name"), std::string::npos);
  EXPECT_NE(t.find(",\"label\":\"Volume\",\"base\":0,\"directory\":false,\"photo\":null}"),
            std::string::npos);
  EXPECT_EQ(read_all(t, read_cache_entry), e);
  e.photo = photo();
  e.journal_name = evidence(true);
  e.label = "Partition 2";
  e.base = 1'048'576;
  e.directory = true;
  const std::string full = text_of(e);
  EXPECT_NE(full.find("\"journal_name\":{\"scope\":{"), std::string::npos);
  const auto forms = testing::run_oracle("forms", {full});
  ASSERT_EQ(forms.size(), 3u);
  for (const auto& f : forms) EXPECT_EQ(read_all(f, read_cache_entry, 17), e);

  // Five elements: no journal evidence; four are too few.
  const auto five = testing::run_oracle("forms", {t}).at(1);
  EXPECT_EQ(read_all(five, read_cache_entry), ntfs_entry());
  // Removes the trailing null of the photo. An array may omit only the sixth element, the journal
  // evidence.
  const std::string four = five.substr(0, five.rfind(",null]")) + "]";
  EXPECT_EQ(error_of(four, read_cache_entry),
            "invalid length 4, expected struct Entry with 5 to 6 elements");
  std::string note = t.substr(0, t.size() - 1) + ",\"note\":\"x\"}";
  EXPECT_EQ(read_all(note, read_cache_entry), ntfs_entry());
  std::string no_label = t;
  // 17 is the length of the label key with its comma and value.
  no_label.erase(no_label.find(",\"label\":\"Volume\""), 17);
  EXPECT_EQ(error_of(no_label, read_cache_entry), "missing field `label`");
}

TEST(CachedEntry, EntryBudgetIsExact) {
  Entry e = ntfs_entry();
  const std::size_t base = text_of(e).size();
  // base already counts the six letters of the old label, so adding 6 makes the text exactly
  // CACHE_ENTRY_BUDGET bytes long. The letter L needs no escaping and adds one byte each time.
  e.label = std::string(CACHE_ENTRY_BUDGET - base + 6, 'L');  // replaces "Volume"
  {
    StringOutput out;
    ASSERT_TRUE(write_cache_entry(out, e));
    EXPECT_EQ(out.text().size(), CACHE_ENTRY_BUDGET);
  }
  // One byte over the budget must fail, which shows that the limit itself is still allowed.
  e.label.push_back('L');
  StringOutput out;
  EXPECT_EQ(write_cache_entry(out, e).error().message(), "Cache exceeds size limit");
}

TEST(CachePredicates, EntriesForTheUsnSchema) {
  EXPECT_TRUE(entries_fit_usn_schema({}));
  std::vector<Entry> entries = {ntfs_entry()};
  EXPECT_TRUE(entries_fit_usn_schema(entries));
  entries[0].photo = photo();  // photo metadata does not matter
  EXPECT_TRUE(entries_fit_usn_schema(entries));
  entries[0].journal_name = evidence(true);
  EXPECT_TRUE(entries_fit_usn_schema(entries));
  // Puts a changed entry behind one that fits and expects the whole list to fail, so the check
  // cannot stop at the first entry. It works on a copy, and no change reaches the next call.
  auto fails = [&](auto&& change) {
    std::vector<Entry> v = entries;
    v.push_back(ntfs_entry());
    change(v.back());
    return !entries_fit_usn_schema(v);
  };
  EXPECT_TRUE(fails([](Entry& x) { x.candidate.filesystem = FileSystemKind::Fat32; }));
  // The label is compared with case, so a lower-case v is enough to fail.
  EXPECT_TRUE(fails([](Entry& x) { x.label = "volume"; }));
  EXPECT_TRUE(fails([](Entry& x) { x.base = 512; }));
  EXPECT_TRUE(fails([](Entry& x) { x.journal_name = evidence(false); }));
  EXPECT_TRUE(fails([](Entry& x) {
    x.journal_name = evidence(true);
    // Evidence needs a scope, and that scope needs a generation; the case before this one lacks
    // the scope itself.
    x.journal_name->scope->generation.reset();
  }));
}

TEST(CachePredicates, SampleListsCompareInOrder) {
  const std::vector<Sample> a = {{0, 512, testing::digest_of(1)},
                                 {4096, 512, testing::digest_of(2)}};
  std::vector<Sample> b = a;
  EXPECT_TRUE(sample_lists_equal(a, b));
  std::swap(b[0], b[1]);
  EXPECT_FALSE(sample_lists_equal(a, b));
  b = a;
  // Flips one bit in the last byte, which a comparison of only part of the digest would overlook.
  b[1].digest[31] ^= 1;
  EXPECT_FALSE(sample_lists_equal(a, b));
  b = a;
  b.pop_back();
  EXPECT_FALSE(sample_lists_equal(a, b));
}

// A whole document written with the record writers and read back through
// the document frame, the entries handed on one at a time.
class TestDocument final : public CacheDocumentVisitor {
 public:
  // Called with the reader placed at the value of key, and must consume that value whatever the
  // key is. Keys may arrive in any order, since each one fills its own field.
  ReadResult member(JsonReader& r, std::string_view key) override {
    if (key == "source") return read_into(r, source, read_source_record);
    if (key == "state") return read_into(r, state, deserialize_scan_state);
    if (key == "spec") return read_into(r, spec, read_source_spec);
    if (key == "entries") {
      auto n = read_cache_entries(r, 8 * MIB, [&](JsonReader& er, std::uint64_t) -> ReadResult {
        // The reference from emplace_back is used up before the next entry is added, so growth of
        // the vector does no harm.
        return read_into(er, entries.emplace_back(), read_cache_entry);
      });
      if (!n) return std::unexpected(n.error());
      return {};
    }
    // An unused value still has to be read past, or the reader would take it for the next key.
    return r.skip_value();
  }
  Source source;
  ScanState state;
  SourceSpec spec;
  std::vector<Entry> entries;
};

TEST(CachedEntry, DocumentRoundTrip) {
  Source row{"ewf-image-1", "disk.E01", "E01", "10485760", std::nullopt, "image", true};
  ScanState state = default_scan_state();
  state.session = 3;
  state.source = row;
  state.cache_state = CacheState::Saved;
  const auto e01 = testing::valid_ewf();
  SourceSpec spec = testing::image_spec(e01.path, e01.logical_fingerprint.size,
                                        e01.backing.stamp.disks, e01.logical_fingerprint);
  spec.ewf = std::make_shared<const EwfDescriptor>(e01);
  std::vector<Entry> entries;
  // The pattern mixes the optional parts: 17 entries have a photo and ten have journal evidence,
  // half of those with a scope. Entries 0, 15, 30 and 45 carry both. The bases differ, so entries
  // in the wrong order would be noticed.
  for (int i = 0; i < 50; ++i) {
    Entry e = ntfs_entry();
    e.base = static_cast<std::uint64_t>(i) * 512;
    if (i % 3 == 0) e.photo = photo();
    if (i % 5 == 0) e.journal_name = evidence(i % 2 == 0);
    entries.push_back(std::move(e));
  }
  StringOutput out;
  // The second argument is the byte count of the literal and has to change with it.
  ASSERT_TRUE(out.write("{\"format\":", 10));
  ASSERT_TRUE(write_cache_string(out, "kldscan"));
  ASSERT_TRUE(out.write(",\"source\":", 10));
  ASSERT_TRUE(write_cache_source(out, row));
  ASSERT_TRUE(out.write(",\"state\":", 9));
  ASSERT_TRUE(write_cache_scan_state(out, state));
  ASSERT_TRUE(out.write(",\"spec\":", 8));
  ASSERT_TRUE(write_cache_source_spec(out, spec));
  ASSERT_TRUE(out.write(",\"entries\":[", 12));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) {
      ASSERT_TRUE(out.write(",", 1));
    }
    ASSERT_TRUE(write_cache_entry(out, entries[i]));
  }
  ASSERT_TRUE(out.write("]}", 2));
  const std::string doc = out.text();
  // Lets Python parse the document as well, so a mistake shared by writer and reader does not go
  // unnoticed.
  EXPECT_EQ(testing::python_canonical({doc}).at(0).substr(0, 3), "ok ");

  // Feeds the text in pieces instead of as one block, so values may be cut at a piece's edge.
  testing::ChunkedSource src(doc, 4093);
  JsonReader r(src);
  TestDocument visitor;
  auto read = read_cache_document(r, visitor);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(r.finish());
  EXPECT_EQ(visitor.source, row);
  EXPECT_EQ(visitor.state, state);
  EXPECT_EQ(visitor.spec, spec);
  EXPECT_EQ(visitor.entries, entries);
}

}  // namespace
}  // namespace kld::engine
