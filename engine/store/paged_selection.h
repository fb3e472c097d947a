// The checkboxes of the results view, kept by the program: one bit per row of
// the result store, bound to the store state (stamp) the user chose on and to
// a version. Every change issues a new version and every request names the
// version it builds on, so a request from an out-of-date view is refused
// instead of applied to rows the user has not seen.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/store/query_eval.h"
#include "engine/store/result_store.h"

namespace kld::store {

inline constexpr std::size_t MAX_SELECTION_IDS = 500;

// The front end's handle on one version of the selection.
struct SelectionToken {
  QueryStamp stamp;
  std::uint64_t version = 0;
  bool operator==(const SelectionToken&) const = default;
};

// What an update applies to.
struct ClearScope {};
struct RowsScope {
  std::vector<std::string> ids;  // at most 500
};
struct BranchScope {
  std::vector<std::string> parent;  // every available row under the folder
};
struct QueryScope {
  QueryTicket ticket;  // every available row the ticket's query matches
};
using SelectionScope = std::variant<ClearScope, RowsScope, BranchScope, QueryScope>;

// The answer of the selection commands: the current token, the selected
// count, and which of the requested ids are checked, in request order.
struct SelectionState {
  SelectionToken token;
  std::uint64_t count = 0;
  std::vector<std::string> checked;
};

class PagedSelection {
 public:
  const QueryStamp& stamp() const { return stamp_; }
  std::uint64_t version() const { return version_; }
  std::uint64_t selected() const { return selected_; }
  // The stamp revision at which the selection was made or last changed: the
  // oldest a token may be and still be carried forward.
  std::uint64_t base_revision() const { return base_revision_; }
  SelectionToken token() const { return {stamp_, version_}; }
  std::span<const std::uint64_t> words() const { return words_; }
  // A row beyond the words reads as clear.
  bool is_set(std::size_t row) const {
    return row / 64 < words_.size() && (words_[row / 64] >> (row % 64) & 1) != 0;
  }
  // An update changed the bits: its new version, and the current revision
  // as the base.
  void record_change(std::uint64_t version) {
    version_ = version;
    base_revision_ = stamp_.revision;
  }

 private:
  friend StoreResult<PagedSelection> new_selection_bitmap(const QueryStamp& stamp,
                                                          std::uint64_t version);
  friend void set_selection_bit(PagedSelection& selection, std::size_t row, bool set);
  friend StoreResult<void> update_paged_selection_bits(const ResultStore& store,
                                                       PagedSelection& selection,
                                                       const QueryStamp& current,
                                                       const SelectionToken& token,
                                                       const SelectionScope& scope, bool check);
  friend void advance_selection_stamp(PagedSelection& selection, const QueryStamp& before,
                                      const QueryStamp& after);

  std::vector<std::uint64_t> words_;
  QueryStamp stamp_;
  std::uint64_t version_ = 0;
  std::uint64_t selected_ = 0;
  std::uint64_t base_revision_ = 0;
};

// A selection of the stamp's rows with every bit clear, or "Not enough
// available memory for paged selection".
StoreResult<PagedSelection> new_selection_bitmap(const QueryStamp& stamp, std::uint64_t version);

// Sets or clears one bit (a row beyond the bitmap is left alone); the count
// changes only when the bit does.
inline void set_selection_bit(PagedSelection& selection, std::size_t row, bool set) {
  if (row / 64 >= selection.words_.size()) return;
  std::uint64_t& word = selection.words_[row / 64];
  const std::uint64_t bit = std::uint64_t{1} << (row % 64);
  if (((word & bit) != 0) == set) return;
  word ^= bit;
  if (set) {
    ++selection.selected_;
  } else {
    --selection.selected_;
  }
}

// The selection's state with the requested ids (at most 500) that are checked.
StoreResult<SelectionState> project_paged_selection(const ResultStore& store,
                                                    const PagedSelection& selection,
                                                    const QueryStamp& current,
                                                    std::span<const std::string> ids);

// Checks (or unchecks) the scope's rows. Every refusal comes before any bit
// changes.
StoreResult<void> update_paged_selection_bits(const ResultStore& store, PagedSelection& selection,
                                              const QueryStamp& current,
                                              const SelectionToken& token,
                                              const SelectionScope& scope, bool check);

// The row numbers of the ids in request order; each must name a row
// available for recovery, else "Selection contains unavailable ID".
StoreResult<std::vector<std::size_t>> resolve_explicit_selection(const ResultStore& store,
                                                                 std::span<const std::string> ids);

// Moves the selection's stamp from `before` to `after` when only the
// revision went up by one (photo metadata attached): the rows did not move.
void advance_selection_stamp(PagedSelection& selection, const QueryStamp& before,
                             const QueryStamp& after);

}  // namespace kld::store
