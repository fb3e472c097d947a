// One query page: how many rows match, how many can be recovered, the bytes
// they hold, how they split by category, and one window of them in the
// query's order. The same evaluation runs over the store's entries and over
// the live row list.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/store/candidate_query.h"
#include "engine/store/relation_marks.h"
#include "engine/store/result_store.h"

namespace kld::store {

// At most this many rows per page, whatever limit is asked.
inline constexpr std::uint64_t MAX_PAGE_ROWS = 4000;

// A query bound to the stamp for which it was evaluated.
struct QueryTicket {
  QueryStamp stamp;
  CandidateQuery query;
  bool operator==(const QueryTicket&) const = default;
};

struct CandidatePage {
  QueryTicket ticket;  // the query as received, with the expected stamp
  std::uint64_t total = 0;
  std::uint64_t eligible = 0;
  std::string known_bytes;          // decimal, summed in 128 bits
  std::string session_known_bytes;  // every row of the source, whatever the query
  // Rows per category over every filter except the category, in byte order.
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  std::vector<CandidateRow> rows;
};

// Plain decimal digits of an unsigned 128-bit value ("0" for zero).
std::string u128_decimal(u128 value);

// The ticket test of one request: the category (when the query names one),
// candidate_matches_query with the search lower-cased once, and
// relation_allows with the row's mark. Built over the row source the marks
// are computed from; the query must have passed validation. The category
// is compared by the store's category numbers and the search against the
// store's search texts, so a row is touched only for the filters that read
// it.
class TicketFilter {
 public:
  template <class Row>
  TicketFilter(const CandidateQuery& query, const RowStore<Row>& rows)
      : query_(&query),
        lowered_(lower_search(query)),
        marks_(compute_relation_marks(query, rows)),
        texts_(&rows.search_texts()),
        digests_(rows.digests()),
        kind_number_(query.kind ? rows.kinds().find(*query.kind) : std::nullopt),
        no_row_filters_(query.search.empty() && !query.origin && !query.status && !query.folder &&
                        !query.name_evidence && !query.date_from && !query.date_to &&
                        !query.unknown_date && !query.relation) {}

  // Every filter but the category.
  bool passes_row_filters(const CandidateRow& row, std::size_t index) const {
    if (no_row_filters_) return true;
    const bool found = lowered_.empty()
                           ? candidate_matches_query(*query_, row, lowered_)
                           : candidate_matches_query(*query_, row, lowered_, texts_->get(index));
    return found && relation_allows(*query_, row, marks_.empty() ? 0 : marks_[index]);
  }
  bool kind_matches(const CandidateRow& row, std::size_t index) const {
    if (!query_->kind) return true;
    const std::uint8_t kind = digests_[index].kind;
    return kind != OTHER_KIND ? kind_number_ == kind : row.kind == *query_->kind;
  }
  bool matches(const CandidateRow& row, std::size_t index) const {
    return kind_matches(row, index) && passes_row_filters(row, index);
  }
  bool keeps_every_row() const { return no_row_filters_ && !query_->kind; }

 private:
  const CandidateQuery* query_;
  std::string lowered_;
  std::vector<std::uint8_t> marks_;
  const SearchTexts* texts_;
  std::span<const RowDigest> digests_;
  std::optional<std::uint8_t> kind_number_;
  bool no_row_filters_;
};

// "Stale candidate query" when the stamp's count is not the number of rows
// (checked first), "Invalid candidate query" when validation fails; no row
// is read before both pass.
StoreResult<CandidatePage> query_store_candidates(const ResultStore& store,
                                                  const QueryStamp& expected,
                                                  const CandidateQuery& query, std::uint64_t start,
                                                  std::uint64_t limit);
StoreResult<CandidatePage> query_live_candidates(const LiveRowList& rows,
                                                 const QueryStamp& expected,
                                                 const CandidateQuery& query, std::uint64_t start,
                                                 std::uint64_t limit);

}  // namespace kld::store
