// Windows of the candidate list: plain pages in arrival order, and the ids of
// a window of the rows a query ticket selects.
#pragma once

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

// The ids of a window of the rows available for recovery that the ticket
// selects, in row order: "Stale candidate query" unless the ticket's stamp is
// the current one and its count the store's, then the query's validation.
StoreResult<std::vector<std::string>> query_selection_page(const ResultStore& store,
                                                           const QueryStamp& current,
                                                           const QueryTicket& ticket,
                                                           std::uint64_t start,
                                                           std::uint64_t limit);

}  // namespace kld::store
