// Query evaluation: totals, eligibility, byte sums, category counts and the
// window, on hand-made rows and, against python3 over a JSON dump, on 10,000
// generated rows in several scripts.
#include "engine/store/query_eval.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "engine/store/store_test_support.h"

namespace kld::store {
namespace {

using testing::entry_of;
using testing::plain_row;

// Rows are taken by value and moved on, so a test that still needs its rows for comparison passes
// the named vector and keeps its own copy.
ResultStore store_of(std::vector<CandidateRow> rows) {
  auto store = testing::store_over(std::move(rows));
  EXPECT_TRUE(store);
  return std::move(*store);
}

// The count must equal the store's size or the query is refused as stale; 7 and 3 stand for any
// session and revision, as the evaluation does not compare them with anything.
QueryStamp stamp_for(std::size_t rows) { return QueryStamp{7, 3, rows}; }

std::vector<std::string> ids_of(const std::vector<CandidateRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// Two photos, a document with a size that is not a number, a journal-only
// row and a row that cannot be recovered.
std::vector<CandidateRow> small_rows() {
  // The sizes that parse add up to 100 + 50 + 7 + 1000 = 1157, and "12a" adds nothing. Changing a
  // size here changes the sums expected by the tests that use these rows.
  std::vector<CandidateRow> rows = {
      plain_row("r1", "a.jpg", "100"),  plain_row("r2", "b.jpg", "50"),
      plain_row("r3", "c.txt", "12a"),  plain_row("r4", "d.txt", "7"),
      plain_row("r5", "e.zip", "1000"),
  };
  // r4 stays recoverable and is only marked journal-only, so it tests a different reason for not
  // being eligible than r5. Both still count in the totals, the byte sum and their categories.
  auto j = std::make_shared<JournalNameDisplay>();
  j->journal_only = true;
  rows[3].journal_name = j;
  rows[4].recoverable = false;
  return rows;
}

TEST(QueryEval, TotalsSumsAndCounts) {
  const ResultStore store = store_of(small_rows());
  using Counts = std::vector<std::pair<std::string, std::uint64_t>>;
  // The comparison is of whole vectors, so the order by category name is checked along with the
  // numbers.
  const Counts every = {{"Archives", 1}, {"Documents", 2}, {"Photos", 2}};
  struct Case {
    const char* what;
    CandidateQuery query;
    std::uint64_t total, eligible;
    const char* known_bytes;
    Counts counts;
    std::vector<std::string> ids;
  };
  CandidateQuery photos, none, odd;
  photos.kind = "Photos";
  none.search = "no such name";
  odd.search = "c.txt";
  const std::vector<Case> cases = {
      // Not the journal-only row, not the unrecoverable one.
      {"everything", {}, 5, 3, "1157", every, {"r1", "r2", "r3", "r4", "r5"}},
      // The counts still list every category; the rest covers the photos only.
      {"photos", photos, 2, 2, "150", every, {"r1", "r2"}},
      {"nothing", none, 0, 0, "0", {}, {}},
      // A size that is not a number adds nothing, the row still counts.
      {"size 12a", odd, 1, 1, "0", {{"Documents", 1}}, {"r3"}},
  };
  // Each case asks with limit 100, more than the five rows, so the ids returned are the complete
  // match and not a cut window.
  for (const auto& tc : cases) {
    auto page = query_store_candidates(store, stamp_for(5), tc.query, 0, 100);
    ASSERT_TRUE(page) << tc.what;
    EXPECT_EQ(page->total, tc.total) << tc.what;
    EXPECT_EQ(page->eligible, tc.eligible) << tc.what;
    EXPECT_EQ(page->known_bytes, tc.known_bytes) << tc.what;
    EXPECT_EQ(page->counts, tc.counts) << tc.what;
    EXPECT_EQ(ids_of(page->rows), tc.ids) << tc.what;
    // The session sum covers the whole store whatever the filter: it stays 1157 even for the
    // search that finds nothing, while known_bytes follows the filter.
    EXPECT_EQ(page->session_known_bytes, "1157") << tc.what;
    // The ticket hands back the stamp and the query as they were asked, so a caller can tell which
    // request a page answers.
    EXPECT_EQ(page->ticket, (QueryTicket{stamp_for(5), tc.query})) << tc.what;
  }
}

TEST(QueryEval, SumsHoldIn128Bits) {
  std::vector<CandidateRow> rows;
  // Each size is the largest 64-bit value, so two of them already overflow 64 bits. The true sum
  // is 3 x (2^64 - 1) = 55340232221128654845; a 64-bit sum would wrap to 2^64 - 3.
  for (int i = 0; i < 3; ++i)
    rows.push_back(plain_row("m" + std::to_string(i), "x", "18446744073709551615"));
  const ResultStore store = store_of(rows);
  // The limit is one row, yet the expected sum covers all three: the sums are taken over the
  // matches, not over the window.
  auto page = query_store_candidates(store, stamp_for(3), CandidateQuery{}, 0, 1);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->known_bytes, "55340232221128654845");
  EXPECT_EQ(page->session_known_bytes, "55340232221128654845");
}

TEST(QueryEval, CategoriesBeyondTheStoresTable) {
  // More distinct categories than a store numbers: the rest are counted and
  // filtered by their text.
  std::vector<CandidateRow> rows;
  // The kinds repeat after 290, so rows 290 to 299 fall into kind-000 to kind-009 again. Those ten
  // categories count two rows and the other 280 count one.
  for (int i = 0; i < 300; ++i) {
    CandidateRow r = plain_row("k" + std::to_string(i), "x", "1");
    // Padding to three digits makes text order the same as number order, which the loop over
    // page->counts below relies on when it expects kind i at index i.
    r.kind = fmt::format("kind-{:03}", i % 290);
    rows.push_back(std::move(r));
  }
  const ResultStore store = store_of(rows);
  // A limit of 0 returns no rows but still the full counts.
  auto page = query_store_candidates(store, stamp_for(300), CandidateQuery{}, 0, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->counts.size(), 290u);
  for (std::size_t i = 0; i < 290; ++i) {
    EXPECT_EQ(page->counts[i].first, fmt::format("kind-{:03}", i));
    EXPECT_EQ(page->counts[i].second, i < 10 ? 2u : 1u) << i;
  }
  // kind-003 has two rows, kind-280 and kind-289 one each. kind-290 has none, since i % 290 stops
  // at 289, so it checks a filter for a category the store does not have.
  for (const char* kind : {"kind-003", "kind-280", "kind-289", "kind-290"}) {
    CandidateQuery q;
    q.kind = kind;
    page = query_store_candidates(store, stamp_for(300), q, 0, 10);
    ASSERT_TRUE(page);
    std::uint64_t want = 0;
    // The expected total is counted from the source rows, not from the page counts checked above,
    // so the filter is tested independently of them.
    for (const auto& r : rows) want += r.kind == kind;
    EXPECT_EQ(page->total, want) << kind;
    for (const auto& r : page->rows) EXPECT_EQ(r.kind, kind);
  }
}

TEST(QueryEval, RefusalsComeBeforeAnyRow) {
  const ResultStore store = store_of(small_rows());
  CandidateQuery invalid;
  invalid.relation = "sideways";
  // This request is wrong twice: its count is 4 for five rows and its relation word is unknown.
  // Getting the stale message shows that the stamp is checked before the query.
  auto stale = query_store_candidates(store, stamp_for(4), invalid, 0, 10);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "Stale candidate query");
  // With the right count the same query gets past the stamp check and fails on its relation word.
  auto bad = query_store_candidates(store, stamp_for(5), invalid, 0, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid candidate query");
  // Only the count is the evaluation's business; session and revision are the caller's.
  EXPECT_TRUE(query_store_candidates(store, QueryStamp{1, 2, 5}, CandidateQuery{}, 0, 1));
}

TEST(QueryEval, Windows) {
  std::vector<CandidateRow> rows;
  // Names run against the row order: row 0 is n04999 and row 4999 is n00000. A window cut from the
  // unsorted rows would therefore show up at once in the name check at the end.
  for (int i = 0; i < 5000; ++i)
    rows.push_back(plain_row(testing::id_text(static_cast<std::uint64_t>(i)),
                             fmt::format("n{:05}", 4999 - i)));
  const ResultStore store = store_of(rows);
  const QueryStamp s = stamp_for(5000);
  auto page = [&](std::uint64_t start, std::uint64_t limit) {
    auto p = query_store_candidates(store, s, CandidateQuery{}, start, limit);
    EXPECT_TRUE(p);
    return *p;
  };
  // A window holds at most 4000 rows, however large the limit asked for.
  EXPECT_EQ(page(0, 10000).rows.size(), 4000u);
  EXPECT_TRUE(page(0, 0).rows.empty());
  // A start past the last row is not an error. The page is empty, but totals, counts and sums
  // still describe all matches; 500000 bytes over 5000 rows is 100 a row.
  const CandidatePage beyond = page(6000, 10);
  EXPECT_TRUE(beyond.rows.empty());
  EXPECT_EQ(beyond.total, 5000u);
  EXPECT_EQ(beyond.eligible, 5000u);
  EXPECT_EQ(beyond.counts.size(), 1u);
  EXPECT_EQ(beyond.known_bytes, "500000");
  EXPECT_EQ(page(4998, 10).rows.size(), 2u);
  // Start plus limit would wrap around in 64 bits here, so the start has to be clamped to the row
  // count before the limit is added.
  EXPECT_EQ(page(UINT64_MAX, UINT64_MAX).rows.size(), 0u);

  // Two neighbouring windows must join into the same list as one window of double length, with no
  // row lost or repeated at the seam.
  auto first = page(0, 100).rows;
  const auto second = page(100, 100).rows;
  first.insert(first.end(), second.begin(), second.end());
  const auto both = page(0, 200).rows;
  EXPECT_EQ(ids_of(first), ids_of(both));
  for (std::size_t i = 0; i < both.size(); ++i) EXPECT_EQ(both[i].name, fmt::format("n{:05}", i));
}

TEST(QueryEval, LiveRowsAnswerLikeTheStore) {
  auto live = LiveRowList::index_candidates(small_rows(), nullptr);
  ASSERT_TRUE(live);
  const ResultStore store = store_of(small_rows());
  CandidateQuery q;
  q.sort = SortColumn::Size;
  // By size descending the order is r5 (1000), r1 (100), r2 (50), r4 (7), and r3 last because
  // "12a" is no number. Starting at 1 with limit 3 skips r5 and leaves r1, r2, r4.
  q.descending = true;
  auto a = query_live_candidates(*live, stamp_for(5), q, 1, 3);
  auto b = query_store_candidates(store, stamp_for(5), q, 1, 3);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(ids_of(a->rows), ids_of(b->rows));
  EXPECT_EQ(ids_of(a->rows), (std::vector<std::string>{"r1", "r2", "r4"}));
  EXPECT_EQ(a->counts, b->counts);
  auto stale = query_live_candidates(*live, stamp_for(6), q, 0, 3);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "Stale candidate query");
}

// What python3 answers over the JSON dump of the rows.
struct OracleAnswer {
  std::string session_bytes;
  std::map<std::string, std::vector<std::string>> orders;  // "name asc" -> ids
  // Answers stand in the order the searches were asked, so index i belongs to search i.
  std::vector<std::vector<std::string>> searches;          // sorted ids per search
  // Set only by the closing "end" line, so output that was cut short is not taken for a full
  // answer.
  bool complete = false;
};

// Hands the rows and searches to the script as two JSON files and reads its answer from standard
// output, one record a line. On failure the returned answer is not complete, and the tests stop at
// their first assertion.
OracleAnswer ask_oracle(const std::vector<CandidateRow>& rows,
                        const std::vector<std::string>& searches) {
  const std::string rows_path = testing::temp_path("rows.json");
  const std::string searches_path = testing::temp_path("searches.json");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before python3 opens it.
  std::ofstream(rows_path) << testing::rows_json(rows);
  {
    auto text = engine::json_text([&](engine::JsonOut& o) {
      o.raw("[");
      for (std::size_t i = 0; i < searches.size(); ++i) {
        if (i != 0) o.raw(",");
        // Written as a JSON string rather than raw, because the searches contain backslashes.
        o.string(searches[i]);
      }
      o.raw("]");
    });
    std::ofstream(searches_path) << (text ? *text : std::string());
  }
  auto out = testing::run_command("python3 '" KLD_STORE_ORACLE "' '" + rows_path + "' '" +
                                  searches_path + "'");
  // Both files are removed before the result is looked at, so a failed run leaves none behind.
  std::remove(rows_path.c_str());
  std::remove(searches_path.c_str());
  OracleAnswer a;
  EXPECT_TRUE(out) << out.error();
  if (!out) return a;
  std::istringstream lines(*out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string what;
    words >> what;
    std::vector<std::string> rest;
    // Words are split at white space, so this format works only for ids without spaces.
    for (std::string w; words >> w;) rest.push_back(w);
    if (what == "session" && rest.size() == 1) {
      a.session_bytes = rest[0];
    } else if (what == "order" && rest.size() >= 2) {
      // The first two words form the key and the rest are ids: "order size desc r9 r4" stores {r9,
      // r4} under "size desc".
      a.orders[rest[0] + " " + rest[1]] = std::vector<std::string>(rest.begin() + 2, rest.end());
    } else if (what == "search" && !rest.empty()) {
      // The first word is skipped without being read and the rest are the ids. A line with nothing
      // after it gives an empty list, which keeps the place of a search without matches.
      a.searches.emplace_back(rest.begin() + 1, rest.end());
    } else if (what == "end") {
      a.complete = true;
    }
  }
  return a;
}

// Rows and oracle answer are made once for the suite and shared by its tests, which saves a second
// python3 run. The tests only read them, so their order does not matter.
class QueryEvalOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The rows must exist first, as the oracle is asked about exactly these.
    rows_ = new std::vector<CandidateRow>(testing::generated_rows(20260101, 10'000));
    answer_ = new OracleAnswer(ask_oracle(*rows_, searches()));
  }
  static void TearDownTestSuite() {
    delete rows_;
    delete answer_;
  }
  // Called once for the oracle and again by the search test, which pairs answers with texts by
  // index. The list must therefore come out the same on each call.
  static std::vector<std::string> searches() {
    return {
        "",
        "report",  // mixed case in the rows
        "REPORT",
        "MiXeD cAsE",
        "ΟΔΟΣ",   // lower-cases with a final sigma
        "οδοσ",   // the medial form
        "οδος ",  // final sigma before a space
        "ΣΑΣ.",   // medial before "."
        "σας",
        "ΣΟΦΊΑ",
        "İSTANBUL",  // U+0130: "i" with a combining dot
        "i\u0307stanbul",
        "istanbul",
        "KELVIN",  // the rows' U+212A lower-cases to "k"
        "\u212Aelvin",
        "straße",
        "STRASSE",
        "москва",
        "ОТЧЁТ",
        "東京タワー",
        "写真 1",
        "ĳssel",
        "ǆemal",
        ".jpg volume /",  // across the name/path boundary
        "jpg partition 2 /",
        "nef raw source / carved",
        "photos",  // the category part
        ".dat",    // journal names
        "\\users\\",
        "\\\\server1\\share",  // UNC paths stored with their extended prefix
        "\\\\SERVER0\\SHARE\\",
        "c:\\",            // drive paths with their prefix dropped
        "\\\\?\\volume{",  // a volume GUID path keeps its prefix
        "\\\\?\\unc",
        " ",
        "é",
        "no such text anywhere",
    };
  }
  static std::vector<CandidateRow>* rows_;
  static OracleAnswer* answer_;
};
std::vector<CandidateRow>* QueryEvalOracle::rows_ = nullptr;
OracleAnswer* QueryEvalOracle::answer_ = nullptr;

TEST_F(QueryEvalOracle, WindowsEqualTheFullSort) {
  ASSERT_TRUE(answer_->complete) << "the oracle did not finish";
  // Four columns in two directions make eight orders.
  ASSERT_EQ(answer_->orders.size(), 8u);
  const ResultStore store = store_of(*rows_);
  const QueryStamp s = stamp_for(rows_->size());
  const std::vector<std::pair<SortColumn, const char*>> columns = {
      {SortColumn::Name, "name"},
      {SortColumn::Size, "size"},
      {SortColumn::Modified, "modified"},
      {SortColumn::Taken, "taken"}};
  // The starts gather around the places where a window changes shape: the 4000-row cap, the last
  // row, the row count itself and a start beyond it.
  const std::uint64_t starts[] = {0, 1, 99, 100, 3999, 4000, 5001, 9000, 9999, 10000, 12000};
  const std::uint64_t limits[] = {0, 1, 100, 3999, 4000, 10000};
  for (const auto& [column, name] : columns) {
    for (bool descending : {false, true}) {
      const auto& full = answer_->orders.at(std::string(name) + (descending ? " desc" : " asc"));
      ASSERT_EQ(full.size(), rows_->size());
      CandidateQuery q;
      q.sort = column;
      q.descending = descending;
      for (std::uint64_t start : starts) {
        for (std::uint64_t limit : limits) {
          auto page = query_store_candidates(store, s, q, start, limit);
          ASSERT_TRUE(page);
          // The expected window is cut from the oracle's full order with the same clamping. For
          // start 9000 and limit 10000, a is 9000, the limit drops to 4000, and c stops at 10000,
          // leaving 1000 ids.
          const std::size_t a = std::min<std::size_t>(start, full.size());
          const std::size_t c =
              std::min<std::size_t>(a + std::min<std::uint64_t>(limit, 4000), full.size());
          const std::vector<std::string> want(full.begin() + static_cast<std::ptrdiff_t>(a),
                                              full.begin() + static_cast<std::ptrdiff_t>(c));
          // Ids are compared by position, so rows with equal sort keys must also come in the same
          // order on both sides.
          ASSERT_EQ(ids_of(page->rows), want)
              << name << (descending ? " desc " : " asc ") << start << "+" << limit;
          EXPECT_EQ(page->session_known_bytes, answer_->session_bytes);
        }
      }
    }
  }
}

TEST_F(QueryEvalOracle, SearchesMatchWhatPythonMatches) {
  ASSERT_TRUE(answer_->complete) << "the oracle did not finish";
  const auto texts = searches();
  ASSERT_EQ(answer_->searches.size(), texts.size());
  const ResultStore store = store_of(*rows_);
  const QueryStamp s = stamp_for(rows_->size());
  std::size_t nonempty = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    CandidateQuery q;
    q.search = texts[i];
    std::vector<std::string> found;
    std::uint64_t total = 0;
    // Pages are read in steps of the cap until one comes back short. 10,000 matches would take
    // pages of 4000, 4000 and 2000; exactly 4000 matches take a second, empty page to end the
    // loop.
    for (std::uint64_t start = 0;; start += 4000) {
      auto page = query_store_candidates(store, s, q, start, 4000);
      ASSERT_TRUE(page);
      total = page->total;
      EXPECT_EQ(page->session_known_bytes, answer_->session_bytes);
      for (const auto& r : page->rows) found.push_back(r.id);
      if (page->rows.size() < 4000) break;
    }
    // Pages come in sort order while the oracle lists sorted ids, so both sides need the same
    // order before they are compared.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, answer_->searches[i]) << "search [" << texts[i] << "]";
    // The total reported with a page must equal the number of rows gathered over all pages.
    EXPECT_EQ(total, found.size());
    if (!found.empty()) ++nonempty;
  }
  // The table is meant to find things: most searches match some rows.
  EXPECT_GT(nonempty, texts.size() / 2);
}

}  // namespace
}  // namespace kld::store
