/*
 * Keeps a selection of rows as a bitmap, one bit per row index, tied to the stamp of the rows it
 * was made for. A new bitmap starts empty, updates check or uncheck rows by scope, and a
 * projection tells which of the given ids are checked. Updates and projections compare stamps
 * first, since a row index means nothing for another set of rows. An update finishes its checks
 * before it changes a bit, so a refused one leaves the selection as it was.
 */
#include "engine/store/paged_selection.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

#include "engine/store/folder_pages.h"

namespace kld::store {

namespace {

// The token names the current stamp, the store has the stamp's rows, and the
// selection is the token's version on the same stamp.
bool token_is_current(const ResultStore& store, const PagedSelection& selection,
                      const QueryStamp& current, const SelectionToken& token) {
  return token.stamp == current && store.size() == current.count &&
         selection.version() == token.version && selection.stamp() == current;
}

}  // namespace

StoreResult<PagedSelection> new_selection_bitmap(const QueryStamp& stamp, std::uint64_t version) {
  PagedSelection s;
  // Rounds up without adding to the count first, which could overflow: 128 rows need 2 words, 130
  // need 3, and none need 0.
  const std::uint64_t words = stamp.count / 64 + (stamp.count % 64 != 0);
  try {
    // No store holds more rows than its index can number.
    if (stamp.count > IdIndex::MAX_ROWS) throw std::length_error("selection");
    s.words_.assign(static_cast<std::size_t>(words), 0);
  } catch (const std::bad_alloc&) {
    return store_error(StoreError::Kind::SelectionMemory);
  } catch (const std::length_error&) {
    return store_error(StoreError::Kind::SelectionMemory);
  }
  s.stamp_ = stamp;
  s.version_ = version;
  // Stays at the revision of creation; advance_selection_stamp moves stamp_ alone.
  s.base_revision_ = stamp.revision;
  return s;
}

StoreResult<SelectionState> project_paged_selection(const ResultStore& store,
                                                    const PagedSelection& selection,
                                                    const QueryStamp& current,
                                                    std::span<const std::string> ids) {
  if (current != selection.stamp() || current.count != store.size())
    return store_error(StoreError::Kind::StalePagedSelection);
  if (ids.size() > MAX_SELECTION_IDS) return store_error(StoreError::Kind::TooManyProjectionIds);
  SelectionState state;
  state.token = selection.token();
  // Counts the whole selection, not just the ids asked about.
  state.count = selection.selected();
  for (const auto& id : ids) {
    const auto row = store.lookup_candidate_id(id);
    // Unknown ids are passed over without an error. The result follows the order of the ids, and
    // an id given twice is listed twice.
    if (row && selection.is_set(*row)) state.checked.push_back(id);
  }
  return state;
}

StoreResult<std::vector<std::size_t>> resolve_explicit_selection(const ResultStore& store,
                                                                 std::span<const std::string> ids) {
  std::vector<std::size_t> rows;
  rows.reserve(ids.size());
  for (const auto& id : ids) {
    const auto row = store.lookup_candidate_id(id);
    // All or nothing: one unknown or unavailable id fails the whole list. The test of row must
    // come first, as it guards the dereference.
    if (!row || !store.digest(*row).available)
      return store_error(StoreError::Kind::SelectionUnavailableId);
    rows.push_back(*row);
  }
  return rows;
}

StoreResult<void> update_paged_selection_bits(const ResultStore& store, PagedSelection& selection,
                                              const QueryStamp& current,
                                              const SelectionToken& token,
                                              const SelectionScope& scope, bool check) {
  // Comes before the scopes are told apart, so even clearing needs a current token.
  if (!token_is_current(store, selection, current, token))
    return store_error(StoreError::Kind::StalePagedSelection);

  if (std::holds_alternative<ClearScope>(scope)) {
    std::fill(selection.words_.begin(), selection.words_.end(), 0);
    // The fill goes past set_selection_bit, so the count is reset by hand. The check flag plays no
    // part here.
    selection.selected_ = 0;
    return {};
  }
  if (const auto* rows = std::get_if<RowsScope>(&scope)) {
    if (rows->ids.size() > MAX_SELECTION_IDS)
      return store_error(StoreError::Kind::TooManyExplicitIds);
    // Unchecking is held to the same rule as checking: an unavailable id is refused either way.
    auto resolved = resolve_explicit_selection(store, rows->ids);
    if (!resolved) return std::unexpected(resolved.error());
    for (std::size_t row : *resolved) set_selection_bit(selection, row, check);
    return {};
  }
  if (const auto* branch = std::get_if<BranchScope>(&scope)) {
    if (!parent_path_fits(branch->parent)) return store_error(StoreError::Kind::InvalidFolderQuery);
    for (std::size_t i = 0; i < store.size(); ++i) {
      // An empty parent takes in every available row.
      if (store.digest(i).available && path_has_prefix(store[i].row.folders, branch->parent))
        set_selection_bit(selection, i, check);
    }
    return {};
  }
  // The last scope left. A new alternative in the variant needs its own branch above, or std::get
  // throws here.
  const QueryTicket& ticket = std::get<QueryScope>(scope).ticket;
  if (ticket.stamp != current) return store_error(StoreError::Kind::StaleCandidateQuery);
  if (auto valid = validate_candidate_query(ticket.query); !valid)
    return std::unexpected(valid.error());
  const TicketFilter filter(ticket.query, store);
  for (std::size_t i = 0; i < store.size(); ++i) {
    // Unavailable rows are passed over when unchecking too, so their bits stay as they are.
    if (store.digest(i).available && filter.matches(store[i].row, i))
      set_selection_bit(selection, i, check);
  }
  return {};
}

void advance_selection_stamp(PagedSelection& selection, const QueryStamp& before,
                             const QueryStamp& after) {
  // At the largest revision, adding 1 below would wrap to 0 and accept a stamp that starts again
  // from there.
  if (selection.stamp_ != before || before.revision == std::numeric_limits<std::uint64_t>::max())
    return;
  // Accepts a single step within one session and with the same count: from revision 4 to 5, but
  // not to 6. Otherwise the old stamp stays, and later calls with the current stamp report a stale
  // selection.
  if (after.session != before.session || after.count != before.count ||
      after.revision != before.revision + 1)
    return;
  // The bits and the version are kept, but a token carrying the old stamp no longer passes
  // token_is_current.
  selection.stamp_ = after;
}

}  // namespace kld::store
