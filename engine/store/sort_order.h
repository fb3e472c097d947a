// The one total order of a query's matching rows: by the sort column, rows
// without a value in fixed places, ties broken by id.
#pragma once

#include <compare>
#include <cstdint>

#include "engine/store/candidate_query.h"
#include "engine/store/candidate_row.h"
#include "engine/store/row_digest.h"

namespace kld::store {

// One row that passed every filter of a query, with fixed-width keys of its
// sort value and id: most comparisons never touch the row. Kept small, since
// a query over every row of a large store holds one per row.
struct QueryMatch {
  const CandidateRow* row = nullptr;
  // Texts: their first sixteen bytes, big-endian, zero-padded, so unequal
  // keys order two texts as the texts do. Sizes: the number in key[0].
  std::uint64_t key[2] = {0, 0};
  std::uint32_t id_key = 0;    // the id's first four bytes, likewise
  std::uint16_t key_size = 0;  // the text's length, saturating
  bool present = false;        // the row has a value in the column
};

// The capture time is read only for the "taken" column.
QueryMatch make_query_match(const CandidateRow& row, const RowDigest& digest, SortColumn column);

// Less: a comes before b. Equal only for the same id.
std::strong_ordering compare_by_sort_column(SortColumn column, bool descending, const QueryMatch& a,
                                            const QueryMatch& b);

}  // namespace kld::store
