// Recovery selections and candidate collections.
#include "engine/store/recovery_selection.h"

#include <gtest/gtest.h>

#include "engine/store/selection_commands.h"
#include "engine/store/store_test_support.h"

namespace kld::store {
namespace {

using testing::entry_of;
using testing::plain_row;
using Ids = std::vector<std::string>;

// r0-r3 recoverable files, j journal-only, u not recoverable, p a photo,
// d a deleted directory named like a photo.
ResultStore store_of() {
  // Rows are numbered in the order they are added: r0 to r3 are 0 to 3, then j is 4, u 5, p 6 and
  // d 7. The tests rely on these eight rows and their order.
  std::vector<CandidateEntry> entries;
  for (int i = 0; i < 4; ++i) entries.push_back(entry_of(plain_row("r" + std::to_string(i))));
  CandidateEntry j = entry_of(plain_row("j"));
  auto display = std::make_shared<JournalNameDisplay>();
  display->journal_only = true;
  j.row.journal_name = display;
  entries.push_back(j);
  CandidateEntry u = entry_of(plain_row("u"));
  u.row.recoverable = false;
  entries.push_back(u);
  entries.push_back(entry_of(plain_row("p", "IMG_1.JPG")));
  CandidateEntry d = entry_of(plain_row("d", "IMG_2.JPG"));
  // The flag is set on the entry and on its row alike; the photo collection reads the entry's.
  d.directory = true;
  d.row.directory = true;
  entries.push_back(d);
  auto store = ResultStore::index_candidates(std::move(entries), nullptr);
  EXPECT_TRUE(store);
  return std::move(*store);
}

Ids ids_of(const ResolvedRows& rows) {
  Ids out;
  for (const auto& r : rows) out.push_back(r->row.id);
  return out;
}

TEST(RecoverySelection, FromThePagedSelection) {
  ResultStore store = store_of();
  const QueryStamp now{3, 1, store.size()};
  SelectionHolder holder;
  // The reset gives the first token and the update needs it to go on. The update's own token
  // replaces it in state, and only that one is current afterwards.
  auto state = reset_paged_selection(holder, store, now);
  ASSERT_TRUE(state);
  state = update_paged_selection(holder, store, now, state->token,
                                 RowsScope{{"r3", "r0", "r1", "p"}}, true, {});
  ASSERT_TRUE(state);

  auto rows = recovery_selection_from_paged(store, *holder.selection, now, state->token, 4);
  ASSERT_TRUE(rows) << rows.error().message();
  // The ids were given as r3, r0, r1, p but come back in row order, because the selection is a set
  // of bits and keeps no order of clicks.
  EXPECT_EQ(ids_of(*rows), (Ids{"r0", "r1", "r3", "p"}));

  struct Case {
    SelectionToken token;
    std::uint64_t count;
    const char* text;
  };
  // Four rows are selected, so the counts 3 and 0 fail although the token is current. The other
  // two have the right count but an old version or another revision, and get the message for a
  // stale token.
  const std::vector<Case> cases = {
      {state->token, 3, "Stale or invalid recovery selection"},
      {state->token, 0, "Stale or invalid recovery selection"},
      {SelectionToken{now, 1}, 4, "Stale paged selection"},
      {SelectionToken{QueryStamp{3, 2, store.size()}, state->token.version}, 4,
       "Stale paged selection"},
  };
  for (const auto& tc : cases) {
    auto r = recovery_selection_from_paged(store, *holder.selection, now, tc.token, tc.count);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.text);
  }

  // The copies stay as they were when the store changes after they were taken.
  const ResolvedRows copies = clone_selected_candidates(*rows);
  // A changed copy of row 0 goes back into the store under a new name and marked journal-only,
  // while the copies taken above go on sharing the former value.
  CandidateEntry changed = store[0];
  changed.row.name = "renamed";
  auto display = std::make_shared<JournalNameDisplay>();
  display->journal_only = true;
  changed.row.journal_name = display;
  ASSERT_TRUE(store.replace_candidate(0, changed));
  EXPECT_EQ(copies[0]->row.name, "file.txt");
  EXPECT_EQ(ids_of(copies), (Ids{"r0", "r1", "r3", "p"}));
  // A selected row that became journal-only.
  auto r = recovery_selection_from_paged(store, *holder.selection, now, state->token, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Recovery selection contains unavailable IDs");
}

TEST(RecoverySelection, FromStampedIds) {
  const ResultStore store = store_of();
  const QueryStamp now{3, 1, store.size()};
  auto rows = resolve_recovery_selection(store, now, now, Ids{"p", "r2"});
  ASSERT_TRUE(rows);
  // Ids, too, come back in row order, not in the order asked.
  EXPECT_EQ(ids_of(*rows), (Ids{"r2", "p"}));
  struct Case {
    QueryStamp expected;
    Ids ids;
    const char* text;
  };
  // The message tells the stage of refusal. A repeated, unknown or unrecoverable id is found on
  // lookup, while an empty list, nine ids for eight rows or another revision is refused before it.
  const std::vector<Case> cases = {
      {now, {"r1", "r1"}, "Recovery selection contains unavailable or duplicate IDs"},
      {now, {"r1", "nope"}, "Recovery selection contains unavailable or duplicate IDs"},
      {now, {"j"}, "Recovery selection contains unavailable or duplicate IDs"},
      {now, {"u"}, "Recovery selection contains unavailable or duplicate IDs"},
      {now, {}, "Stale or invalid recovery selection"},
      {now, Ids(9, "r1"), "Stale or invalid recovery selection"},  // more ids than rows
      {QueryStamp{3, 2, store.size()}, {"r1"}, "Stale or invalid recovery selection"},
  };
  for (const auto& tc : cases) {
    auto r = resolve_recovery_selection(store, tc.expected, now, tc.ids);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.text);
  }
  // Both stamps agree with each other here, but their count of 9 does not match the eight rows, so
  // the store's own size must be compared as well.
  const QueryStamp other_count{3, 1, store.size() + 1};
  EXPECT_EQ(
      resolve_recovery_selection(store, other_count, other_count, Ids{"r1"}).error().message(),
      "Stale or invalid recovery selection");
}

TEST(RecoverySelection, Collections) {
  const ResultStore store = store_of();
  // Bare ids: unknown ones dropped, then the rows that cannot be recovered.
  const ResolvedRows named = store.resolve_candidate_ids(Ids{"r1", "nope", "u"});
  EXPECT_EQ(ids_of(collect_recovery_candidates(named)), Ids{"r1"});
  const ResolvedRows photos = store.resolve_candidate_ids(Ids{"p", "d", "r0"});
  // d is dropped as a directory in spite of its photo name, and r0 because it is not in "Photos".
  EXPECT_EQ(ids_of(collect_photo_candidates(photos)), Ids{"p"});
  // The clone filters nothing: d stays in, and the order is the row order the lookup gave.
  EXPECT_EQ(ids_of(clone_selected_candidates(photos)), (Ids{"r0", "p", "d"}));
}

}  // namespace
}  // namespace kld::store
