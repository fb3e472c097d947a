// The tree walk: every entry set of an exFAT volume, live or deleted, with
// its full path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zephrin/exfat/entries.h"

namespace zephrin::exfat {

struct ExFatVolume;

// Directories down to this depth below the root are read.
inline constexpr std::uint32_t MAX_WALK_DEPTH = 128;

struct ExFatWalkEntry {
  ExFatFileEntry entry;
  std::string path;  // "\dir\name"
  // The directory the entry was found in is deleted or lies under one.
  bool under_deleted_directory = false;
};

// Never fails: a directory that cannot be read is logged and passed over.
std::vector<ExFatWalkEntry> walk_exfat_tree(const ExFatVolume& volume);

}  // namespace zephrin::exfat
