/*
 * Runs the selection operations on a holder, which pairs the current selection with the last
 * version number issued. A new version is taken as the counter plus one, and the counter is moved
 * up to it only after the projection for the caller has answered. Reset and update hand out a
 * token with that version, which later calls present again. Page and refresh only read the holder,
 * and refresh also accepts a token whose revision lags behind the current one.
 */
#include "engine/store/selection_commands.h"

#include <limits>

namespace kld::store {

namespace {

constexpr std::uint64_t LAST_VERSION = std::numeric_limits<std::uint64_t>::max();

}  // namespace

StoreResult<SelectionState> reset_paged_selection(SelectionHolder& holder, const ResultStore& store,
                                                  const QueryStamp& current) {
  // Tested before the addition, since the largest value plus one would wrap to 0.
  if (holder.version_counter == LAST_VERSION)
    return store_error(StoreError::Kind::SelectionVersionExhausted);
  auto fresh = new_selection_bitmap(current, holder.version_counter + 1);
  if (!fresh) return std::unexpected(fresh.error());
  // Projects from the local bitmap, so an error here leaves the holder's old selection in place.
  auto state = project_paged_selection(store, *fresh, current, {});
  if (!state) return std::unexpected(state.error());
  holder.selection = std::move(*fresh);
  holder.version_counter = holder.selection->version();
  return state;
}

StoreResult<SelectionState> paged_selection_page(const SelectionHolder& holder,
                                                 const ResultStore& store,
                                                 const QueryStamp& current,
                                                 const SelectionToken& token,
                                                 std::span<const std::string> ids) {
  // Compares the whole token, so a lagging stamp is refused here even when the version is right.
  if (!holder.selection || holder.selection->token() != token)
    return store_error(StoreError::Kind::StalePagedSelection);
  return project_paged_selection(store, *holder.selection, current, ids);
}

StoreResult<SelectionState> update_paged_selection(SelectionHolder& holder,
                                                   const ResultStore& store,
                                                   const QueryStamp& current,
                                                   const SelectionToken& token,
                                                   const SelectionScope& scope, bool check,
                                                   std::span<const std::string> ids) {
  // Counted before any bit changes, because the ids are not used until the projection at the end.
  if (ids.size() > MAX_SELECTION_IDS) return store_error(StoreError::Kind::TooManyProjectionIds);
  if (holder.version_counter == LAST_VERSION)
    return store_error(StoreError::Kind::SelectionVersionExhausted);
  if (!holder.selection) return store_error(StoreError::Kind::StalePagedSelection);
  PagedSelection& selection = *holder.selection;
  if (auto changed = update_paged_selection_bits(store, selection, current, token, scope, check);
      !changed)
    return std::unexpected(changed.error());
  // The number comes from the holder's counter, which outlives each selection, so a reset does not
  // start again at an old version.
  selection.record_change(holder.version_counter + 1);
  // The stamps were just proven and the ids counted, so the projection
  // answers; the counter follows the version only then.
  auto state = project_paged_selection(store, selection, current, ids);
  if (state) holder.version_counter = selection.version();
  return state;
}

StoreResult<std::optional<SelectionState>> refresh_paged_selection(
    const SelectionHolder& holder, const ResultStore& store, const QueryStamp& current,
    const SelectionToken& token, std::span<const std::string> ids) {
  const auto& selection = holder.selection;
  // Session, count and version must agree, but the revision may lag: with base 3 and current 7, a
  // token at 5 is carried and one at 2 is not. The empty optional is a successful answer, not an
  // error.
  if (!selection || selection->stamp() != current || selection->version() != token.version ||
      token.stamp.session != current.session || token.stamp.count != current.count ||
      token.stamp.revision < selection->base_revision() || token.stamp.revision > current.revision)
    return std::optional<SelectionState>();
  auto state = project_paged_selection(store, *selection, current, ids);
  if (!state) return std::unexpected(state.error());
  return std::optional<SelectionState>(std::move(*state));
}

}  // namespace kld::store
