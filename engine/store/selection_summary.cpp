/*
 * Works out the figures of a selection by walking the set bits of its bitmap and reading each
 * selected row once. Stamps, path limits and the query are checked first; an empty selection then
 * returns before any row is read. Otherwise row numbers are gathered in batches and passed to one
 * visitor that adds to the summary. A row that is not available, a bit past the store or a total
 * that differs from the selected count replaces the whole answer with an error, so no partial
 * figures are returned.
 */
#include "engine/store/selection_summary.h"

#include <array>
#include <bit>
#include <unordered_map>
#include <unordered_set>

#include "engine/store/file_category.h"
#include "engine/store/folder_pages.h"

namespace kld::store {

StoreResult<SelectionSummary> summarize_paged_selection(
    const ResultStore& store, const PagedSelection& selection, const QueryStamp& current,
    const SelectionToken& token, const QueryTicket& ticket, const std::vector<std::string>& parent,
    const std::vector<std::string>& children) {
  if (token.stamp != current || store.size() != current.count ||
      selection.version() != token.version || selection.stamp() != current)
    return store_error(StoreError::Kind::StalePagedSelection);
  if (ticket.stamp != current || !parent_path_fits(parent) ||
      children.size() > MAX_SUMMARY_CHILDREN)
    return store_error(StoreError::Kind::InvalidOrStaleSummary);
  // Children by name: at most 100, each once.
  std::unordered_map<std::string_view, std::size_t> child_at;
  // The keys are views into `children`, and each index is also the child's place in
  // summary.children. emplace reports false for a repeated name.
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (children[i].size() > MAX_FOLDER_NAME_BYTES || !child_at.emplace(children[i], i).second)
      return store_error(StoreError::Kind::InvalidOrStaleSummary);
  }
  if (auto valid = validate_candidate_query(ticket.query); !valid)
    return std::unexpected(valid.error());

  SelectionSummary summary;
  summary.token = token;
  summary.ticket = ticket;
  summary.parent = parent;
  for (const auto& name : children) summary.children.push_back(SummaryChild{name, 0});
  summary.count = selection.selected();
  summary.known_bytes = "0";
  if (selection.selected() == 0) return summary;

  const TicketFilter filter(ticket.query, store);
  const std::size_t depth = parent.size();
  // Two sizes near the 64-bit limit would already wrap a 64-bit sum.
  u128 bytes = 0;
  std::uint64_t visited = 0;
  auto visit = [&](std::size_t i) -> StoreResult<void> {
    ++visited;
    const RowDigest& digest = store.digest(i);
    if (!digest.available) return store_error(StoreError::Kind::RecoveryUnavailable);
    const CandidateRow& row = store[i].row;
    if (!digest.directory) {
      if (digest.size_known) {
        bytes += digest.size;
      } else {
        ++summary.unknown;
      }
      summary.raw += digest.raw_name;
    }
    // Counted before the folder test below, so matching also covers selected rows outside the
    // parent.
    summary.matching += filter.matches(row, i);
    if (!path_has_prefix(row.folders, parent)) return {};
    ++summary.branch;
    // With parent {"p"}, a row in {"p", "a", "b"} counts for child "a" at folders[1]. A row in
    // {"p"} itself has no folders[1] to read.
    if (row.folders.size() > depth) {
      const auto child = child_at.find(row.folders[depth]);
      if (child != child_at.end()) ++summary.children[child->second].checked;
    }
    return {};
  };
  // Rows are visited in batches of selected row numbers. A row lies apart in
  // memory behind two pointers (its entry, then its folder list), so both are
  // asked for a few rows ahead of the row being read, and the reads of
  // several rows overlap instead of waiting one after another.
  constexpr std::size_t BATCH = 256;
  constexpr std::size_t AHEAD = 8;
  std::array<std::size_t, BATCH> batch;
  const auto words = selection.words();
  std::size_t w = 0;
  // Holds the bits of word w not yet taken, so a batch can fill up in the middle of a word and the
  // next one goes on from there.
  std::uint64_t bits = words.empty() ? 0 : words[0];
  bool past_end = false;  // a set bit beyond the store, after the batch's rows
  while (!past_end) {
    std::size_t n = 0;
    while (n < BATCH) {
      if (bits == 0) {
        if (++w >= words.size()) break;
        bits = words[w];
        continue;
      }
      // In word 2 with lowest set bit 5, this is row 133.
      const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
      // Rows come in rising order, so every later bit is past the end too. The flag lets the rows
      // already gathered be visited first, and an unavailable row among them decides the error.
      if (i >= store.size()) {
        past_end = true;
        break;
      }
      batch[n++] = i;
      // Clears the lowest set bit: 1100 becomes 1000.
      bits &= bits - 1;
    }
    if (n == 0 && !past_end) break;
    for (std::size_t k = 0; k < n; ++k) {
      if (k + AHEAD < n) __builtin_prefetch(&store[batch[k + AHEAD]].row.folders);
      // Finding the folder list means reading the entry, so this runs four rows ahead, after that
      // entry was asked for at eight.
      if (k + AHEAD / 2 < n) {
        const auto& folders = store[batch[k + AHEAD / 2]].row.folders;
        if (!folders.empty()) __builtin_prefetch(folders.data());
      }
      if (auto r = visit(batch[k]); !r) return std::unexpected(r.error());
    }
  }
  if (past_end) return store_error(StoreError::Kind::StaleRecoverySelection);
  // Catches a stored count that is out of step with the bits.
  if (visited != selection.selected()) return store_error(StoreError::Kind::StaleRecoverySelection);
  summary.known_bytes = u128_decimal(bytes);
  return summary;
}

StoreResult<SelectionSummary> paged_selection_summary(
    const SelectionHolder& holder, const ResultStore& store, const QueryStamp& current,
    const SelectionToken& token, const QueryTicket& ticket, const std::vector<std::string>& parent,
    const std::vector<std::string>& children) {
  if (!holder.selection) return store_error(StoreError::Kind::StalePagedSelection);
  return summarize_paged_selection(store, *holder.selection, current, token, ticket, parent,
                                   children);
}

}  // namespace kld::store
