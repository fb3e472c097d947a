/*
 * Checks that an entry survives writing and reading, alone and inside a whole cache document, and
 * that the entry budget and the rules of the USN schema hold at their edges. The tests build on
 * ntfs_entry and change a few fields. An outside helper rewrites entries in other forms, and
 * another parses the finished document, so the writer is not judged by its own reader alone.
 * TestDocument collects what the document reader hands on, to be compared with what was written.
 */
#include "engine/cache/cached_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/cache/cache_document.h"
#include "engine/cache/cache_predicates.h"
#include "engine/records/records_test_support.h"
#include "engine/records/scan_state.h"
#include "engine/source_records/source_records_test_support.h"

namespace kld::engine {
namespace {

using testing::error_of;
using testing::name_evidence;
using testing::photo;
using testing::read_all;
using testing::text_of;
using zephrin::fs::FileSystemKind;

// Meets the USN schema as it stands, with NTFS, the label Volume, base 0 and no journal evidence,
// so a test can break one rule at a time.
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

TEST(CachedEntry, WrittenAndReadInEveryForm) {
  Entry e = ntfs_entry();
  const std::string t = text_of(e);
  EXPECT_EQ(t.find("journal_name"), std::string::npos);
  EXPECT_NE(t.find(",\"label\":\"Volume\",\"base\":0,\"directory\":false,\"photo\":null}"),
            std::string::npos);
  EXPECT_EQ(read_all(t, read_cache_entry), e);
  e.photo = photo();
  e.journal_name = name_evidence(true);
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
  // The last null is the photo, since journal_name is left off; cutting it leaves candidate,
  // label, base and directory.
  const std::string four = five.substr(0, five.rfind(",null]")) + "]";
  EXPECT_EQ(error_of(four, read_cache_entry),
            "invalid length 4, expected struct Entry with 5 to 6 elements");
  std::string note = t.substr(0, t.size() - 1) + ",\"note\":\"x\"}";
  EXPECT_EQ(read_all(note, read_cache_entry), ntfs_entry());
  std::string no_label = t;
  // 17 is the length of the whole member: comma 1, quoted key 7, colon 1 and quoted value 8.
  no_label.erase(no_label.find(",\"label\":\"Volume\""), 17);
  EXPECT_EQ(error_of(no_label, read_cache_entry), "missing field `label`");
}

TEST(CachedEntry, EntryBudgetIsExact) {
  Entry e = ntfs_entry();
  const std::size_t base = text_of(e).size();
  // base counts the 6 letters of Volume, so the rest of the entry takes base - 6 bytes. If base
  // were 500, the label would get CACHE_ENTRY_BUDGET - 494 letters, and the other 494 bytes would
  // fill the budget exactly. L needs no escape, so one letter is one byte.
  e.label = std::string(CACHE_ENTRY_BUDGET - base + 6, 'L');  // replaces "Volume"
  {
    StringOutput out;
    ASSERT_TRUE(write_cache_entry(out, e));
    EXPECT_EQ(out.text().size(), CACHE_ENTRY_BUDGET);
  }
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
  entries[0].journal_name = name_evidence(true);
  EXPECT_TRUE(entries_fit_usn_schema(entries));
  // Adds a second entry to a list that passes and spoils just that one, so the predicate has to
  // look past the first entry.
  auto fails = [&](auto&& change) {
    std::vector<Entry> v = entries;
    v.push_back(ntfs_entry());
    change(v.back());
    return !entries_fit_usn_schema(v);
  };
  EXPECT_TRUE(fails([](Entry& x) { x.candidate.filesystem = FileSystemKind::Fat32; }));
  EXPECT_TRUE(fails([](Entry& x) { x.label = "volume"; }));
  EXPECT_TRUE(fails([](Entry& x) { x.base = 512; }));
  EXPECT_TRUE(fails([](Entry& x) { x.journal_name = name_evidence(false); }));
  EXPECT_TRUE(fails([](Entry& x) {
    x.journal_name = name_evidence(true);
    x.journal_name->scope->generation.reset();
  }));
}

// A whole document written with the record writers and read back through
// the document frame, the entries handed on one at a time.
class TestDocument final : public CacheDocumentVisitor {
 public:
  ReadResult member(JsonReader& r, std::string_view key) override {
    if (key == "source") return read_into(r, source, read_source_record);
    if (key == "state") return read_into(r, state, deserialize_scan_state);
    if (key == "spec") return read_into(r, spec, read_source_spec);
    if (key == "entries") {
      auto n = read_cache_entries(r, 8 * MIB, [&](JsonReader& er, std::uint64_t) -> ReadResult {
        return read_into(er, entries.emplace_back(), read_cache_entry);
      });
      if (!n) return std::unexpected(n.error());
      return {};
    }
    // The format member ends up here. Its value must still be consumed, or the reader would stand
    // in front of it when the next key is due.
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
  for (int i = 0; i < 50; ++i) {
    Entry e = ntfs_entry();
    e.base = static_cast<std::uint64_t>(i) * 512;
    // Mixes the shapes: entry 0 has both optional members, 3 a photo, 5 journal evidence and 1
    // neither, so entries of different form follow one another.
    if (i % 3 == 0) e.photo = photo();
    if (i % 5 == 0) e.journal_name = name_evidence(i % 2 == 0);
    entries.push_back(std::move(e));
  }
  StringOutput out;
  // The frame around the records is written by hand, and the number must be the byte length of the
  // literal, here 10. A wrong count would cut the text or run past it.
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
  EXPECT_EQ(testing::python_canonical({doc}).at(0).substr(0, 3), "ok ");

  // Pieces of 4093 bytes do not line up with the entries, so values get split between two reads.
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
