#include "engine/store/candidate_pages.h"

#include <algorithm>

namespace kld::store {

namespace {

template <class Row>
std::vector<CandidateRow> list_page(const RowStore<Row>& rows, std::uint64_t start,
                                    std::uint64_t limit) {
  const std::uint64_t n = rows.size();
  const std::uint64_t s = std::min(start, n);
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
  if (ticket.stamp != current || current.count != store.size())
    return store_error(StoreError::Kind::StaleCandidateQuery);
  if (auto valid = validate_candidate_query(ticket.query); !valid)
    return std::unexpected(valid.error());
  std::vector<std::string> ids;
  if (limit == 0) return ids;
  const ResultStore& rows = store;
  const TicketFilter filter(ticket.query, store);
  const std::uint64_t want = std::min(limit, MAX_PAGE_ROWS);
  std::uint64_t skipped = 0;
  for (std::size_t i = 0; i < rows.size() && ids.size() < want; ++i) {
    const CandidateRow& row = rows[i].row;
    if (!available_for_recovery(row) || !filter.matches(row, i)) continue;
    if (skipped < start) {
      ++skipped;
      continue;
    }
    ids.push_back(row.id);
  }
  return ids;
}

}  // namespace kld::store
