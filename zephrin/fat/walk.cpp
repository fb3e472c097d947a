#include "zephrin/fat/walk.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/diag.h"

namespace zephrin::fat {

std::string FatWalk::directory_path(std::uint32_t directory) const {
  std::vector<const std::string*> names;
  for (std::uint32_t d = directory; d != 0; d = directories_[d].parent)
    names.push_back(&items_[directories_[d].item].entry.name());
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    out += '\\';
    out += **it;
  }
  return out;
}

std::string FatWalk::path(const Item& item) const {
  std::string out = directory_path(item.directory);
  out += '\\';
  out += item.entry.name();
  return out;
}

FatWalkEntry FatWalk::entry(std::size_t index) const {
  const Item& item = items_[index];
  return FatWalkEntry{item.entry, path(item), item.in_deleted_directory};
}

class FatWalker {
 public:
  static FatResult<void> run(const FatVolume& volume, FatWalk& walk,
                             const std::function<bool(const FatWalk&, std::size_t)>& visit);
};

namespace {

struct WorkItem {
  std::uint32_t directory = 0;
  std::vector<FatDirEntry> entries;
  std::uint32_t depth = 0;
  bool in_deleted = false;
};

// A live tree reads each directory cluster once, and a deleted directory
// only its first cluster, so a walk needs at most about twice the volume's
// clusters. Directory chains that share their tails could otherwise make a
// crafted volume read the same clusters again for every directory that
// starts inside them.
std::uint64_t walk_cluster_budget(const FatVolume& volume) {
  const FatBootSector& boot = volume.boot;
  const std::uint64_t len = volume.source->len();
  const std::uint64_t readable =
      len > boot.data_offset ? (len - boot.data_offset) / boot.cluster_step() : 0;
  return 4 * std::min<std::uint64_t>(boot.cluster_count, readable) + 1024;
}

bool is_dot_entry(const FatDirEntry& e) {
  return !e.long_name && (e.short_name == "." || e.short_name == "..");
}

}  // namespace

FatResult<void> FatWalker::run(const FatVolume& volume, FatWalk& walk,
                               const std::function<bool(const FatWalk&, std::size_t)>& visit) {
  auto root = read_fat_root_dir(volume);
  if (!root) return std::unexpected(root.error());
  std::uint64_t budget = walk_cluster_budget(volume);
  std::unordered_set<std::uint32_t> visited;
  std::vector<WorkItem> stack;
  stack.push_back(WorkItem{0, std::move(*root), 0, false});
  while (!stack.empty()) {
    WorkItem work = std::move(stack.back());
    stack.pop_back();
    for (FatDirEntry& e : work.entries) {
      if (is_dot_entry(e) || e.is_volume_label()) continue;
      const std::size_t index = walk.items_.size();
      if (work.depth <= MAX_OPENED_DEPTH && e.is_directory() &&
          volume.boot.cluster_in_volume(e.first_cluster) &&
          visited.insert(e.first_cluster).second) {
        FatResult<std::vector<FatDirEntry>> children =
            budget == 0 ? std::unexpected(FatError::unsupported(
                              "directory reads of the walk exceed its cluster budget"))
                        : read_fat_directory_budgeted(volume, e.first_cluster, e.deleted, budget);
        if (children) {
          const auto dir = static_cast<std::uint32_t>(walk.directories_.size());
          walk.directories_.push_back(FatWalk::Directory{work.directory, index});
          stack.push_back(
              WorkItem{dir, std::move(*children), work.depth + 1, work.in_deleted || e.deleted});
        } else if (kld::base::diag_enabled(kld::base::Level::Debug)) {
          std::string path = walk.directory_path(work.directory) + '\\' + e.name();
          kld::base::diag_event(kld::base::Level::Debug, "zephrin_fat", "directory unreadable",
                                {{"path", path}, {"error", children.error().message()}});
        }
      }
      walk.items_.push_back(FatWalk::Item{std::move(e), work.directory, work.in_deleted});
      if (visit && !visit(walk, index)) return {};
    }
  }
  return {};
}

FatResult<FatWalk> walk_fat_tree(const FatVolume& volume) {
  FatWalk walk;
  if (auto r = FatWalker::run(volume, walk, {}); !r) return std::unexpected(r.error());
  return walk;
}

FatResult<void> visit_fat_tree(const FatVolume& volume,
                               const std::function<bool(const FatWalk&, std::size_t)>& visit) {
  FatWalk walk;
  return FatWalker::run(volume, walk, visit);
}

FatResult<FatWalkEntry> find_deleted_fat_entry(const FatVolume& volume,
                                               std::uint64_t entry_offset) {
  std::optional<FatWalkEntry> found;
  auto r = visit_fat_tree(volume, [&](const FatWalk& walk, std::size_t index) {
    const FatDirEntry& e = walk.items()[index].entry;
    if (e.entry_offset != entry_offset || !e.deleted || !e.is_plain_file()) return true;
    found = walk.entry(index);
    return false;
  });
  if (!r) return std::unexpected(r.error());
  if (!found)
    return std::unexpected(
        FatError::not_found(fmt::format("no deleted FAT entry at offset {}", entry_offset)));
  return std::move(*found);
}

}  // namespace zephrin::fat
