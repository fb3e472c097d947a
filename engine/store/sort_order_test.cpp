// The sort order of query results: each column, where rows without a value
// go in each direction, and the id tie-break.
#include "engine/store/sort_order.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/store/store_test_support.h"

namespace kld::store {
namespace {

using testing::plain_row;

// The ids of the rows in the order of the column and direction.
std::vector<std::string> ordered(std::vector<CandidateRow> rows, SortColumn column,
                                 bool descending) {
  // The matches point into the by-value parameter rows, which stays alive and unmoved until the
  // ids have been copied out.
  std::vector<QueryMatch> m;
  // The loop variable must be a reference: a match keeps the row's address, and a per-iteration
  // copy would leave it dangling.
  for (const auto& r : rows) m.push_back(make_query_match(r, row_digest(r), column));
  std::sort(m.begin(), m.end(), [&](const QueryMatch& a, const QueryMatch& b) {
    return compare_by_sort_column(column, descending, a, b) < 0;
  });
  std::vector<std::string> ids;
  for (const auto& x : m) ids.push_back(x.row->id);
  return ids;
}

using Ids = std::vector<std::string>;

TEST(SortOrder, NamesCompareAsBytes) {
  const std::vector<CandidateRow> rows = {plain_row("1", "b.jpg"), plain_row("2", "a.jpg"),
                                          plain_row("3", "B.jpg")};
  // Upper case sorts before lower case because B is 0x42, a is 0x61 and b is 0x62.
  EXPECT_EQ(ordered(rows, SortColumn::Name, false), (Ids{"3", "2", "1"}));
  EXPECT_EQ(ordered(rows, SortColumn::Name, true), (Ids{"1", "2", "3"}));
  // Prefixes first; bytes above 0x7F after ASCII; names longer than the key.
  const std::vector<CandidateRow> more = {
      plain_row("1", "abcdefghij2"),
      plain_row("2", "abcdefghij1"),
      plain_row("3", "abcdefgh"),
      plain_row("4", "abc"),
      plain_row("5", "ábc"),
      plain_row("6", "abc\x01"),
      plain_row("7", ""),
  };
  // "abc" precedes "abc\x01" because its zero padding meets 0x01 in the fourth byte. Rows 2 and 1
  // differ only in the eleventh byte, so the second key decides. The accented name starts with
  // 0xC3 in UTF-8 and goes last.
  EXPECT_EQ(ordered(more, SortColumn::Name, false), (Ids{"7", "4", "6", "3", "2", "1", "5"}));
  // Names that agree in their first sixteen bytes, and NUL bytes within them.
  const std::vector<CandidateRow> long_names = {
      plain_row("1", "東京タワー 9.jpg"), plain_row("2", "東京タワー 10.jpg"),
      plain_row("3", std::string("ab\0", 3)), plain_row("4", std::string("ab\0\0", 4)),
      plain_row("5", "ab")};
  // Five three-byte characters and a space fill the sixteen key bytes, so the full texts decide,
  // and '1' sorts before '9' although 10 is the larger number. The three "ab" names have equal
  // keys and are ordered by their lengths 2, 3 and 4.
  EXPECT_EQ(ordered(long_names, SortColumn::Name, false), (Ids{"5", "3", "4", "2", "1"}));
}

TEST(SortOrder, EqualNamesByIdAscendingInBothDirections) {
  const std::vector<CandidateRow> rows = {plain_row("b", "same"), plain_row("c", "same"),
                                          plain_row("a", "same"), plain_row("z", "other")};
  EXPECT_EQ(ordered(rows, SortColumn::Name, false), (Ids{"z", "a", "b", "c"}));
  // Only "other" changes its end; the three equal names stay a, b, c.
  EXPECT_EQ(ordered(rows, SortColumn::Name, true), (Ids{"a", "b", "c", "z"}));
}

TEST(SortOrder, SizesThatAreNotNumbersStayLast) {
  const std::vector<CandidateRow> rows = {
      plain_row("a", "x", "10"),
      plain_row("b", "x", "9"),
      plain_row("c", "x", "abc"),
      plain_row("d", "x", ""),
      plain_row("e", "x", "+1"),
      plain_row("f", "x", " 2"),
      plain_row("g", "x", "18446744073709551616"),
  };
  // 9 before 10 shows a numeric comparison, as texts would sort the other way. The last value is
  // 2^64, one more than 64 bits can hold, and counts as no size. Rows c to g all lack a size, so
  // their ids order them.
  EXPECT_EQ(ordered(rows, SortColumn::Size, false), (Ids{"b", "a", "c", "d", "e", "f", "g"}));
  EXPECT_EQ(ordered(rows, SortColumn::Size, true), (Ids{"a", "b", "c", "d", "e", "f", "g"}));
}

TEST(SortOrder, MissingModificationTimeIsTheSmallest) {
  auto at = [](std::string id, std::optional<std::string> modified) {
    CandidateRow r = plain_row(std::move(id));
    r.modified = std::move(modified);
    return r;
  };
  const std::vector<CandidateRow> rows = {at("a", "2024-01-02"), at("b", std::nullopt),
                                          at("c", "2023-01-01"), at("d", std::nullopt)};
  EXPECT_EQ(ordered(rows, SortColumn::Modified, false), (Ids{"b", "d", "c", "a"}));
  // The rows without a time move to the end as a group, but b still precedes d, since the id
  // tie-break ignores the direction.
  EXPECT_EQ(ordered(rows, SortColumn::Modified, true), (Ids{"a", "c", "b", "d"}));
  // Times that agree in their first sixteen bytes, and a prefix of another.
  const std::vector<CandidateRow> close = {
      at("a", "2024-01-02T00:00:09.000000Z"), at("b", "2024-01-02T00:00:01.000000Z"),
      at("c", "2024-01-02T00:00:01"), at("d", "2024-01-02T00:00")};
  // "2024-01-02T00:00" is exactly sixteen bytes, so all four keys are equal and the full texts
  // decide: d is a prefix of the others, and c a prefix of b.
  EXPECT_EQ(ordered(close, SortColumn::Modified, false), (Ids{"d", "c", "b", "a"}));
}

TEST(SortOrder, RowsWithoutCaptureTimeFollowInBothDirections) {
  auto shot = [](std::string id, std::string name, std::optional<std::string> taken) {
    CandidateRow r = plain_row(std::move(id), std::move(name));
    // With no time given the row gets no photo metadata at all, unlike row b below, which has
    // metadata with an hour of 24.
    if (taken) {
      auto p = std::make_shared<engine::PhotoMetadata>();
      p->date_taken = *taken;
      r.photo = p;
    }
    return r;
  };
  const std::vector<CandidateRow> rows = {
      shot("a", "a.jpg", "2024-01-01T10:00:00"), shot("b", "b.jpg", "2024-01-01T24:00:00"),
      shot("c", "c.jpg", "2023-06-01T10:00:00"), shot("d", "d.txt", std::nullopt),
      shot("e", "e.jpg", "2024-01-01T09:59:59"),
  };
  EXPECT_EQ(ordered(rows, SortColumn::Taken, false), (Ids{"c", "e", "a", "b", "d"}));
  // This direction shows that hour 24 counts as no capture time: compared as text, b would come
  // first here, while ascending it would be fourth either way.
  EXPECT_EQ(ordered(rows, SortColumn::Taken, true), (Ids{"a", "e", "c", "b", "d"}));
  // Capture times that agree in their first sixteen bytes.
  const std::vector<CandidateRow> close = {shot("a", "a.jpg", "2024-01-01T10:00:09"),
                                           shot("b", "b.jpg", "2024-01-01T10:00:01"),
                                           shot("c", "c.jpg", "2024-01-01T10:00:05")};
  // The keys end after the minutes, so only the full texts can tell seconds 01, 05 and 09 apart.
  EXPECT_EQ(ordered(close, SortColumn::Taken, false), (Ids{"b", "c", "a"}));
  EXPECT_EQ(ordered(close, SortColumn::Taken, true), (Ids{"a", "c", "b"}));
}

}  // namespace
}  // namespace kld::store
