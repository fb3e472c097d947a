/*
 * Turns a front end's choice of rows into the stored rows a recovery works on, and filters or
 * copies such lists. A choice arrives either as a bit set with a token or as a list of ids. Both
 * ways first compare stamps and counts, then look the rows up, then check that each can be
 * recovered. One bad row refuses the whole request, so a caller never gets a partial list. The
 * collecting functions instead drop unsuitable rows without an error.
 */
#include "engine/store/recovery_selection.h"

#include <bit>

namespace kld::store {

namespace {

template <class Keep>
ResolvedRows kept(const ResolvedRows& rows, Keep&& keep) {
  // The result shares the stored rows with the input and keeps their order; only the list is new.
  ResolvedRows out;
  for (const auto& r : rows)
    if (keep(*r)) out.push_back(r);
  return out;
}

}  // namespace

StoreResult<ResolvedRows> recovery_selection_from_paged(const ResultStore& store,
                                                        const PagedSelection& selection,
                                                        const QueryStamp& current,
                                                        const SelectionToken& token,
                                                        std::uint64_t count) {
  // The version catches a token from before the last selection change, which the stamp alone would
  // not show.
  if (token.stamp != current || store.size() != current.count ||
      selection.version() != token.version || selection.stamp() != current)
    return store_error(StoreError::Kind::StalePagedSelection);
  // Zero is refused even when nothing is selected, so an empty recovery never starts.
  if (count == 0 || count != selection.selected())
    return store_error(StoreError::Kind::StaleRecoverySelection);
  ResolvedRows rows;
  rows.reserve(count);
  const auto words = selection.words();
  for (std::size_t w = 0; w < words.size(); ++w) {
    // Clearing the lowest set bit each round visits rows in ascending order: bits 1 and 3 of word
    // 1 give rows 65 and 67.
    for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
      const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
      if (i >= store.size() || !store.digest(i).available)
        return store_error(StoreError::Kind::RecoveryUnavailable);
      rows.push_back(store.shared(i));
    }
  }
  if (rows.size() != count) return store_error(StoreError::Kind::RecoveryUnavailable);
  return rows;
}

namespace {

template <class Ids>
StoreResult<ResolvedRows> resolve_named_rows(const ResultStore& store, const QueryStamp& expected,
                                             const QueryStamp& current, const Ids& ids) {
  // More ids than rows cannot all be distinct, so they are refused before any lookup.
  if (expected != current || current.count != store.size() || ids.empty() ||
      ids.size() > store.size())
    return store_error(StoreError::Kind::StaleRecoverySelection);
  ResolvedRows rows = store.resolve_candidate_ids(ids);
  // Unknown and repeated ids yield no row of their own, so a shorter result reveals them.
  if (rows.size() != ids.size())
    return store_error(StoreError::Kind::RecoveryUnavailableOrDuplicate);
  for (const auto& r : rows)
    if (!available_for_recovery(r->row))
      return store_error(StoreError::Kind::RecoveryUnavailableOrDuplicate);
  return rows;
}

}  // namespace

StoreResult<ResolvedRows> resolve_recovery_selection(const ResultStore& store,
                                                     const QueryStamp& expected,
                                                     const QueryStamp& current,
                                                     std::span<const std::string> ids) {
  return resolve_named_rows(store, expected, current, ids);
}

StoreResult<ResolvedRows> resolve_recovery_selection(const ResultStore& store,
                                                     const QueryStamp& expected,
                                                     const QueryStamp& current,
                                                     const base::TextList& ids) {
  return resolve_named_rows(store, expected, current, ids);
}

ResolvedRows collect_recovery_candidates(const ResolvedRows& rows) {
  return kept(rows, [](const CandidateEntry& e) { return e.row.recoverable; });
}

ResolvedRows collect_photo_candidates(const ResolvedRows& rows) {
  // The directory flag is read from the entry, not from its row.
  return kept(rows, [](const CandidateEntry& e) {
    return e.row.recoverable && !e.directory && e.row.kind == "Photos";
  });
}

ResolvedRows clone_selected_candidates(ResolvedRows&& rows) { return std::move(rows); }

ResolvedRows clone_selected_candidates(const ResolvedRows& rows) {
  ResolvedRows out;
  out.reserve(rows.size());
  out.insert(out.end(), rows.begin(), rows.end());
  return out;
}

}  // namespace kld::store
