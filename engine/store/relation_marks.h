// Rows that report the same bytes more than once: the same physical start,
// a JPEG carved out of a camera RAW file, carved runs that overlap. One mark
// byte per row, computed afresh for each request that asks for it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/store/candidate_entry.h"
#include "engine/store/candidate_query.h"
#include "engine/store/result_store.h"

namespace kld::store {

inline constexpr std::uint8_t MARK_DUPLICATE_START = 1;
inline constexpr std::uint8_t MARK_EMBEDDED_JPEG = 2;
inline constexpr std::uint8_t MARK_OVERLAP = 4;

// One byte per row of the source, in source order; empty when the query's
// relation word reads no marks (none, "carved", "suspect").
template <class Row>
std::vector<std::uint8_t> compute_relation_marks(const CandidateQuery& query,
                                                 const RowStore<Row>& rows);

extern template std::vector<std::uint8_t> compute_relation_marks<CandidateEntry>(
    const CandidateQuery&, const ResultStore&);
extern template std::vector<std::uint8_t> compute_relation_marks<CandidateRow>(
    const CandidateQuery&, const LiveRowList&);

// The query's relation word applied to one row and its mark (0 when the
// marks list is empty).
bool relation_allows(const CandidateQuery& query, const CandidateRow& row, std::uint8_t mark);

}  // namespace kld::store
