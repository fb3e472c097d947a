// The rows a recovery, a photo-metadata batch or a RAW validation works on:
// what the front end sent (a selection token, ids bound to a stamp, or bare
// ids) turned into the exact stored rows, and copied out so the long work
// can run after the application lock is released.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/text_list.h"
#include "engine/store/paged_selection.h"
#include "engine/store/result_store.h"

namespace kld::store {

// Rows of the store in ascending row order, each once. Held as the store's
// shared immutable values, so they are also the owned copies a recovery
// works on: a later change of the store puts new values in place and
// leaves these as they were.
using ResolvedRows = std::vector<ResultStore::SharedRow>;

// The rows whose bits are set, when the token is current and `count` is
// the selected count (the front end confirms how many it recovers).
StoreResult<ResolvedRows> recovery_selection_from_paged(const ResultStore& store,
                                                        const PagedSelection& selection,
                                                        const QueryStamp& current,
                                                        const SelectionToken& token,
                                                        std::uint64_t count);

// The rows the ids name, when the expected stamp is current; every id must
// name a distinct row available for recovery.
StoreResult<ResolvedRows> resolve_recovery_selection(const ResultStore& store,
                                                     const QueryStamp& expected,
                                                     const QueryStamp& current,
                                                     std::span<const std::string> ids);
StoreResult<ResolvedRows> resolve_recovery_selection(const ResultStore& store,
                                                     const QueryStamp& expected,
                                                     const QueryStamp& current,
                                                     const base::TextList& ids);

// Those whose row is recoverable.
ResolvedRows collect_recovery_candidates(const ResolvedRows& rows);
// Those whose row is recoverable, not a deleted directory, and in "Photos".
ResolvedRows collect_photo_candidates(const ResolvedRows& rows);
// All of them, in the same order; the list handed over is taken as it is.
ResolvedRows clone_selected_candidates(const ResolvedRows& rows);
ResolvedRows clone_selected_candidates(ResolvedRows&& rows);

}  // namespace kld::store
