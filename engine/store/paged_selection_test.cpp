// The paged selection and its four commands: bitmap sizes, updates by rows,
// branch and query, every refusal leaving the selection and the counter as
// they were, carrying a token across photo-metadata revisions, version
// exhaustion, and random update sequences against a plain set of rows.
#include "engine/store/paged_selection.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <set>

#include "engine/store/folder_pages.h"
#include "engine/store/selection_commands.h"
#include "engine/store/store_test_support.h"

namespace kld::store {
namespace {

using testing::entry_of;
using testing::plain_row;
using Ids = std::vector<std::string>;

// The check is an EXPECT because gtest's fatal asserts compile only in functions that return void,
// and this one returns the store by value.
ResultStore store_of(std::vector<CandidateRow> rows) {
  auto store = testing::store_over(std::move(rows));
  EXPECT_TRUE(store);
  return std::move(*store);
}

// Row number and id agree here: "r4" is row 4. The tests use this to go from an id in a request to
// a bit of the bitmap.
ResultStore numbered(std::size_t n) {
  std::vector<CandidateRow> rows;
  for (std::size_t i = 0; i < n; ++i) rows.push_back(plain_row("r" + std::to_string(i)));
  return store_of(std::move(rows));
}

// The count comes from the store itself, so a stamp made here fits its store. The fixed 9 matters
// to the tests that spell out a QueryStamp by hand: those must repeat it to differ in the revision
// or the count alone.
QueryStamp stamp_of(const ResultStore& store, std::uint64_t revision = 0) {
  return QueryStamp{9, revision, store.size()};
}

// The word count is the row count divided by 64, rounded up: 64 rows still fit one word, and row
// 65 needs a second. The stamp's revision, 4, becomes the base revision of a new selection.
TEST(PagedSelection, BitmapWords) {
  for (const auto& [rows, words] :
       std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 0}, {1, 1}, {64, 1}, {65, 2}}) {
    auto s = new_selection_bitmap(QueryStamp{1, 4, rows}, 7);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->words().size(), words) << rows;
    EXPECT_EQ(s->selected(), 0u);
    EXPECT_EQ(s->version(), 7u);
    EXPECT_EQ(s->base_revision(), 4u);
  }
  // This many rows would need 2^58 words, which must come back as an error result and not as an
  // exception. It also guards the rounding: adding 63 to this count in 64 bits wraps to 62, which
  // would give a bitmap of zero words.
  auto huge = new_selection_bitmap(QueryStamp{1, 0, std::numeric_limits<std::uint64_t>::max()}, 1);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "Not enough available memory for paged selection");

  const ResultStore empty = numbered(0);
  SelectionHolder holder;
  auto state = reset_paged_selection(holder, empty, stamp_of(empty));
  ASSERT_TRUE(state);
  // Ids that name no row are left out of the answer. Asking which ids are checked is not refused
  // for an unknown id, unlike checking rows by id.
  auto page = paged_selection_page(holder, empty, stamp_of(empty), state->token, Ids{"r0", ""});
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->checked.empty());
}

TEST(PagedSelection, SetBitCountsOnlyChanges) {
  auto s = new_selection_bitmap(QueryStamp{1, 0, 70}, 1);
  ASSERT_TRUE(s);
  // Clearing a bit that is already clear must not touch the count, which is unsigned and would
  // wrap below zero.
  set_selection_bit(*s, 3, false);
  EXPECT_EQ(s->selected(), 0u);
  set_selection_bit(*s, 3, true);
  set_selection_bit(*s, 3, true);
  // Row 69 is bit 5 of the second word, so the index has to be split into word and bit correctly.
  set_selection_bit(*s, 69, true);
  set_selection_bit(*s, 1000, true);  // beyond the bitmap
  EXPECT_EQ(s->selected(), 2u);
  EXPECT_TRUE(s->is_set(69));
  EXPECT_FALSE(s->is_set(1000));
  set_selection_bit(*s, 3, false);
  EXPECT_EQ(s->selected(), 1u);
}

// Each step passes on the token returned by the step before it, as a front end would. The versions
// run 1, 2, 3 for the accepted commands, and the refused ones in between use up none.
TEST(PagedSelection, CommandsIssueVersions) {
  const ResultStore store = numbered(10);
  const QueryStamp now = stamp_of(store);
  SelectionHolder holder;
  auto reset = reset_paged_selection(holder, store, now);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->token, (SelectionToken{now, 1}));
  EXPECT_EQ(reset->count, 0u);

  // Rows [a, a] checked: one row, version 2.
  auto update = update_paged_selection(holder, store, now, reset->token, RowsScope{{"r4", "r4"}},
                                       true, Ids{"r4", "r5", "zz"});
  ASSERT_TRUE(update) << update.error().message();
  EXPECT_EQ(update->token.version, 2u);
  EXPECT_EQ(update->count, 1u);
  // "r5" exists but is not checked and "zz" names no row; both are dropped from the answer without
  // an error.
  EXPECT_EQ(update->checked, Ids{"r4"});
  EXPECT_EQ(holder.version_counter, 2u);

  // Unchecking a row that is not checked changes no count, but is a new version.
  update = update_paged_selection(holder, store, now, update->token, RowsScope{{"r5"}}, false, {});
  ASSERT_TRUE(update);
  EXPECT_EQ(update->count, 1u);
  EXPECT_EQ(update->token.version, 3u);

  // The token of the previous version is stale and changes nothing.
  auto old =
      update_paged_selection(holder, store, now, SelectionToken{now, 2}, ClearScope{}, true, {});
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(), "Stale paged selection");
  // The refused scope was a Clear, so a count that is still 1 shows that the token was tested
  // before any bit was touched.
  EXPECT_EQ(holder.selection->selected(), 1u);
  EXPECT_EQ(holder.selection->version(), 3u);
  EXPECT_EQ(holder.version_counter, 3u);

  // Reading a page issues no version, so the token of the last update still fits.
  auto page = paged_selection_page(holder, store, now, update->token, Ids{"r5", "r4"});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->checked, Ids{"r4"});
  auto stale_page = paged_selection_page(holder, store, now, SelectionToken{now, 2}, {});
  ASSERT_FALSE(stale_page);
  EXPECT_EQ(stale_page.error().message(), "Stale paged selection");

  // A reset starts over at the next version.
  reset = reset_paged_selection(holder, store, now);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->token.version, 4u);
  EXPECT_EQ(reset->count, 0u);
}

// Branch and query scopes pass over unavailable rows silently, while a Rows scope that names one
// is refused as a whole.
TEST(PagedSelection, BranchAndQueryScopesTakeOnlyAvailableRows) {
  std::vector<CandidateRow> rows;
  for (int i = 0; i < 6; ++i) {
    // Odd rows are photos and even rows are text files; rows 0 to 2 lie under "x" and rows 3 to 5
    // under "y". Rows 1 and 3 are then made unavailable in two different ways, which leaves r5 as
    // the one available photo.
    CandidateRow r = plain_row("r" + std::to_string(i), i % 2 ? "a.jpg" : "b.txt");
    r.folders = {"Original Structure", i < 3 ? "x" : "y"};
    rows.push_back(r);
  }
  rows[1].recoverable = false;
  auto j = std::make_shared<JournalNameDisplay>();
  j->journal_only = true;
  rows[3].journal_name = j;
  const ResultStore store = store_of(rows);
  const QueryStamp now = stamp_of(store);
  SelectionHolder holder;
  auto state = reset_paged_selection(holder, store, now);
  ASSERT_TRUE(state);
  const Ids all = {"r0", "r1", "r2", "r3", "r4", "r5"};
  state = update_paged_selection(holder, store, now, state->token,
                                 BranchScope{{"Original Structure", "x"}}, true, all);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->checked, (Ids{"r0", "r2"}));
  // Checking the branch again changes no count.
  state = update_paged_selection(holder, store, now, state->token,
                                 BranchScope{{"Original Structure", "x"}}, true, all);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->count, 2u);

  QueryTicket photos{now, {}};
  photos.query.kind = "Photos";
  state = update_paged_selection(holder, store, now, state->token, QueryScope{photos}, true, all);
  ASSERT_TRUE(state);
  // r0 and r2 are still checked from the branch update: checking a scope adds to the selection and
  // does not replace it.
  EXPECT_EQ(state->checked, (Ids{"r0", "r2", "r5"}));  // r1 and r3 are not available

  // A journal-only id refuses the whole Rows scope.
  auto refused =
      update_paged_selection(holder, store, now, state->token, RowsScope{{"r4", "r3"}}, true, all);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Selection contains unavailable ID");
  // "r4" is available and comes first in the request, so a clear bit here shows that all ids are
  // resolved before the first one is set.
  EXPECT_FALSE(holder.selection->is_set(4));
}

TEST(PagedSelection, EveryRefusalLeavesEverythingAsItWas) {
  const ResultStore store = numbered(100);
  const QueryStamp now = stamp_of(store);
  SelectionHolder holder;
  auto state = reset_paged_selection(holder, store, now);
  ASSERT_TRUE(state);
  state =
      update_paged_selection(holder, store, now, state->token, RowsScope{{"r1", "r2"}}, true, {});
  ASSERT_TRUE(state);
  const SelectionToken token = state->token;

  // One id more than MAX_SELECTION_IDS. They all name the same existing row, so the length of the
  // list is the only ground for refusal.
  Ids many(501, "r1");
  // The stamp differs from the current one in the revision alone, 1 against 0, and the count still
  // fits the store.
  QueryTicket stale_ticket{QueryStamp{9, 1, 100}, {}};
  QueryTicket invalid_ticket{now, {}};
  invalid_ticket.query.relation = "sideways";
  struct Case {
    const char* what;
    SelectionToken token;
    SelectionScope scope;
    Ids ids;
    const char* text;
  };
  // Each case breaks one rule and keeps the rest valid, so the expected text shows which test
  // refused it. The Clear scopes are the sharpest probes: applied too early, they would wipe the
  // two checked rows.
  const std::vector<Case> cases = {
      {"projection ids", token, ClearScope{}, many, "Too many selection projection IDs"},
      {"stale token", SelectionToken{now, 1}, ClearScope{}, {}, "Stale paged selection"},
      {"other stamp",
       SelectionToken{QueryStamp{9, 1, 100}, token.version},
       ClearScope{},
       {},
       "Stale paged selection"},
      {"explicit ids", token, RowsScope{many}, {}, "Too many explicit selection IDs"},
      {"unknown id", token, RowsScope{{"r3", "nope"}}, {}, "Selection contains unavailable ID"},
      {"deep branch", token, BranchScope{Ids(129, "x")}, {}, "Invalid folder query"},
      {"long name", token, BranchScope{Ids{std::string(4097, 'x')}}, {}, "Invalid folder query"},
      {"stale ticket", token, QueryScope{stale_ticket}, {}, "Stale candidate query"},
      {"invalid query", token, QueryScope{invalid_ticket}, {}, "Invalid candidate query"},
  };
  for (const auto& tc : cases) {
    // The words are copied because words() is a view into the selection itself; a kept span would
    // change along with it and the comparison below would prove nothing.
    const std::vector<std::uint64_t> words(holder.selection->words().begin(),
                                           holder.selection->words().end());
    auto r = update_paged_selection(holder, store, now, tc.token, tc.scope, true, tc.ids);
    ASSERT_FALSE(r) << tc.what;
    EXPECT_EQ(r.error().message(), tc.text) << tc.what;
    EXPECT_EQ(std::vector<std::uint64_t>(holder.selection->words().begin(),
                                         holder.selection->words().end()),
              words)
        << tc.what;
    EXPECT_EQ(holder.selection->selected(), 2u) << tc.what;
    EXPECT_EQ(holder.selection->version(), token.version) << tc.what;
    // The counter has to stay as well: a refusal that raised it would leave a gap before the next
    // version.
    EXPECT_EQ(holder.version_counter, token.version) << tc.what;
  }
  // A store that no longer has the stamp's rows.
  const ResultStore grown = numbered(101);
  // Stamp and token agree with the selection here. Only the store differs, with 101 rows against
  // the stamp's 100, so row numbers could no longer be relied on.
  auto r = update_paged_selection(holder, grown, now, token, ClearScope{}, true, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Stale paged selection");
  // No selection at all.
  SelectionHolder none;
  auto nothing = update_paged_selection(none, store, now, token, ClearScope{}, true, {});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "Stale paged selection");
  EXPECT_EQ(paged_selection_page(none, store, now, token, {}).error().message(),
            "Stale paged selection");
  auto page = paged_selection_page(holder, store, now, token, many);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "Too many selection projection IDs");
}

// The page command wants the exact current token, while the refresh command also takes one from an
// earlier revision if the selection has not changed since. The selection starts at revision 5 with
// version 2, moves to revision 6, and is then changed there.
TEST(PagedSelection, TokensAcrossPhotoMetadataRevisions) {
  ResultStore store = numbered(10);
  const QueryStamp before = stamp_of(store, 5);
  SelectionHolder holder;
  auto state = reset_paged_selection(holder, store, before);
  ASSERT_TRUE(state);
  state = update_paged_selection(holder, store, before, state->token, RowsScope{{"r1"}}, true, {});
  ASSERT_TRUE(state);
  const SelectionToken old = state->token;

  // Photo metadata attached: the revision goes up by one and the selection follows.
  engine::PhotoMetadata photo;
  photo.status = "ok";
  photo.date_taken = "2024-01-01T10:00:00";
  ASSERT_TRUE(store.set_candidate_photo_metadata(1, photo));
  const QueryStamp after = stamp_of(store, 6);
  // Advancing moves only the stamp. Version and base revision stay, because the bits did not
  // change, and that is what later lets the old token be carried.
  advance_selection_stamp(*holder.selection, before, after);
  EXPECT_EQ(holder.selection->stamp(), after);
  EXPECT_EQ(holder.selection->version(), old.version);
  EXPECT_EQ(holder.selection->base_revision(), 5u);

  auto page = paged_selection_page(holder, store, after, old, Ids{"r1"});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "Stale paged selection");
  // The old token has revision 5, which is not below the base revision 5, and its version still
  // matches, so it is exchanged for one with the new stamp. The result has two layers: the outer
  // one holds errors, and the inner one is empty when the token cannot be carried.
  auto carried = refresh_paged_selection(holder, store, after, old, Ids{"r1"});
  ASSERT_TRUE(carried);
  ASSERT_TRUE(*carried);
  EXPECT_EQ((*carried)->token, (SelectionToken{after, old.version}));
  EXPECT_EQ((*carried)->checked, Ids{"r1"});

  // After a further update, a token from before it cannot be carried.
  state =
      update_paged_selection(holder, store, after, (*carried)->token, RowsScope{{"r2"}}, true, {});
  ASSERT_TRUE(state);
  // The update raised the version to 3 and the base revision to 6. Both tokens still say version
  // 2, so the second one fails although its revision is current. This is an empty answer and not
  // an error.
  for (const SelectionToken& t : {old, (*carried)->token}) {
    auto r = refresh_paged_selection(holder, store, after, t, {});
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  auto fresh = refresh_paged_selection(holder, store, after, state->token, Ids{"r1", "r2"});
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ((*fresh)->checked, (Ids{"r1", "r2"}));

  // Steps that are not one revision up leave the stamp.
  const QueryStamp current = holder.selection->stamp();
  // From revision 6 with 10 rows these are, in order: a jump of two revisions, a different first
  // field, a different row count, and no step at all.
  for (const QueryStamp& next :
       {QueryStamp{9, 8, 10}, QueryStamp{8, 7, 10}, QueryStamp{9, 7, 11}, QueryStamp{9, 6, 10}}) {
    advance_selection_stamp(*holder.selection, current, next);
    EXPECT_EQ(holder.selection->stamp(), current);
  }
  // A proper step from 5 to 6, but the selection is already at 6, so `before` is not its stamp and
  // nothing moves.
  advance_selection_stamp(*holder.selection, QueryStamp{9, 5, 10}, QueryStamp{9, 6, 10});
  EXPECT_EQ(holder.selection->stamp(), current);
  auto last = new_selection_bitmap(QueryStamp{1, std::numeric_limits<std::uint64_t>::max(), 1}, 1);
  ASSERT_TRUE(last);
  // One more than the highest revision wraps to 0, and this must not pass for a step up by one.
  advance_selection_stamp(*last, last->stamp(), QueryStamp{1, 0, 1});
  EXPECT_EQ(last->stamp().revision, std::numeric_limits<std::uint64_t>::max());
}

TEST(PagedSelection, VersionExhausted) {
  const ResultStore store = numbered(3);
  const QueryStamp now = stamp_of(store);
  SelectionHolder holder;
  auto state = reset_paged_selection(holder, store, now);
  ASSERT_TRUE(state);
  // The counter is set by hand to its last value, so the next version would wrap to 0 and old
  // version numbers could come round again.
  holder.version_counter = std::numeric_limits<std::uint64_t>::max();
  auto reset = reset_paged_selection(holder, store, now);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message(), "Selection version exhausted");
  // The failed reset kept the old selection, so this token is still current and the refusal comes
  // from the counter alone.
  auto update =
      update_paged_selection(holder, store, now, state->token, RowsScope{{"r0"}}, true, {});
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().message(), "Selection version exhausted");
  EXPECT_EQ(holder.selection->selected(), 0u);
  EXPECT_EQ(holder.selection->version(), 1u);
}

// Random Clear, Rows, Branch and Query updates on 10,000 generated rows,
// against a plain set of row numbers.
TEST(PagedSelection, RandomUpdatesMatchAPlainSet) {
  // Both seeds are fixed, so a failing step fails again in the next run. The rows are kept beside
  // the store because the reference answers are worked out from them.
  const auto rows = testing::generated_rows(77, 10'000);
  const ResultStore store = store_of(rows);
  const QueryStamp now = stamp_of(store, 3);
  SelectionHolder holder;
  auto state = reset_paged_selection(holder, store, now);
  ASSERT_TRUE(state);
  std::set<std::size_t> reference;
  std::mt19937_64 rng(5);
  auto available = [&](std::size_t i) { return available_for_recovery(rows[i]); };
  // The reference compares categories exactly, so "photos" is another category than "Photos".
  const std::vector<std::string> kinds = {"Photos", "Documents", "Others", "Folders", "photos"};
  const std::vector<std::string> searches = {"", "report", "ΟΔΟΣ", "\\users\\", "zzz"};
  for (int step = 0; step < 300; ++step) {
    const bool check = rng() % 3 != 0;
    SelectionScope scope;
    // The error text this step should give, or empty when it should succeed. Later assignments
    // replace earlier ones, so they have to follow the order in which the command tests things.
    std::optional<std::string> refusal;
    std::set<std::size_t> touched;
    switch (rng() % 4) {
      case 0:
        scope = ClearScope{};
        break;
      case 1: {
        RowsScope s;
        // Zero ids is a valid request: it changes no bit but still takes a new version. The same
        // row may also be drawn twice.
        const std::size_t n = rng() % 8;
        for (std::size_t k = 0; k < n; ++k) {
          const std::size_t i = rng() % rows.size();
          s.ids.push_back(rows[i].id);
          if (!available(i)) refusal = "Selection contains unavailable ID";
          touched.insert(i);
        }
        if (rng() % 20 == 0) {
          s.ids.push_back("no such id");
          refusal = "Selection contains unavailable ID";
        }
        scope = s;
        break;
      }
      case 2: {
        // The parent is a random leading part of a real row's path, from no folders at all up to
        // the whole path.
        const auto& folders = rows[rng() % rows.size()].folders;
        BranchScope s;
        s.parent.assign(folders.begin(), folders.begin() + static_cast<std::ptrdiff_t>(
                                                               rng() % (folders.size() + 1)));
        for (std::size_t i = 0; i < rows.size(); ++i)
          if (available(i) && path_has_prefix(rows[i].folders, s.parent)) touched.insert(i);
        scope = s;
        break;
      }
      default: {
        // About one ticket in fifteen carries revision 2 while the store's stamp has revision 3.
        QueryTicket t{rng() % 15 == 0 ? QueryStamp{9, 2, rows.size()} : now, {}};
        if (t.stamp != now) refusal = "Stale candidate query";
        if (rng() % 2) t.query.kind = kinds[rng() % kinds.size()];
        t.query.search = searches[rng() % searches.size()];
        const std::string lowered = lower_search(t.query);
        // The expected rows are found the slow way, by comparing each row's category as text and
        // testing the query row by row.
        for (std::size_t i = 0; i < rows.size(); ++i) {
          const bool kind_ok = !t.query.kind || *t.query.kind == rows[i].kind;
          if (available(i) && kind_ok && candidate_matches_query(t.query, rows[i], lowered))
            touched.insert(i);
        }
        scope = QueryScope{t};
      }
    }
    // Version 0 is never current here, since the first reset already gave version 1.
    const SelectionToken token = rng() % 25 == 0 ? SelectionToken{now, 0} : state->token;
    // This comes last because a stale token is reported ahead of anything wrong with the scope.
    if (token != state->token) refusal = "Stale paged selection";
    const std::uint64_t counter = holder.version_counter;
    auto next = update_paged_selection(holder, store, now, token, scope, check, {});
    if (refusal) {
      ASSERT_FALSE(next) << step;
      EXPECT_EQ(next.error().message(), *refusal) << step;
      EXPECT_EQ(holder.version_counter, counter) << step;
    } else {
      ASSERT_TRUE(next) << step << ": " << next.error().message();
      // A Clear empties the selection whether the request says check or uncheck.
      if (std::holds_alternative<ClearScope>(scope)) {
        reference.clear();
      } else if (check) {
        reference.insert(touched.begin(), touched.end());
      } else {
        for (std::size_t i : touched) reference.erase(i);
      }
      EXPECT_EQ(holder.version_counter, counter + 1);
      EXPECT_EQ(next->token.version, counter + 1);
      // The state is replaced only on success, so after a refusal the next step still holds a
      // current token.
      state = next;
    }
    ASSERT_EQ(holder.selection->selected(), reference.size()) << step;
    // Counting the bits also catches any set past the last row: 10,000 rows take 157 words, which
    // leaves 48 spare bits that the loop over the rows never looks at.
    std::uint64_t popcount = 0;
    for (std::uint64_t w : holder.selection->words()) popcount += std::popcount(w);
    ASSERT_EQ(popcount, reference.size()) << step;
    for (std::size_t i = 0; i < rows.size(); ++i)
      ASSERT_EQ(holder.selection->is_set(i), reference.contains(i)) << step << " row " << i;
  }
}

}  // namespace
}  // namespace kld::store
