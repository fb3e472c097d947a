#include "zephrin/fat/walk.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "base/diag.h"

namespace zephrin::fat {

FatDirectoryRef FatTreeFamily::root() const {
  const FatBootSector& boot = volume_->boot;
  return FatDirectoryRef{boot.fat_type == FatType::Fat32 ? boot.root_cluster : 0, false, true};
}

std::optional<std::uint64_t> FatTreeFamily::key(const FatDirectoryRef& d) const {
  if (d.root && volume_->boot.fat_type != FatType::Fat32) return std::nullopt;
  return d.first_cluster;
}

FatResult<std::vector<FatDirEntry>> FatTreeFamily::read(const FatDirectoryRef& d,
                                                        std::uint64_t& budget) const {
  if (d.root && volume_->boot.fat_type != FatType::Fat32) return read_fat_root_dir(*volume_);
  return read_fat_directory_budgeted(*volume_, d.first_cluster, d.deleted, budget);
}

bool FatTreeFamily::listed(const FatDirEntry& e) const {
  const bool dot = !e.long_name && (e.short_name == "." || e.short_name == "..");
  return !dot && !e.is_volume_label();
}

std::optional<FatDirectoryRef> FatTreeFamily::subdirectory(const FatDirEntry& e) const {
  if (!e.is_directory() || !volume_->boot.cluster_in_volume(e.first_cluster)) return std::nullopt;
  return FatDirectoryRef{e.first_cluster, e.deleted, false};
}

// A live tree reads each directory cluster once, and a deleted directory
// only its first cluster, so a walk needs at most about twice the volume's
// clusters. Directory chains that share their tails could otherwise make a
// crafted volume read the same clusters again for every directory that
// starts inside them.
std::uint64_t FatTreeFamily::read_budget() const {
  const FatBootSector& boot = volume_->boot;
  const std::uint64_t len = volume_->source->len();
  const std::uint64_t readable =
      len > boot.data_offset ? (len - boot.data_offset) / boot.cluster_step() : 0;
  return 4 * std::min<std::uint64_t>(boot.cluster_count, readable) + 1024;
}

FatError FatTreeFamily::budget_exhausted() const {
  return FatError::unsupported("directory reads of the walk exceed its cluster budget");
}

FatTreeWalk fat_tree_walk(const FatVolume& volume, std::optional<zephrin::fs::WalkFilter> filter,
                          const zephrin::block::CancelHook* hook) {
  return FatTreeWalk(FatTreeFamily(volume), std::move(filter), hook);
}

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

// Builds the whole-tree listing from the lazy walk: each directory the walk
// queued becomes a link to its parent's entry once it is read.
class FatWalker {
 public:
  static FatResult<void> run(const FatVolume& volume, FatWalk& walk,
                             const std::function<bool(const FatWalk&, std::size_t)>& visit) {
    FatTreeWalk lazy = fat_tree_walk(volume, std::nullopt, nullptr);
    // Walk numbers of queued directories -> their entry's index.
    std::unordered_map<std::uint64_t, std::size_t> queued;
    // Walk numbers of read directories -> their index in the listing.
    std::unordered_map<std::uint64_t, std::uint32_t> opened{{0, 0}};
    while (auto step = lazy.next()) {
      if (auto* bad = std::get_if<FatTreeWalk::Unreadable>(&*step)) {
        if (bad->root) return std::unexpected(std::move(bad->error));
        kld::base::diag_event(kld::base::Level::Debug, "zephrin_fat", "directory unreadable",
                              {{"path", bad->path}, {"error", bad->error.message()}});
        continue;
      }
      auto& listed = std::get<FatTreeWalk::Listed>(*step);
      auto dir = opened.find(listed.directory);
      if (dir == opened.end()) {
        const auto number = static_cast<std::uint32_t>(walk.directories_.size());
        const std::size_t own = queued.at(listed.directory);
        const std::uint32_t parent = walk.items_[own].directory;
        walk.directories_.push_back(FatWalk::Directory{parent, own});
        queued.erase(listed.directory);
        dir = opened.emplace(listed.directory, number).first;
      }
      const std::size_t index = walk.items_.size();
      if (listed.queued) queued.emplace(*listed.queued, index);
      walk.items_.push_back(
          FatWalk::Item{std::move(listed.entry), dir->second, listed.under_deleted});
      if (visit && !visit(walk, index)) return {};
    }
    return {};
  }
};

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
