// What a paged selection holds, for the results view before a recovery: how
// many rows are checked, how many the current query shows, how many lie in
// the open folder and in each of its visible subfolders, how many are camera
// RAW files, and the bytes recovery would write.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store/file_category.h"
#include "engine/store/selection_commands.h"

namespace kld::store {

inline constexpr std::size_t MAX_SUMMARY_CHILDREN = 100;

struct SummaryChild {
  std::string name;
  std::uint64_t checked = 0;  // selected rows under parent + name
  bool operator==(const SummaryChild&) const = default;
};

struct SelectionSummary {
  SelectionToken token;
  QueryTicket ticket;
  std::vector<std::string> parent;
  std::vector<SummaryChild> children;  // in the order requested
  std::uint64_t count = 0;             // the selected count
  std::uint64_t matching = 0;          // selected rows the ticket's query matches
  std::uint64_t branch = 0;            // selected rows under the parent
  std::uint64_t raw = 0;               // selected files with a camera RAW name
  std::uint64_t unknown = 0;           // selected files whose size is not known
  std::string known_bytes;             // of the selected files, summed in 128 bits
};

StoreResult<SelectionSummary> summarize_paged_selection(
    const ResultStore& store, const PagedSelection& selection, const QueryStamp& current,
    const SelectionToken& token, const QueryTicket& ticket, const std::vector<std::string>& parent,
    const std::vector<std::string>& children);

// The command's part after its stamp check: "Stale paged selection" without
// a selection, else the summary.
StoreResult<SelectionSummary> paged_selection_summary(
    const SelectionHolder& holder, const ResultStore& store, const QueryStamp& current,
    const SelectionToken& token, const QueryTicket& ticket, const std::vector<std::string>& parent,
    const std::vector<std::string>& children);

}  // namespace kld::store
