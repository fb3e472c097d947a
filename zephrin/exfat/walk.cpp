#include "zephrin/exfat/walk.h"

#include <algorithm>

#include "base/checked.h"
#include "base/diag.h"
#include "zephrin/exfat/directory.h"
#include "zephrin/exfat/volume.h"

namespace zephrin::exfat {

ExFatDirectoryRef ExFatTreeFamily::root() const {
  return ExFatDirectoryRef{volume_->boot.root_cluster, false, std::nullopt};
}

ExFatResult<std::vector<ExFatFileEntry>> ExFatTreeFamily::read(const ExFatDirectoryRef& d,
                                                               std::uint64_t& budget) const {
  auto dir = read_exfat_directory(*volume_, d.first_cluster, d.no_fat_chain, d.length, &budget);
  if (!dir) return std::unexpected(dir.error());
  return std::move(dir->files);
}

std::optional<ExFatDirectoryRef> ExFatTreeFamily::subdirectory(const ExFatFileEntry& e) const {
  if (!e.is_directory() || !volume_->in_heap(e.first_cluster)) return std::nullopt;
  // The clusters from the first one to the heap's end, and the directory
  // limit, bound what the entry's length may claim.
  const std::uint64_t to_heap_end = kld::base::saturating_mul<std::uint64_t>(
      std::uint64_t{volume_->cluster_count()} - (e.first_cluster - 2), volume_->cluster_size());
  return ExFatDirectoryRef{e.first_cluster, e.no_fat_chain(),
                           std::min({e.data_length, to_heap_end, MAX_DIRECTORY_BYTES})};
}

// Each directory cluster is read once in a sound tree; chains that run into
// a shared tail could otherwise make a crafted volume read it again for
// every directory that starts inside it.
std::uint64_t ExFatTreeFamily::read_budget() const {
  const std::uint64_t readable = volume_->readable_cluster_end();
  return 4 * (readable > 2 ? readable - 2 : 0) + 1024;
}

ExFatError ExFatTreeFamily::budget_exhausted() const {
  return ExFatError::unsupported("directory reads of the walk exceed its cluster budget");
}

ExFatTreeWalk exfat_tree_walk(const ExFatVolume& volume,
                              std::optional<zephrin::fs::WalkFilter> filter,
                              const zephrin::block::CancelHook* hook) {
  return ExFatTreeWalk(ExFatTreeFamily(volume), std::move(filter), hook);
}

std::vector<ExFatWalkEntry> walk_exfat_tree(const ExFatVolume& volume) {
  ExFatTreeWalk lazy = exfat_tree_walk(volume, std::nullopt, nullptr);
  std::vector<ExFatWalkEntry> out;
  while (auto step = lazy.next()) {
    if (auto* bad = std::get_if<ExFatTreeWalk::Unreadable>(&*step)) {
      kld::base::diag_event(
          kld::base::Level::Debug, "zephrin::exfat", "directory unreadable",
          {{"cluster", bad->first_cluster.value_or(0)}, {"error", bad->error.message()}});
      continue;
    }
    auto& listed = std::get<ExFatTreeWalk::Listed>(*step);
    out.push_back({std::move(listed.entry), std::move(listed.path), listed.under_deleted});
  }
  return out;
}

}  // namespace zephrin::exfat
