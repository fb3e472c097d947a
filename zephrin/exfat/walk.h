// The tree walk: every entry set of an exFAT volume, live or deleted, with
// its full path; the lazy walk that the metadata scan pulls set by set, and
// the whole listing built on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zephrin/block/cancel_hook.h"
#include "zephrin/exfat/entries.h"
#include "zephrin/exfat/exfat_error.h"
#include "zephrin/fs/directory_walk.h"

namespace zephrin::exfat {

struct ExFatVolume;

// Directories down to this depth below the root are read.
inline constexpr std::uint32_t MAX_WALK_DEPTH = zephrin::fs::MAX_WALK_DEPTH;

// What reading one directory of the walk needs.
struct ExFatDirectoryRef {
  std::uint32_t first_cluster = 0;
  bool no_fat_chain = false;
  std::optional<std::uint64_t> length;  // none for the root
};

// The exFAT side of the shared directory walk: every file entry set is
// listed, a subdirectory is entered when its first cluster lies in the heap
// (tested when it is read, so a cluster met again is passed over silently),
// its length held to the heap and the directory limit, and all reads share a
// cluster budget.
class ExFatTreeFamily {
 public:
  using Entry = ExFatFileEntry;
  using Error = ExFatError;
  using Directory = ExFatDirectoryRef;
  static constexpr bool VISIT_ON_PUSH = false;

  explicit ExFatTreeFamily(const ExFatVolume& volume) : volume_(&volume) {}

  Directory root() const;
  std::optional<std::uint64_t> key(const Directory& d) const { return d.first_cluster; }
  ExFatResult<std::vector<ExFatFileEntry>> read(const Directory& d, std::uint64_t& budget) const;
  bool listed(const ExFatFileEntry&) const { return true; }
  const std::string& name(const ExFatFileEntry& e) const { return e.name; }
  bool deleted(const ExFatFileEntry& e) const { return e.deleted; }
  std::optional<Directory> subdirectory(const ExFatFileEntry& e) const;
  std::uint64_t read_budget() const;
  ExFatError budget_exhausted() const;

  const ExFatVolume& volume() const { return *volume_; }

 private:
  const ExFatVolume* volume_;
};

using ExFatTreeWalk = zephrin::fs::DirectoryWalk<ExFatTreeFamily>;

// The lazy walk; the volume must outlive it.
ExFatTreeWalk exfat_tree_walk(const ExFatVolume& volume,
                              std::optional<zephrin::fs::WalkFilter> filter,
                              const zephrin::block::CancelHook* hook);

struct ExFatWalkEntry {
  ExFatFileEntry entry;
  std::string path;  // "\dir\name"
  // The directory the entry was found in is deleted or lies under one.
  bool under_deleted_directory = false;
};

// Never fails: a directory that cannot be read is logged and passed over.
std::vector<ExFatWalkEntry> walk_exfat_tree(const ExFatVolume& volume);

}  // namespace zephrin::exfat
