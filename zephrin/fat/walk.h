// The walk of a FAT volume's whole directory tree, live and deleted, with
// the path of every entry, and finding one deleted entry again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zephrin/fat/directory.h"
#include "zephrin/fat/fat_error.h"
#include "zephrin/fat/volume.h"

namespace zephrin::fat {

// Directories are opened from depths 0..127, so entries are listed down to
// depth 128.
inline constexpr std::uint32_t MAX_OPENED_DEPTH = 127;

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
