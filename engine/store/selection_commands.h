// The four selection commands over the application state's selection slot
// and version counter. The caller holds the application lock and has run
// its stamp check (which answers `current`); each function then refuses or
// changes the holder as a whole: a refused request leaves the bits, the
// count, the version and the counter as they were.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/store/paged_selection.h"

namespace kld::store {

struct SelectionHolder {
  std::uint64_t version_counter = 0;  // the last version issued
  std::optional<PagedSelection> selection;
};

// A new, empty selection at the next version, replacing any other.
StoreResult<SelectionState> reset_paged_selection(SelectionHolder& holder, const ResultStore& store,
                                                  const QueryStamp& current);

// Which of the ids are checked in the token's version.
StoreResult<SelectionState> paged_selection_page(const SelectionHolder& holder,
                                                 const ResultStore& store,
                                                 const QueryStamp& current,
                                                 const SelectionToken& token,
                                                 std::span<const std::string> ids);

// Checks or unchecks the scope's rows and issues the next version.
StoreResult<SelectionState> update_paged_selection(SelectionHolder& holder,
                                                   const ResultStore& store,
                                                   const QueryStamp& current,
                                                   const SelectionToken& token,
                                                   const SelectionScope& scope, bool check,
                                                   std::span<const std::string> ids);

// Carries a token across photo-metadata revisions of the stamp: the state
// with the current stamp, or none when the token cannot be carried forward
// (the front end then starts a new selection).
StoreResult<std::optional<SelectionState>> refresh_paged_selection(
    const SelectionHolder& holder, const ResultStore& store, const QueryStamp& current,
    const SelectionToken& token, std::span<const std::string> ids);

}  // namespace kld::store
