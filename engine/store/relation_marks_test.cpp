// Physical relation marks: duplicate starts, JPEGs embedded in RAW files,
// overlapping spans, and what each relation word lets through.
#include "engine/store/relation_marks.h"

#include <gtest/gtest.h>

#include "engine/store/store_test_support.h"

namespace kld::store {
namespace {

using testing::plain_row;

// A contiguous row at [start, start + size) of the view.
CandidateRow span_row(std::string id, std::optional<std::string> view, std::string start,
                      std::string size, std::string name = "f.bin", bool carved = false) {
  CandidateRow r = plain_row(std::move(id), std::move(name), std::move(size));
  r.physical_view = std::move(view);
  r.physical_start = std::move(start);
  r.physical_contiguous = true;
  // relation_allows passes a row with this deletion value for "carved", and the embedded cases
  // below need it: the same JPEG without it gets no embedded mark.
  if (carved) r.deletion = "Unknown";
  return r;
}

CandidateQuery relation(const char* word) {
  CandidateQuery q;
  q.relation = word;
  return q;
}

// The marks of the rows as a live row list holds them.
std::vector<std::uint8_t> marks_of(const std::vector<CandidateRow>& rows,
                                   const char* word = "overlap") {
  // The list refuses repeated ids, so the rows of one case need distinct ones. The null stop test
  // means the build is never polled.
  auto list = LiveRowList::index_candidates(rows, nullptr);
  // EXPECT rather than ASSERT, because an ASSERT returns without a value and this function has one
  // to return. A failed build then yields an empty list.
  EXPECT_TRUE(list);
  return list ? compute_relation_marks(relation(word), *list) : std::vector<std::uint8_t>{};
}

// The marks are separate bits, so one row can carry several at once: E | O is 2 + 4 = 6.
constexpr std::uint8_t D = MARK_DUPLICATE_START, E = MARK_EMBEDDED_JPEG, O = MARK_OVERLAP;

TEST(RelationMarks, DuplicateStarts) {
  // Non-contiguous rows at the same start are duplicates too; they take no
  // part in the span walks.
  std::vector<CandidateRow> rows = {
      span_row("a", "0", "100", "10"),         span_row("b", "0", "100", "5"),
      span_row("c", "0", "100", "20"),         span_row("d", "1", "100", "5"),
      span_row("e", std::nullopt, "100", "5"), span_row("f", std::nullopt, "100", "5")};
  // Left contiguous, rows a, b and c would also overlap from byte 100 on and carry O; clearing the
  // flag leaves the start rule alone to be tested.
  for (auto& r : rows) r.physical_contiguous = false;
  // Row d has the same start but sits alone on view "1", so it stays unmarked; sizes differ
  // throughout and play no part.
  EXPECT_EQ(marks_of(rows), (std::vector<std::uint8_t>{D, D, D, 0, D, D}));
  // Rows without a view share "legacy-unknown", and only with each other.
  rows[3].physical_view = "legacy-unknown";
  // Given that name as an ordinary view, row d now falls in with e and f, which have no view at
  // all.
  EXPECT_EQ(marks_of(rows), (std::vector<std::uint8_t>{D, D, D, D, D, D}));
}

TEST(RelationMarks, EmbeddedJpegs) {
  struct Case {
    const char* what;
    std::vector<CandidateRow> rows;
    std::vector<std::uint8_t> marks;
  };
  // A JPEG inside its container also overlaps it, hence the O on both rows. Containment includes
  // the end: 9000 + 1000 = 10000 still fits, while 9000 + 1001 = 10001 does not and leaves only O.
  // A shared start gives D and not E. In the "furthest container" case the small one ends at 100 +
  // 50 = 150, so the large one must still be remembered at 5000.
  const std::vector<Case> cases = {
      {"inside a NEF",
       {span_row("raw", "0", "0", "10000", "DSC.NEF"),
        span_row("jpg", "0", "1000", "1000", "x.jpg", true)},
       {O, E | O}},
      {"at the container's start",
       {span_row("raw", "0", "0", "10000", "DSC.NEF"),
        span_row("jpg", "0", "0", "1000", "x.jpg", true)},
       {D | O, D | O}},
      {"ending at the container's end",
       {span_row("raw", "0", "0", "10000", "DSC.nef"),
        span_row("jpg", "0", "9000", "1000", "x.JPEG", true)},
       {O, E | O}},
      {"past the container's end",
       {span_row("raw", "0", "0", "10000", "DSC.nef"),
        span_row("jpg", "0", "9000", "1001", "x.jpg", true)},
       {O, O}},
      {"not carved",
       {span_row("raw", "0", "0", "10000", "DSC.nef"),
        span_row("jpg", "0", "1000", "1000", "x.jpg", false)},
       {O, O}},
      {"on another view",
       {span_row("raw", "0", "0", "10000", "DSC.nef"),
        span_row("jpg", "1", "1000", "1000", "x.jpg", true)},
       {0, 0}},
      {"a carved RAW container, the earlier of equal ends stays",
       {span_row("raw1", "0", "0", "10000", "a.cr2", true),
        span_row("raw2", "0", "10", "9990", "b.arw", true),
        span_row("jpg", "0", "5000", "5000", "x.jpg", true)},
       {O, O, E | O}},
      {"the furthest container decides",
       {span_row("big", "0", "0", "10000", "a.dng"), span_row("small", "0", "100", "50", "b.dng"),
        span_row("jpg", "0", "5000", "100", "x.jpg", true)},
       {O, O, E | O}},
      {"a container of a smaller view is forgotten",
       {span_row("raw", "0", "0", "10000", "a.dng"),
        span_row("jpg", "1", "50", "10", "x.jpg", true)},
       {0, 0}},
  };
  for (const auto& tc : cases) EXPECT_EQ(marks_of(tc.rows), tc.marks) << tc.what;

  // A JPEG that is not contiguous is never embedded.
  std::vector<CandidateRow> rows = {span_row("raw", "0", "0", "10000", "DSC.nef"),
                                    span_row("jpg", "0", "1000", "1000", "x.jpg", true)};
  rows[1].physical_contiguous = false;
  // The RAW row loses its O as well, since its only partner no longer takes part in the walk.
  EXPECT_EQ(marks_of(rows), (std::vector<std::uint8_t>{0, 0}));
}

TEST(RelationMarks, OverlappingSpans) {
  struct Case {
    std::vector<CandidateRow> rows;
    std::vector<std::uint8_t> marks;
  };
  // Spans are half open: 0 + 100 = 100 only touches a start at 100, while a start at 99 shares one
  // byte. In the third case b ends at 20, before c starts at 30, so c is marked only if the walk
  // still remembers that a reaches 1000. In the last case a 64-bit sum for a would wrap to
  // 18446744073709551614, below its own start.
  const std::vector<Case> cases = {
      {{span_row("a", "0", "0", "100"), span_row("b", "0", "100", "100")}, {0, 0}},
      {{span_row("a", "0", "0", "100"), span_row("b", "0", "99", "101")}, {O, O}},
      {{span_row("a", "0", "0", "1000"), span_row("b", "0", "10", "10"),
        span_row("c", "0", "30", "10")},
       {O, O, O}},
      // Row order does not matter: spans are walked in start order.
      {{span_row("c", "0", "30", "10"), span_row("a", "0", "0", "1000")}, {O, O}},
      {{span_row("a", "0", "0", "100"), span_row("b", "1", "50", "100")}, {0, 0}},
      // Ends are held in 128 bits: the sum never wraps.
      {{span_row("a", "0", "18446744073709551615", "18446744073709551615"),
        span_row("b", "0", "18446744073709551615", "1")},
       {D | O, D | O}},
  };
  // These cases carry no name, so the index identifies a failing one.
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(marks_of(cases[i].rows), cases[i].marks) << i;
}

TEST(RelationMarks, RowsThatTakeNoMark) {
  // Only the first row is a valid span. If any other were accepted at start 0 it would give row a
  // a duplicate mark, so the 0 expected for a also checks that the rest are ignored. The number
  // texts are read strictly: a sign, a leading space or letters rule a row out.
  std::vector<CandidateRow> rows = {
      span_row("a", "0", "0", "100"),       span_row("zero", "0", "0", "0"),
      span_row("sign", "0", "+0", "100"),   span_row("space", "0", "0", " 100"),
      span_row("none", "0", "0", "abc"),    span_row("dir", "0", "0", "100"),
      span_row("nostart", "0", "0", "100"),
  };
  rows[5].directory = true;
  rows[6].physical_start.reset();
  EXPECT_EQ(marks_of(rows), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0}));
}

TEST(RelationMarks, OnlyFourWordsReadMarks) {
  // Both rows cover the same bytes, so there are marks to find, and an empty answer can only come
  // from the relation word.
  const std::vector<CandidateRow> rows = {span_row("a", "0", "0", "100"),
                                          span_row("b", "0", "0", "100")};
  for (const char* word : {"overlap", "embedded", "duplicates", "no_overlap"})
    EXPECT_EQ(marks_of(rows, word).size(), 2u) << word;
  // Empty is different from a list of zeros: it says that no marks were computed, and
  // relation_allows is then given 0 for each row.
  for (const char* word : {"carved", "suspect"}) EXPECT_TRUE(marks_of(rows, word).empty());
  auto list = LiveRowList::index_candidates(rows, nullptr);
  ASSERT_TRUE(list);
  EXPECT_TRUE(compute_relation_marks(CandidateQuery{}, *list).empty());
}

TEST(RelationMarks, WhatEachWordLetsThrough) {
  CandidateRow carved = plain_row("c");
  carved.deletion = "Unknown";
  CandidateRow suspect = plain_row("s");
  suspect.metadata_suspect = true;
  const CandidateRow plain = plain_row("p");
  struct Case {
    const char* word;
    const CandidateRow* row;
    std::uint8_t mark;
    bool allowed;
  };
  // "carved" and "suspect" look at the row and ignore the mark, so 0 passes and a full mark does
  // not help. The other words read the mark alone. "duplicates" refuses D | E, so an embedded row
  // does not count there, and "no_overlap" refuses D or E but lets O through.
  const std::vector<Case> cases = {
      {"carved", &carved, 0, true},     {"carved", &plain, D | E | O, false},
      {"suspect", &suspect, 0, true},   {"suspect", &plain, D, false},
      {"overlap", &plain, O, true},     {"overlap", &plain, D | E, false},
      {"embedded", &plain, E, true},    {"embedded", &plain, D | O, false},
      {"duplicates", &plain, D, true},  {"duplicates", &plain, D | E, false},
      {"duplicates", &plain, O, false}, {"no_overlap", &plain, O, true},
      {"no_overlap", &plain, 0, true},  {"no_overlap", &plain, D, false},
      {"no_overlap", &plain, E, false},
  };
  // The mark is cast to int for the message because a std::uint8_t would be printed as a
  // character.
  for (const auto& tc : cases)
    EXPECT_EQ(relation_allows(relation(tc.word), *tc.row, tc.mark), tc.allowed)
        << tc.word << " " << int(tc.mark);
  // Without a relation word even a row with every mark set passes.
  EXPECT_TRUE(relation_allows(CandidateQuery{}, plain, D | E | O));
}

}  // namespace
}  // namespace kld::store
