// The result store: id keys, appends, the one-pass index with its stop
// checks, replacement, lookup and resolution, and photo metadata.
#include "engine/store/result_store.h"

#include <gtest/gtest.h>

#include "base/uuid.h"
#include "engine/store/candidate_query.h"
#include "engine/store/store_test_support.h"

namespace kld::store {
namespace {

using testing::entry_of;
using testing::id_text;
using testing::plain_row;

// Rows follow the order of the ids, so an id's position is its expected row number. Repeated ids
// are passed on as they are, for the tests of refusal.
std::vector<CandidateEntry> entries(const std::vector<std::string>& ids) {
  std::vector<CandidateEntry> out;
  for (const auto& id : ids) out.push_back(entry_of(plain_row(id)));
  return out;
}

TEST(ResultStore, CandidateIdForms) {
  const std::string canonical = "0a1b2c3d-4e5f-4a6b-8c7d-0123456789ab";
  struct Case {
    std::string text;
    bool value;
  };
  const std::vector<Case> cases = {
      {canonical, true},
      {"0A1B2C3D-4E5F-4A6B-8C7D-0123456789AB", false},  // upper case digits
      {"0a1b2c3d-4e5f-4a6b-8c7d-0123456789ag", false},  // a g among the digits
      {"0a1b2c3d_4e5f-4a6b-8c7d-0123456789ab", false},  // another separator
      {"0a1b2c3d4e5f4a6b8c7d0123456789ab", false},      // no separators
      {"0a1b2c3d-4e5f-4a6b-8c7d-0123456789abc", false},
      {"", false},
      {"carved-1", false},
  };
  for (const auto& tc : cases) {
    const CandidateId key = CandidateId::from_text(tc.text);
    // Only the exact lower-case form with its separators is held as a 128-bit value; anything else
    // is kept as text, so no id is refused for its form.
    EXPECT_EQ(std::holds_alternative<u128>(key.key), tc.value) << tc.text;
  }
  // The first sixteen hex digits form the high half and the last sixteen the low half, with the
  // separators left out.
  EXPECT_EQ(std::get<u128>(CandidateId::from_text(canonical).key),
            (static_cast<u128>(0x0a1b2c3d4e5f4a6bULL) << 64) | 0x8c7d0123456789abULL);
  // Any one digit that is not a lower-case hex digit, in either half, leaves a text.
  for (std::size_t at = 0; at < canonical.size(); ++at) {
    // The separators are skipped because '-' is among the replacements, and putting it there would
    // leave the id canonical.
    if (canonical[at] == '-') continue;
    // Most of these sit just outside the accepted ranges: '/' and ':' border the decimal digits,
    // '`' and 'g' border a to f. The two high bytes are negative where char is signed, which would
    // upset a table lookup indexed without a cast.
    for (const char bad : {'g', 'G', 'F', '-', ' ', '\0', '\x80', '\xff', '/', ':', '`'}) {
      std::string text = canonical;
      text[at] = bad;
      EXPECT_FALSE(canonical_uuid_value(text)) << at << " " << static_cast<int>(bad);
    }
  }
  // Values of generated ids against the digits read by the C library.
  for (int n = 0; n < 64; ++n) {
    const std::string id = kld::base::uuid_v4().to_string();
    std::string digits;
    for (const char c : id)
      if (c != '-') digits.push_back(c);
    // The 32 digits are too many for one unsigned long long, so each half of sixteen is read
    // separately and the two are joined.
    const u128 expected =
        (static_cast<u128>(std::stoull(digits.substr(0, 16), nullptr, 16)) << 64) |
        std::stoull(digits.substr(16), nullptr, 16);
    EXPECT_EQ(canonical_uuid_value(id), std::optional<u128>(expected)) << id;
  }
  // A value never equals a text, and letter case keeps two texts apart.
  EXPECT_NE(CandidateId::from_text(canonical),
            CandidateId::from_text("0A1B2C3D-4E5F-4A6B-8C7D-0123456789AB"));
  // Keys are equal exactly when the texts are: the value form against the
  // value written out, the text form against the text, and one digit apart.
  const u128 value = (static_cast<u128>(0x0a1b2c3d4e5f4a6bULL) << 64) | 0x8c7d0123456789abULL;
  EXPECT_EQ(CandidateId::from_text(canonical), CandidateId{value});
  EXPECT_EQ(CandidateId::from_text("carved-1"), CandidateId{std::string("carved-1")});
  EXPECT_NE(CandidateId::from_text(canonical),
            CandidateId::from_text("0a1b2c3d-4e5f-4a6b-8c7d-0123456789aa"));
  // A key built directly from the string stays a text even when the text is canonical; from_text
  // is what chooses the value form.
  EXPECT_NE(CandidateId::from_text(canonical), CandidateId{std::string(canonical)});

  ResultStore store;
  ASSERT_TRUE(store.append_candidate(entry_of(plain_row(canonical))));
  ASSERT_TRUE(store.append_candidate(entry_of(plain_row("0A1B2C3D-4E5F-4A6B-8C7D-0123456789AC"))));
  ASSERT_TRUE(store.append_candidate(entry_of(plain_row("0a1b2c3d-4e5f-4a6b-8c7d-0123456789ag"))));
  EXPECT_EQ(store.lookup_candidate_id(canonical), 0u);
  // This is row 0's id in upper case, and the next line asks for row 1's in lower case. Neither
  // may be found, since the index compares the exact text.
  EXPECT_FALSE(store.lookup_candidate_id("0A1B2C3D-4E5F-4A6B-8C7D-0123456789AB"));
  EXPECT_FALSE(store.lookup_candidate_id("0a1b2c3d-4e5f-4a6b-8c7d-0123456789ac"));
  EXPECT_EQ(store.lookup_candidate_id("0A1B2C3D-4E5F-4A6B-8C7D-0123456789AC"), 1u);
  EXPECT_EQ(store.lookup_candidate_id("0a1b2c3d-4e5f-4a6b-8c7d-0123456789ag"), 2u);
  const std::vector<std::string> ids = {"0a1b2c3d-4e5f-4a6b-8c7d-0123456789ag"};
  ASSERT_EQ(store.resolve_candidate_ids(ids).size(), 1u);
}

TEST(ResultStore, AppendRefusesARepeatedId) {
  ResultStore store;
  // The lookup must return before it touches the table: an index without slots has no position to
  // probe.
  EXPECT_FALSE(store.lookup_candidate_id(""));
  ASSERT_TRUE(store.append_candidate(entry_of(plain_row(""))));
  ASSERT_TRUE(store.append_candidate(entry_of(plain_row(id_text(1)))));
  for (const std::string& id : {std::string(""), id_text(1)}) {
    auto r = store.append_candidate(entry_of(plain_row(id, "other.txt")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Duplicate candidate ID");
  }
  // The append had already written the digest and texts of a third row when the index refused the
  // id, and all of that must be undone.
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store[0].row.name, "file.txt");
  EXPECT_EQ(store.lookup_candidate_id(""), 0u);
}

TEST(ResultStore, ManyAppendsKeepEveryIdAtItsRow) {
  ResultStore store;
  // The table starts at 16 slots and doubles whenever it would pass 7/8 full. 16384 slots take
  // 14336 ids, so 20,000 ids bring it to 32768, and each rebuild must carry over every earlier id.
  for (std::size_t i = 0; i < 20'000; ++i) {
    const std::string id = i % 3 == 0 ? "text-" + std::to_string(i) : id_text(i);
    ASSERT_TRUE(store.append_candidate(entry_of(plain_row(id))));
  }
  // Looked up in a second pass, after the last growth, so that a slot lost in any rebuild shows.
  for (std::size_t i = 0; i < 20'000; ++i) {
    const std::string id = i % 3 == 0 ? "text-" + std::to_string(i) : id_text(i);
    ASSERT_EQ(store.lookup_candidate_id(id), i);
  }
  EXPECT_FALSE(store.lookup_candidate_id(id_text(20'000)));
}

TEST(ResultStore, IndexBuildChecksTheStopBeforeRows0And1024AndAfterTheLast) {
  for (std::size_t rows : {0, 1, 1024, 1025, 2049}) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < rows; ++i) ids.push_back(id_text(i));
    int calls = 0;
    auto store = ResultStore::index_candidates(entries(ids), [&] {
      ++calls;
      return false;
    });
    ASSERT_TRUE(store) << rows;
    // For 1025 rows that is 2 + (1025 + 1023) / 1024 = 4 calls, for 2049 rows it is 5, and for
    // none just the first and the last.
    EXPECT_EQ(store->size(), rows);
    // Once before the index is made, then before rows 0, 1024, 2048, ..., and after the last.
    EXPECT_EQ(calls, 2 + static_cast<int>((rows + 1023) / 1024)) << rows;
  }
  // A cancel that arrives at any of the four checks of a 1025-row pass.
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 1025; ++i) ids.push_back(id_text(i));
  // The checks fall before the index is made, at row 0, at row 1024 and after the last row. A stop
  // at the fourth drops a store that is already complete.
  for (int stop_at = 1; stop_at <= 4; ++stop_at) {
    int calls = 0;
    auto store = ResultStore::index_candidates(entries(ids), [&] { return ++calls == stop_at; });
    ASSERT_FALSE(store) << stop_at;
    EXPECT_EQ(store.error().message(), "Source verification cancelled");
  }
}

TEST(ResultStore, IndexBuildRefusesARepeatedId) {
  // A null stop test is an empty function, which the build tests for before each call.
  auto store = ResultStore::index_candidates(entries({id_text(1), "x", id_text(1)}), nullptr);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "Duplicate candidate ID");
  auto empty = ResultStore::index_candidates(entries({"", ""}), nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Duplicate candidate ID");
  // Plain rows build the live row list the same way.
  auto live = LiveRowList::index_candidates({plain_row("a"), plain_row("b")}, nullptr);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->lookup_candidate_id("b"), 1u);
}

TEST(ResultStore, ReplaceKeepsTheIdAndTheRow) {
  auto store = ResultStore::index_candidates(
      entries({"a", "b", "c", "d", "0a1b2c3d-4e5f-4a6b-8c7d-0123456789ab"}), nullptr);
  ASSERT_TRUE(store);
  // Five rows make 5 the first number out of range. The range is checked before the id, so this
  // error comes first although the id would not match row 5 either.
  auto past = store->replace_candidate(5, entry_of(plain_row("a")));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "Candidate index unavailable");
  // The same hex digits in upper case are a different id, and a replacement may not change the id.
  auto changed =
      store->replace_candidate(4, entry_of(plain_row("0A1B2C3D-4E5F-4A6B-8C7D-0123456789AB")));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "Candidate ID changed");
  EXPECT_EQ(store->replace_candidate(0, entry_of(plain_row("A"))).error().message(),
            "Candidate ID changed");
  ASSERT_TRUE(store->replace_candidate(2, entry_of(plain_row("c", "renewed.txt"))));
  EXPECT_EQ((*store)[2].row.name, "renewed.txt");
  // A replacement leaves the index alone, which is why the id has to match: the old slot keeps
  // leading to the new row.
  EXPECT_EQ(store->lookup_candidate_id("c"), 2u);
  EXPECT_EQ((*store)[0].row.name, "file.txt");
}

TEST(ResultStore, ResolveGivesRowsOnceInRowOrderEitherWay) {
  // Row 1 is b and row 3 is a; the small and the large road answer alike.
  for (std::size_t extra : {0, 100}) {
    std::vector<std::string> ids = {"x", "b", "y", "a"};
    for (std::size_t i = 0; i < extra; ++i) ids.push_back("z" + std::to_string(i));
    auto store = ResultStore::index_candidates(entries(ids), nullptr);
    ASSERT_TRUE(store);
    const std::vector<std::string> wanted = {"b", "a", "b", "unknown"};
    const auto rows = store->resolve_candidate_ids(wanted);
    ASSERT_EQ(rows.size(), 2u) << extra;
    // Comparing addresses shows that the result refers to the store's own row values and not to
    // copies of them.
    EXPECT_EQ(rows[0].get(), &(*store)[1]);
    EXPECT_EQ(rows[1].get(), &(*store)[3]);
  }
  ResultStore empty;
  EXPECT_TRUE(empty.resolve_candidate_ids(std::vector<std::string>{"a"}).empty());
}

TEST(ResultStore, PhotoMetadataNeverLosesARicherReading) {
  // Status, source and date source are not among the descriptive members, so this reading counts
  // as empty when it meets a stored one.
  engine::PhotoMetadata thin;
  thin.status = "ok";
  thin.source = "exif";
  thin.date_source = "none";
  engine::PhotoMetadata rich = thin;
  rich.date_taken = "2024-05-01T10:00:00";
  engine::PhotoMetadata richer = rich;
  richer.make = "Maker";

  struct Step {
    std::optional<engine::PhotoMetadata> stored;
    engine::PhotoMetadata given;
    bool changed;
    std::optional<std::string> taken_after;
    std::optional<std::string> make_after;
  };
  // A reading that equals the stored one reports no change, and a thin one cannot replace a rich
  // one. In the last step neither has a descriptive member, so the new status is taken.
  const std::vector<Step> steps = {
      {std::nullopt, thin, true, std::nullopt, std::nullopt},
      {std::nullopt, rich, true, "2024-05-01T10:00:00", std::nullopt},
      {rich, thin, false, "2024-05-01T10:00:00", std::nullopt},
      {rich, rich, false, "2024-05-01T10:00:00", std::nullopt},
      {thin, rich, true, "2024-05-01T10:00:00", std::nullopt},
      {rich, richer, true, "2024-05-01T10:00:00", "Maker"},
      {thin,
       [&] {
         auto t = thin;
         t.status = "other";
         return t;
       }(),
       true, std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    ResultStore store;
    ASSERT_TRUE(store.append_candidate(entry_of(plain_row("a"))));
    if (steps[i].stored) {
      // Goes through the same method onto a row without a photo, where any reading is accepted,
      // even a thin one.
      ASSERT_TRUE(store.set_candidate_photo_metadata(0, *steps[i].stored));
    }
    EXPECT_EQ(store.set_candidate_photo_metadata(0, steps[i].given), steps[i].changed) << i;
    ASSERT_TRUE(store[0].row.photo);
    EXPECT_EQ(store[0].row.photo->date_taken, steps[i].taken_after) << i;
    EXPECT_EQ(store[0].row.photo->make, steps[i].make_after) << i;
  }
  ResultStore store;
  // Row 0 is already past the end of an empty store, which gives false and not an error.
  EXPECT_FALSE(store.set_candidate_photo_metadata(0, rich));
}

TEST(ResultStore, DigestsAndSearchTextsFollowEveryChange) {
  // Enough replacements of long rows that the text buffer is compacted.
  ResultStore store;
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(store.append_candidate(entry_of(plain_row("r" + std::to_string(i), "a.txt"))));
  // Each round replaces rows 0, 3, ... 198, which is 67 rows, so 40 rounds make 2680 replacements
  // while the other rows must keep their texts.
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 200; i += 3) {
      // The Greek capitals need lowering beyond ASCII, and the round number as size lets the
      // digest show whether it followed the last replacement.
      CandidateRow row = plain_row("r" + std::to_string(i),
                                   fmt::format("ΣΟΦΊΑ {} {}.JPG", round, std::string(200, 'X')),
                                   std::to_string(round));
      ASSERT_TRUE(store.replace_candidate(static_cast<std::size_t>(i), entry_of(std::move(row))));
    }
  }
  std::string expected;
  for (std::size_t i = 0; i < store.size(); ++i) {
    const CandidateRow& row = store[i].row;
    // The expected text is worked out afresh from the row now stored, so a text or digest left
    // over from an earlier round would differ.
    lowered_search_text(row, expected);
    EXPECT_EQ(store.search_text(i).text, expected) << i;
    EXPECT_FALSE(store.search_text(i).path_form);
    const RowDigest& d = store.digest(i);
    EXPECT_EQ(d.size, *parse_row_size(row.size)) << i;
    EXPECT_EQ(store.kinds().text(d.kind), row.kind) << i;
    EXPECT_TRUE(d.available);
  }
  // A refused append leaves no trace in the texts of the next row.
  ASSERT_FALSE(store.append_candidate(entry_of(plain_row("r1", "dup.txt"))));
  CandidateRow next = plain_row("new", "x.txt");
  next.path = "\\\\?\\UNC\\S\\x.txt";
  ASSERT_TRUE(store.append_candidate(entry_of(next)));
  lowered_search_text(next, expected);
  EXPECT_EQ(store.search_text(200).text, expected);
  // The path form drops the long-path UNC prefix, keeps the two leading backslashes and is in
  // lower case.
  EXPECT_EQ(store.search_text(200).path_form, "\\\\s\\x.txt");
}

// Texts of rows over many blocks of the text buffer, one longer than any
// block, a refused append at a block's end, and a copy of the store that
// grows on its own: every row reads its own texts.
TEST(ResultStore, SearchTextsOfRowsOverManyBlocks) {
  ResultStore store;
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    std::string name =
        fmt::format("Name-{}-{}.TXT", i, std::string(static_cast<std::size_t>(i % 700), 'Q'));
    // 3 << 20 is 3,145,728 characters, far above the other names, which have fewer than 700 of the
    // filler letter.
    if (i == 1500) name = std::string(3 << 20, 'L') + ".txt";
    names.push_back(name);
    CandidateRow row = plain_row("r" + std::to_string(i), name);
    // Every seventh row gets a long-path prefix, so rows with and without a path form of their own
    // are mixed across the blocks.
    if (i % 7 == 0) row.path = "\\\\?\\C:\\Dir" + std::to_string(i) + "\\" + name;
    ASSERT_TRUE(store.append_candidate(entry_of(std::move(row))));
    if (i % 500 == 499) {
      ASSERT_FALSE(store.append_candidate(entry_of(plain_row("r0", "dup.txt"))));
    }
  }
  // The copy shares the row values but must keep texts of its own: the extra row is added to it
  // alone, and both stores are then read in full.
  ResultStore copy = store;
  ASSERT_TRUE(copy.append_candidate(entry_of(plain_row("extra", "Extra.TXT"))));
  std::string expected;
  for (const ResultStore* s : {&store, &copy}) {
    for (std::size_t i = 0; i < s->size(); ++i) {
      const CandidateRow& row = (*s)[i].row;
      lowered_search_text(row, expected);
      ASSERT_EQ(s->search_text(i).text, expected) << i;
      ASSERT_EQ(s->search_text(i).path_form, search_path_form(row.path)) << i;
      // Row 3000 exists only in the copy and has no entry among the names.
      if (i < names.size()) {
        ASSERT_EQ(row.name, names[i]) << i;
      }
    }
  }
  EXPECT_EQ(copy.search_text(3000).text.substr(0, 9), "extra.txt");
}

TEST(ResultStore, ResetEmptiesTheStore) {
  auto store = ResultStore::index_candidates(entries({"a", "b"}), nullptr);
  ASSERT_TRUE(store);
  store->reset_result_store();
  EXPECT_EQ(store->size(), 0u);
  EXPECT_FALSE(store->lookup_candidate_id("a"));
  // The id was in the store before the reset, so this append succeeds only if the index was
  // emptied along with the rows. Numbering starts again at 0.
  ASSERT_TRUE(store->append_candidate(entry_of(plain_row("a"))));
  EXPECT_EQ(store->lookup_candidate_id("a"), 0u);
}

}  // namespace
}  // namespace kld::store
