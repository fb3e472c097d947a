// Windows of the candidate list: plain pages in arrival order, and the ids of
// a window of the rows a query ticket selects.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/store/query_eval.h"
#include "engine/store/result_store.h"

namespace kld::store {

// A page of rows in arrival order with the stamp of the moment it was cut.
struct LivePage {
  QueryStamp stamp;
  std::uint64_t start = 0;  // the effective start
  std::vector<CandidateRow> rows;
};

// Rows min(start, n) up to at most 4000 of them, copied.
std::vector<CandidateRow> store_candidate_page(const ResultStore& store, std::uint64_t start,
                                               std::uint64_t limit);
std::vector<CandidateRow> live_candidate_list_page(const LiveRowList& rows, std::uint64_t start,
                                                   std::uint64_t limit);

// The ids of the rows available for recovery that `keep(row, n)` keeps, in
// row order: the first `start` skipped, then at most min(limit, 4000); the
// walk stops once the window is full.
template <class Keep>
std::vector<std::string> available_id_window(const ResultStore& store, std::uint64_t start,
                                             std::uint64_t limit, Keep&& keep) {
  std::vector<std::string> ids;
  const std::uint64_t want = std::min(limit, MAX_PAGE_ROWS);
  std::uint64_t skipped = 0;
  for (std::size_t i = 0; i < store.size() && ids.size() < want; ++i) {
    if (!store.digest(i).available) continue;
    const CandidateRow& row = store[i].row;
    if (!keep(row, i)) continue;
    if (skipped < start) {
      ++skipped;
      continue;
    }
    ids.push_back(row.id);
  }
  return ids;
}

// The ids of a window of the rows available for recovery that the ticket
// selects, in row order: "Stale candidate query" unless the ticket's stamp is
// the current one and its count the store's, then the query's validation.
StoreResult<std::vector<std::string>> query_selection_page(const ResultStore& store,
                                                           const QueryStamp& current,
                                                           const QueryTicket& ticket,
                                                           std::uint64_t start,
                                                           std::uint64_t limit);

}  // namespace kld::store
