// Rebuilding a file's path by walking its parent references up to the root,
// with a per-context cache of the parent records met.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "zephrin/ntfs/file.h"
#include "zephrin/ntfs/record.h"
#include "zephrin/ntfs/record_note.h"
#include "zephrin/ntfs/volume.h"

namespace zephrin::ntfs {

// Ancestors below the root a walk accepts.
inline constexpr std::uint64_t MAX_PATH_DEPTH = 1024;

struct ParentInfo {
  struct Loaded {
    std::uint16_t sequence = 0;
    bool in_use = false;
    std::optional<std::string> name;
    FileReference parent;  // of the preferred name; meaningful when named
  };
  // The load error's text, or what the record said.
  std::variant<std::string, Loaded> state;
};

struct NtfsTree {
  SharedVolume volume;
  std::unordered_map<std::uint64_t, ParentInfo> parents;  // only grows
};

struct NtfsPath {
  std::string path;  // backslash-separated; "\?" first when uncertain
  std::vector<RecordNote> notes;
  bool uncertain = false;
  bool through_deleted_directory = false;
};

NtfsTree new_ntfs_tree(SharedVolume volume);

// Never fails: a broken chain ends in a note and an uncertain path.
NtfsPath build_ntfs_tree(NtfsTree& tree, const NtfsFile& file);

}  // namespace zephrin::ntfs
