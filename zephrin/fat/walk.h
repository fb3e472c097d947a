// The walk of a FAT volume's directory tree, live and deleted, with the path
// of every entry: the lazy walk that the metadata scan pulls entry by entry,
// and the whole-tree forms built on it (the listing, a visit, and finding one
// deleted entry again).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zephrin/block/cancel_hook.h"
#include "zephrin/fat/directory.h"
#include "zephrin/fat/fat_error.h"
#include "zephrin/fat/volume.h"
#include "zephrin/fs/directory_walk.h"

namespace zephrin::fat {

// Directories are opened from depths 0..127, so entries are listed down to
// depth 128.
inline constexpr std::uint32_t MAX_OPENED_DEPTH = zephrin::fs::MAX_WALK_DEPTH - 1;

// What reading one directory of the walk needs.
struct FatDirectoryRef {
  std::uint32_t first_cluster = 0;  // 0 for a FAT12/16 root
  bool deleted = false;             // read from its first cluster only
  bool root = false;
};

// The FAT side of the shared directory walk: dot entries and volume labels
// are left out, a subdirectory is entered when its first cluster lies in the
// volume (tested when it is queued), and all reads share a cluster budget.
class FatTreeFamily {
 public:
  using Entry = FatDirEntry;
  using Error = FatError;
  using Directory = FatDirectoryRef;
  static constexpr bool VISIT_ON_PUSH = true;

  explicit FatTreeFamily(const FatVolume& volume) : volume_(&volume) {}

  Directory root() const;
  std::optional<std::uint64_t> key(const Directory& d) const;
  FatResult<std::vector<FatDirEntry>> read(const Directory& d, std::uint64_t& budget) const;
  bool listed(const FatDirEntry& e) const;
  const std::string& name(const FatDirEntry& e) const { return e.name(); }
  bool deleted(const FatDirEntry& e) const { return e.deleted; }
  std::optional<Directory> subdirectory(const FatDirEntry& e) const;
  std::uint64_t read_budget() const;
  FatError budget_exhausted() const;

  const FatVolume& volume() const { return *volume_; }

 private:
  const FatVolume* volume_;
};

using FatTreeWalk = zephrin::fs::DirectoryWalk<FatTreeFamily>;

// The lazy walk; the volume must outlive it.
FatTreeWalk fat_tree_walk(const FatVolume& volume, std::optional<zephrin::fs::WalkFilter> filter,
                          const zephrin::block::CancelHook* hook);

// One entry of the walk with its path ("\" joined, "\name" below the root)
// and whether a directory above it is deleted.
struct FatWalkEntry {
  FatDirEntry entry;
  std::string path;
  bool in_deleted_directory = false;
};

// The walk's entries in walk order. Paths are kept as links to the opened
// directories and spelled out on request, so a deep or wide tree costs
// memory in proportion to its entries, not to the length of its paths.
class FatWalk {
 public:
  struct Item {
    FatDirEntry entry;
    std::uint32_t directory = 0;  // index into directories(); 0 is the root
    bool in_deleted_directory = false;
  };
  struct Directory {
    std::uint32_t parent = 0;
    std::size_t item = 0;  // the directory's own entry (unused for the root)
  };

  const std::vector<Item>& items() const { return items_; }
  std::string path(const Item& item) const;
  FatWalkEntry entry(std::size_t index) const;

 private:
  friend class FatWalker;
  std::string directory_path(std::uint32_t directory) const;
  std::vector<Item> items_;
  std::vector<Directory> directories_{Directory{}};
};

// Every entry of the volume; fails only when the root directory cannot be
// read. Unreadable subdirectories are logged and skipped.
FatResult<FatWalk> walk_fat_tree(const FatVolume& volume);

// The walk, handing each entry to `visit` as it is listed; a false answer
// ends the walk early.
FatResult<void> visit_fat_tree(const FatVolume& volume,
                               const std::function<bool(const FatWalk&, std::size_t)>& visit);

// The first walked entry at that offset that is deleted and a plain file.
FatResult<FatWalkEntry> find_deleted_fat_entry(const FatVolume& volume, std::uint64_t entry_offset);

}  // namespace zephrin::fat
