/*
 * Computes pages of the folder tree straight from the rows' folder lists. One template serves
 * stored and live rows: it keeps the rows under the parent, tallies them by the next folder name,
 * sorts the tallies and copies out the requested window. Branch selection uses the same prefix
 * test but returns row ids. The tally holds views into the rows' strings, so the rows must stay
 * unchanged while a page is being computed.
 */
#include "engine/store/folder_pages.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "engine/store/candidate_pages.h"
#include "engine/store/candidate_query.h"

namespace kld::store {

namespace {

struct ChildCounts {
  std::uint64_t count = 0;
  std::uint64_t eligible = 0;
};

// Rows per child folder, keyed by the rows' own names. A folder has a
// handful of children as a rule: a short list, searched by length first,
// serves those; past it an ordered map keeps any number in bounded time.
class ChildTally {
 public:
  void add(std::string_view name, bool available) {
    ChildCounts& c = counts_for(name);
    ++c.count;
    c.eligible += available;
  }

  // Every child with its counts, in byte order of the names.
  std::map<std::string_view, ChildCounts> sorted() const {
    // No name is in both containers: one reaches many_ only after the search of few_ has failed,
    // and few_ no longer grows by then. The assignment therefore never overwrites counts.
    std::map<std::string_view, ChildCounts> all(many_);
    for (const auto& [name, counts] : few_) all[name] = counts;
    return all;
  }

 private:
  static constexpr std::size_t FEW = 32;

  // The reference may dangle after the next new name, because few_ can reallocate; add uses it at
  // once.
  ChildCounts& counts_for(std::string_view name) {
    // A run of rows in the same child costs one comparison. The size check covers the empty list,
    // where last_ is 0 but names no element.
    if (last_ < few_.size() && few_[last_].first == name) return few_[last_].second;
    for (std::size_t i = 0; i < few_.size(); ++i) {
      const std::string_view known = few_[i].first;
      if (known.size() == name.size() && known == name) {
        last_ = i;
        return few_[i].second;
      }
    }
    // The 33rd distinct name is the first to go to the map; the 32 before it stay where they are.
    if (few_.size() < FEW && many_.empty()) {
      // Taken before the insertion, when the size is still the index of the new element.
      last_ = few_.size();
      return few_.emplace_back(name, ChildCounts{}).second;
    }
    return many_[name];
  }

  std::vector<std::pair<std::string_view, ChildCounts>> few_;
  std::size_t last_ = 0;
  std::map<std::string_view, ChildCounts> many_;
};

template <class Row>
StoreResult<FolderPage> folder_page(const RowStore<Row>& rows, const QueryStamp& current,
                                    const std::vector<std::string>& parent, std::uint64_t start,
                                    std::uint64_t limit) {
  // A stamp whose count differs from the row count describes another set of rows, so it is refused
  // before any row is read.
  if (current.count != rows.size() || !parent_path_fits(parent))
    return store_error(StoreError::Kind::InvalidOrStaleFolderQuery);
  FolderPage page;
  page.stamp = current;
  // Only the window's names are copied.
  ChildTally tally;
  const std::size_t depth = parent.size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const CandidateRow& row = row_of(rows[i]);
    if (!path_has_prefix(row.folders, parent)) continue;
    const bool available = rows.digest(i).available;
    ++page.total;
    page.eligible += available;
    // The name just below the parent is the child: with parent {"A"} a row in {"A", "c", "d"}
    // counts for "c". A row lying in "A" itself has no such name, so total can exceed the sum of
    // the children's counts.
    if (row.folders.size() > depth) tally.add(row.folders[depth], available);
  }
  const auto children = tally.sorted();
  page.child_count = children.size();
  // Advancing past the end would be undefined. A start beyond the last child gives an empty
  // window, with the totals still filled in.
  if (start < children.size()) {
    auto it = children.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(start));
    for (std::uint64_t taken = 0;
         it != children.end() && taken < std::min(limit, MAX_FOLDER_CHILDREN); ++it, ++taken)
      page.children.push_back(
          FolderChild{std::string(it->first), it->second.count, it->second.eligible});
  }
  page.parent = parent;
  return page;
}

}  // namespace

bool path_has_prefix(const std::vector<std::string>& folders, std::span<const std::string> parent) {
  // Checked first, so that folders[i] below stays in range. An empty parent skips the loop and
  // matches every row.
  if (folders.size() < parent.size()) return false;
  for (std::size_t i = 0; i < parent.size(); ++i)
    if (folders[i] != parent[i]) return false;
  return true;
}

bool parent_path_fits(std::span<const std::string> parent) {
  if (parent.size() > MAX_FOLDER_NAMES) return false;
  return std::all_of(parent.begin(), parent.end(),
                     [](const std::string& name) { return name.size() <= MAX_FOLDER_NAME_BYTES; });
}

StoreResult<FolderPage> store_folder_page(const ResultStore& store, const QueryStamp& current,
                                          const std::vector<std::string>& parent,
                                          std::uint64_t start, std::uint64_t limit) {
  return folder_page(store, current, parent, start, limit);
}

StoreResult<FolderPage> live_folder_page(const LiveRowList& rows, const QueryStamp& current,
                                         const std::vector<std::string>& parent,
                                         std::uint64_t start, std::uint64_t limit) {
  return folder_page(rows, current, parent, start, limit);
}

StoreResult<std::vector<std::string>> query_branch_selection_page(
    const ResultStore& store, const QueryStamp& expected, const QueryStamp& current,
    const std::vector<std::string>& parent, std::uint64_t start, std::uint64_t limit) {
  // The caller's stamp must equal the current one, as a window into a changed list would mix rows
  // of two states.
  if (expected != current || current.count != store.size() || !parent_path_fits(parent))
    return store_error(StoreError::Kind::StaleCandidateQuery);
  // The lambda looks at the folder prefix alone; leaving out unavailable rows is the work of
  // available_id_window.
  return available_id_window(store, start, limit, [&](const CandidateRow& row, std::size_t) {
    return path_has_prefix(row.folders, parent);
  });
}

}  // namespace kld::store
