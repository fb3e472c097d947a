#include "zephrin/exfat/walk.h"

#include <fmt/format.h>

#include <optional>
#include <unordered_set>

#include "base/diag.h"
#include "zephrin/exfat/directory.h"
#include "zephrin/exfat/volume.h"

namespace zephrin::exfat {

namespace {

struct PendingDirectory {
  std::uint32_t first_cluster = 0;
  std::optional<std::uint64_t> length;
  bool no_fat_chain = false;
  std::string path;
  bool deleted = false;
  std::uint32_t depth = 0;
};

}  // namespace

std::vector<ExFatWalkEntry> walk_exfat_tree(const ExFatVolume& volume) {
  std::unordered_set<std::uint32_t> seen;
  std::vector<PendingDirectory> pending;
  std::vector<ExFatWalkEntry> out;
  pending.push_back({volume.boot.root_cluster, std::nullopt, false, {}, false, 0});
  while (!pending.empty()) {
    PendingDirectory dir = std::move(pending.back());
    pending.pop_back();
    if (!seen.insert(dir.first_cluster).second || dir.depth > MAX_WALK_DEPTH) continue;
    auto read = read_exfat_directory(volume, dir.first_cluster, dir.no_fat_chain, dir.length);
    if (!read) {
      kld::base::diag_event(kld::base::Level::Debug, "zephrin::exfat", "directory unreadable",
                            {{"cluster", dir.first_cluster}, {"error", read.error().message()}});
      continue;
    }
    for (ExFatFileEntry& f : read->files) {
      std::string path = fmt::format("{}\\{}", dir.path, f.name);
      if (f.is_directory() && volume.in_heap(f.first_cluster)) {
        pending.push_back({f.first_cluster, f.data_length, f.no_fat_chain(), path,
                           dir.deleted || f.deleted, dir.depth + 1});
      }
      out.push_back({std::move(f), std::move(path), dir.deleted});
    }
  }
  return out;
}

}  // namespace zephrin::exfat
