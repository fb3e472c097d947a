/*
 * Cuts bounded windows out of the candidate rows. The two plain page functions share list_page,
 * which works on stored entries and live rows alike because row_of yields the list form of either.
 * query_selection_page first checks that the ticket still fits the store, then lets
 * available_id_window walk the rows with the ticket's filter.
 */
#include "engine/store/candidate_pages.h"

#include <algorithm>

namespace kld::store {

namespace {

template <class Row>
std::vector<CandidateRow> list_page(const RowStore<Row>& rows, std::uint64_t start,
                                    std::uint64_t limit) {
  const std::uint64_t n = rows.size();
  const std::uint64_t s = std::min(start, n);
  // `limit` is capped before the addition, so a huge one cannot wrap. With 10 rows, start 8 and
  // limit 5, this gives 8 to 10, two rows; a start of 20 becomes 10 and the page is empty.
  const std::uint64_t e = std::min(n, s + std::min(limit, MAX_PAGE_ROWS));
  std::vector<CandidateRow> out;
  out.reserve(e - s);
  for (std::uint64_t i = s; i < e; ++i) out.push_back(row_of(rows[i]));
  return out;
}

}  // namespace

std::vector<CandidateRow> store_candidate_page(const ResultStore& store, std::uint64_t start,
                                               std::uint64_t limit) {
  return list_page(store, start, limit);
}

std::vector<CandidateRow> live_candidate_list_page(const LiveRowList& rows, std::uint64_t start,
                                                   std::uint64_t limit) {
  return list_page(rows, start, limit);
}

StoreResult<std::vector<std::string>> query_selection_page(const ResultStore& store,
                                                           const QueryStamp& current,
                                                           const QueryTicket& ticket,
                                                           std::uint64_t start,
                                                           std::uint64_t limit) {
  // Runs ahead of validation and of the zero-limit return, so a stale ticket is an error even when
  // no ids are asked for.
  if (ticket.stamp != current || current.count != store.size())
    return store_error(StoreError::Kind::StaleCandidateQuery);
  if (auto valid = validate_candidate_query(ticket.query); !valid)
    return std::unexpected(valid.error());
  if (limit == 0) return std::vector<std::string>();
  const TicketFilter filter(ticket.query, store);
  // `start` counts rows that are available and match, not positions in the store, so consecutive
  // windows neither overlap nor leave gaps while the stamp holds.
  return available_id_window(store, start, limit, [&](const CandidateRow& row, std::size_t i) {
    return filter.matches(row, i);
  });
}

}  // namespace kld::store
