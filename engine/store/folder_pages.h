// The results tree, one folder at a time: a folder's child folders with
// their counts, and the ids of the rows under a folder for checking a whole
// branch. The tree is never built; each page is one pass over the rows'
// folder lists.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/store/result_store.h"

namespace kld::store {

inline constexpr std::uint64_t MAX_FOLDER_CHILDREN = 200;

struct FolderChild {
  std::string name;
  std::uint64_t count = 0;     // rows under parent + name
  std::uint64_t eligible = 0;  // of those, available for recovery
  bool operator==(const FolderChild&) const = default;
};

struct FolderPage {
  QueryStamp stamp;  // the stamp the page was computed for
  std::vector<std::string> parent;
  std::uint64_t total = 0;  // rows under the parent
  std::uint64_t eligible = 0;
  std::uint64_t child_count = 0;      // distinct child folders
  std::vector<FolderChild> children;  // a window of them in byte order of names
};

// Whether the row's folder list begins with the parent path (byte-equal
// names). Every row lies under the root, the empty path.
bool path_has_prefix(const std::vector<std::string>& folders, std::span<const std::string> parent);

// At most 128 names, each at most 4096 bytes.
bool parent_path_fits(std::span<const std::string> parent);

// "Invalid or stale folder query" when the stamp's count is not the number
// of rows or the parent path does not fit.
StoreResult<FolderPage> store_folder_page(const ResultStore& store, const QueryStamp& current,
                                          const std::vector<std::string>& parent,
                                          std::uint64_t start, std::uint64_t limit);
StoreResult<FolderPage> live_folder_page(const LiveRowList& rows, const QueryStamp& current,
                                         const std::vector<std::string>& parent,
                                         std::uint64_t start, std::uint64_t limit);

// The ids of a window of the rows available for recovery under the parent,
// in row order: "Stale candidate query" unless the expected stamp is the
// current one, its count the store's, and the parent path fits.
StoreResult<std::vector<std::string>> query_branch_selection_page(
    const ResultStore& store, const QueryStamp& expected, const QueryStamp& current,
    const std::vector<std::string>& parent, std::uint64_t start, std::uint64_t limit);

}  // namespace kld::store
