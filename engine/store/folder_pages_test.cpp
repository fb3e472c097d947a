// Folder pages and branch selection pages of the results tree.
#include "engine/store/folder_pages.h"

#include <gtest/gtest.h>

#include "engine/store/store_test_support.h"

namespace kld::store {
namespace {

using testing::entry_of;
using testing::plain_row;
using Names = std::vector<std::string>;

// Gives a row just what the folder code depends on: its place and whether it can be recovered. The
// rest comes from plain_row.
CandidateRow in(std::string id, Names folders, bool available = true, bool directory = false) {
  CandidateRow r = plain_row(std::move(id));
  r.folders = std::move(folders);
  r.recoverable = available;
  r.directory = directory;
  return r;
}

// Moves the store out of its result, so that a test owns it by value.
ResultStore store_of(std::vector<CandidateRow> rows) {
  auto store = testing::store_over(std::move(rows));
  EXPECT_TRUE(store);
  return std::move(*store);
}

// A tree: carved photos, an original structure two deep, a deleted
// directory row, a row that cannot be recovered.
std::vector<CandidateRow> tree() {
  return {
      in("c1", {"Carved Files", "Photos"}),
      in("o1", {"Original Structure"}),
      in("o2", {"Original Structure", "a"}),
      in("o3", {"Original Structure", "b"}, false),
      in("o4", {"Original Structure", "c", "d"}),
      in("d1", {"Original Structure", "c"}, true, true),  // the directory c itself
      in("c2", {"Carved Files", "Others"}),
  };
}

TEST(FolderPages, RootPageCountsChildrenInByteOrder) {
  const ResultStore store = store_of(tree());
  // The last number is the row count and must equal the seven rows of tree(), or the page is
  // refused.
  const QueryStamp stamp{1, 0, 7};
  auto page = store_folder_page(store, stamp, {}, 0, 10);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->stamp, stamp);
  EXPECT_EQ(page->total, 7u);
  // All but o3, the one row built as not recoverable.
  EXPECT_EQ(page->eligible, 6u);
  EXPECT_EQ(page->child_count, 2u);
  // o1, o2, o3, o4 and d1 lie under "Original Structure", which makes five, four of them eligible
  // without o3. 'C' sorts before 'O'.
  EXPECT_EQ(page->children,
            (std::vector<FolderChild>{{"Carved Files", 2, 2}, {"Original Structure", 5, 4}}));
  EXPECT_TRUE(page->parent.empty());
}

TEST(FolderPages, FolderPageAndWindows) {
  const ResultStore store = store_of(tree());
  const QueryStamp stamp{1, 0, 7};
  auto page = store_folder_page(store, stamp, {"Original Structure"}, 0, 10);
  ASSERT_TRUE(page);
  // o1 lies in the folder itself: counted, no child. The directory row of c
  // counts under its own name.
  EXPECT_EQ(page->total, 5u);
  EXPECT_EQ(page->eligible, 4u);
  // The counts add up to 4, not to the total of 5, because o1 has no child name. "b" is listed
  // although nothing in it is eligible, and "c" joins o4, one level deeper, with d1.
  EXPECT_EQ(page->children, (std::vector<FolderChild>{{"a", 1, 1}, {"b", 1, 0}, {"c", 2, 2}}));
  EXPECT_EQ(page->parent, Names{"Original Structure"});

  // Start 2 skips "a" and "b"; limit 1 would also stop before a fourth child.
  auto window = store_folder_page(store, stamp, {"Original Structure"}, 2, 1);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->children, (std::vector<FolderChild>{{"c", 2, 2}}));
  // Start 3 equals the child count, the first value past the end. It is no error, and the totals
  // still describe the whole folder.
  auto past = store_folder_page(store, stamp, {"Original Structure"}, 3, 10);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->children.empty());
  EXPECT_EQ(past->total, 5u);
  EXPECT_EQ(past->eligible, 4u);
  EXPECT_EQ(past->child_count, 3u);
  // A limit of zero is accepted too and gives an empty window.
  EXPECT_TRUE(store_folder_page(store, stamp, {"Original Structure"}, 0, 0)->children.empty());

  // Letter case matters.
  auto lower = store_folder_page(store, stamp, {"original structure"}, 0, 10);
  ASSERT_TRUE(lower);
  // A parent that matches no row is a valid query with zero counts, not a refusal.
  EXPECT_EQ(lower->total, 0u);
  EXPECT_EQ(lower->child_count, 0u);
  // A parent equal to a file row's whole list counts it and gives no child.
  auto full = store_folder_page(store, stamp, {"Original Structure", "c", "d"}, 0, 10);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->total, 1u);
  EXPECT_EQ(full->child_count, 0u);
}

TEST(FolderPages, AtMostTwoHundredChildren) {
  std::vector<CandidateRow> rows;
  // The zero padding makes byte order agree with number order; without it "f10" would sort before
  // "f2". The 250 names also go past the 32 that the tally keeps in its short list, so the map is
  // used as well.
  for (int i = 0; i < 250; ++i)
    rows.push_back(in("r" + std::to_string(i), {fmt::format("f{:03}", i)}));
  const ResultStore store = store_of(rows);
  // Asks for more than the cap of 200. Starting at index 10, the window runs from f010 to f209.
  auto page = store_folder_page(store, QueryStamp{1, 0, 250}, {}, 10, 1000);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->child_count, 250u);
  ASSERT_EQ(page->children.size(), 200u);
  EXPECT_EQ(page->children.front().name, "f010");
  EXPECT_EQ(page->children.back().name, "f209");
}

TEST(FolderPages, LiveRowsGiveTheSamePage) {
  auto live = LiveRowList::index_candidates(tree(), nullptr);
  ASSERT_TRUE(live);
  auto page = live_folder_page(*live, QueryStamp{1, 0, 7}, {"Original Structure"}, 0, 10);
  ASSERT_TRUE(page);
  // The same expected children as for the stored rows, since both calls run the same template.
  EXPECT_EQ(page->children, (std::vector<FolderChild>{{"a", 1, 1}, {"b", 1, 0}, {"c", 2, 2}}));
}

TEST(FolderPages, Refusals) {
  const ResultStore store = store_of(tree());
  const QueryStamp stamp{1, 0, 7};
  // One byte over the limit for a name.
  const std::string long_name(4097, 'n');
  struct Case {
    QueryStamp stamp;
    Names parent;
  };
  // Each case breaks one rule and keeps the others, so no refusal can hide behind another.
  const std::vector<Case> cases = {
      {{1, 0, 6}, {}},                                  // count not the rows'
      {stamp, Names(129, "x")},                         // too deep
      {stamp, Names{"Original Structure", long_name}},  // a name too long
  };
  for (const auto& tc : cases) {
    auto page = store_folder_page(store, tc.stamp, tc.parent, 0, 10);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), "Invalid or stale folder query");
    // The stamp is passed as both expected and current, so the refusal must come from the count or
    // the path. The same fault has a different message here than in the folder page.
    auto branch = query_branch_selection_page(store, tc.stamp, tc.stamp, tc.parent, 0, 10);
    ASSERT_FALSE(branch);
    EXPECT_EQ(branch.error().message(), "Stale candidate query");
  }
  // Exactly 128 names, and then a name of exactly 4096 bytes, are still accepted, though no row
  // lies there.
  EXPECT_TRUE(store_folder_page(store, stamp, Names(128, "x"), 0, 10));
  EXPECT_TRUE(store_folder_page(store, stamp, Names{std::string(4096, 'n')}, 0, 10));
  // Both stamps have the right count of 7 and the path is valid; the difference between the stamps
  // alone causes the refusal.
  auto other = query_branch_selection_page(store, QueryStamp{1, 1, 7}, stamp, {}, 0, 10);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "Stale candidate query");
}

TEST(FolderPages, BranchSelectionListsAvailableRowsInRowOrder) {
  const ResultStore store = store_of(tree());
  const QueryStamp stamp{1, 0, 7};
  auto ids = query_branch_selection_page(store, stamp, stamp, {"Original Structure"}, 0, 10);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (Names{"o1", "o2", "o4", "d1"}));  // not o3, which cannot be recovered
  // Start and limit count the matching rows, not all rows: start 1 skips o1, and o3 takes no place
  // between o2 and o4.
  EXPECT_EQ(*query_branch_selection_page(store, stamp, stamp, {"Original Structure"}, 1, 2),
            (Names{"o2", "o4"}));
  EXPECT_TRUE(query_branch_selection_page(store, stamp, stamp, {}, 0, 0)->empty());
  // Four rows match, so start 4 is just past the end and gives an empty list without an error.
  EXPECT_TRUE(
      query_branch_selection_page(store, stamp, stamp, {"Original Structure"}, 4, 10)->empty());
  std::vector<CandidateRow> many;
  for (int i = 0; i < 4100; ++i) many.push_back(in("m" + std::to_string(i), {"x"}));
  const ResultStore big = store_of(many);
  const QueryStamp s{1, 0, 4100};
  // All 4100 rows match and the limit is larger still, so the 4000 ids show the cap on one page.
  EXPECT_EQ(query_branch_selection_page(big, s, s, {"x"}, 0, 10000)->size(), 4000u);
}

}  // namespace
}  // namespace kld::store
