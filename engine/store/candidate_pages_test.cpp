// Candidate pages: plain windows in arrival order and the ids a query ticket
// selects.
#include "engine/store/candidate_pages.h"

#include <gtest/gtest.h>

#include "engine/store/store_test_support.h"

namespace kld::store {
namespace {

using testing::entry_of;
using testing::plain_row;

// Reduces rows to their ids, so an expectation can state membership and order in one comparison.
std::vector<std::string> ids_of(const std::vector<CandidateRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// Row i gets the id "r" followed by i, so an id in a page tells the position it was taken from.
ResultStore numbered_store(std::size_t n) {
  ResultStore store;
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_TRUE(store.append_candidate(entry_of(plain_row("r" + std::to_string(i)))));
  return store;
}

TEST(CandidatePages, PlainWindows) {
  const ResultStore store = numbered_store(10);
  // Five rows are asked for from position 8 of 10, so the window is cut to the two that exist.
  EXPECT_EQ(ids_of(store_candidate_page(store, 8, 5)), (std::vector<std::string>{"r8", "r9"}));
  EXPECT_TRUE(store_candidate_page(store, 12, 5).empty());
  EXPECT_TRUE(store_candidate_page(store, 0, 0).empty());
  EXPECT_EQ(store_candidate_page(store, 0, 10).size(), 10u);
  const ResultStore big = numbered_store(4500);
  // A page holds at most 4000 rows whatever count is asked for; the next page starts at 4000 and
  // gives the remaining 500.
  EXPECT_EQ(store_candidate_page(big, 0, 10000).size(), 4000u);
  EXPECT_EQ(store_candidate_page(big, 4000, 10000).size(), 500u);
  // Adding this start to this count would wrap around in 64 bits; the expected answer is still an
  // empty page.
  EXPECT_TRUE(store_candidate_page(big, UINT64_MAX, UINT64_MAX).empty());

  auto live =
      LiveRowList::index_candidates({plain_row("a"), plain_row("b"), plain_row("c")}, nullptr);
  ASSERT_TRUE(live);
  // The live list follows the same window rule: start 1, count 1 gives the second row.
  EXPECT_EQ(ids_of(live_candidate_list_page(*live, 1, 1)), std::vector<std::string>{"b"});
  // A page is a copy: the store's rows stay as they were.
  auto page = store_candidate_page(store, 0, 1);
  page[0].name = "changed";
  EXPECT_EQ(store[0].row.name, "file.txt");
}

TEST(CandidatePages, QuerySelectionListsAvailableMatchingRows) {
  ResultStore store;
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"p1", "a.jpg"}, {"d1", "b.txt"}, {"p2", "c.jpg"}, {"p3", "d.JPG"}, {"p4", "e.jpg"}};
  for (const auto& [id, name] : rows)
    ASSERT_TRUE(store.append_candidate(entry_of(plain_row(id, name))));
  // p2 cannot be recovered; p3 is journal-only.
  CandidateEntry p2 = store[2];
  p2.row.recoverable = false;
  ASSERT_TRUE(store.replace_candidate(2, p2));
  CandidateEntry p3 = store[3];
  auto j = std::make_shared<JournalNameDisplay>();
  j->journal_only = true;
  p3.row.journal_name = j;
  ASSERT_TRUE(store.replace_candidate(3, p3));

  // The third number is the row count of the store, five here; a stamp with another count is
  // refused below.
  const QueryStamp current{1, 0, 5};
  QueryTicket ticket{current, {}};
  ticket.query.kind = "Photos";
  auto ids = query_selection_page(store, current, ticket, 0, 10);
  ASSERT_TRUE(ids);
  // d1 is not in the category, p2 is not recoverable and p3 is journal-only, which leaves p1 and
  // p4 in arrival order.
  EXPECT_EQ(*ids, (std::vector<std::string>{"p1", "p4"}));
  // The start counts matching rows, not store positions: skipping one match passes p1 and gives
  // p4, although p4 is at position 4 of the store.
  EXPECT_EQ(*query_selection_page(store, current, ticket, 1, 10), std::vector<std::string>{"p4"});
  EXPECT_TRUE(query_selection_page(store, current, ticket, 2, 10)->empty());
  EXPECT_TRUE(query_selection_page(store, current, ticket, 0, 0)->empty());
  // The category is compared byte for byte, so a lower-case initial selects nothing, while the
  // search further down ignores case.
  ticket.query.kind = "photos";
  EXPECT_TRUE(query_selection_page(store, current, ticket, 0, 10)->empty());
  ticket.query.kind.reset();
  ticket.query.search = "B.TXT";
  EXPECT_EQ(*query_selection_page(store, current, ticket, 0, 10), std::vector<std::string>{"d1"});

  struct Refusal {
    QueryStamp current;
    QueryStamp ticket;
    const char* text;
  };
  CandidateQuery invalid;
  invalid.name_evidence = "nothing";
  const std::vector<Refusal> refusals = {
      {{1, 0, 5}, {1, 1, 5}, "Stale candidate query"},
      {{1, 0, 5}, {2, 0, 5}, "Stale candidate query"},
      // A stamp whose count is not the store's (the live row list is the row source).
      {{1, 0, 6}, {1, 0, 6}, "Stale candidate query"},
  };
  for (const auto& r : refusals) {
    auto answer = query_selection_page(store, r.current, QueryTicket{r.ticket, {}}, 0, 10);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), r.text);
  }
  // The ticket's stamp is current here, so the refusal comes from the query's own content.
  auto bad = query_selection_page(store, current, QueryTicket{current, invalid}, 0, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid candidate query");
}

TEST(CandidatePages, QuerySelectionStopsAtFourThousand) {
  const ResultStore store = numbered_store(4100);
  const QueryStamp current{1, 0, 4100};
  // 4050 rows lie from position 50 onward; the cap of 4000 ends the page at 50 + 4000 - 1 = 4049.
  auto ids = query_selection_page(store, current, QueryTicket{current, {}}, 50, 10000);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 4000u);
  EXPECT_EQ(ids->front(), "r50");
  EXPECT_EQ(ids->back(), "r4049");
}

}  // namespace
}  // namespace kld::store
