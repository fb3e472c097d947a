// The names recovered files get on disk, and the user's choice of what to do
// when that name is already taken.
//
// A name from a disk is hostile: it may hold separators, controls, "..",
// device names or more bytes than a file system takes. The safe name is one
// plain component of the destination folder, short enough that its longest
// staged form ("<stem>_9999<ext>.partial") still fits in 255 bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/sources/handle_identity.h"
#include "platform/file_status.h"

namespace kld::engine {

enum class ExistingFilePolicy : std::uint8_t {
  Smart = 0,      // keep both unless an identical file exists
  Skip = 1,       // leave the existing file, write nothing
  Rename = 2,     // always write under a collision name
  Overwrite = 3,  // replace the existing regular file after verification
  Ask = 4,        // ask the user per file
};

// "Invalid existing file policy" unless the text is exactly one of "smart",
// "skip", "rename", "overwrite", "ask".
std::expected<ExistingFilePolicy, std::string> parse_existing_file_policy(std::string_view text);

// The characters kept from a name: at most `max_chars` of them, each control
// and each of < > : " / \ | ? * replaced by "_". Bytes that are not UTF-8
// are first read as U+FFFD.
std::string sanitize_file_name(std::string_view name, std::size_t max_chars);

// The longest safe name, in bytes: with "_9999" and ".partial" added it is
// still a name of at most 255 bytes.
inline constexpr std::size_t MAX_SAFE_NAME_BYTES = 255 - 5 - 8;
inline constexpr std::size_t MAX_SAFE_NAME_CHARS = 150;

// The file or folder name used on disk: sanitized, cut to 150 characters and
// to MAX_SAFE_NAME_BYTES at a character boundary, without trailing dots and
// blanks, "recovered" when nothing is left, and "_" in front of a device
// name.
std::string safe_output_name(std::string_view name);

// The i-th collision name: the name itself for 0, else "{stem}_{i}{ext}"
// (photo.jpg, 1 -> photo_1.jpg; .profile, 3 -> .profile_3).
std::string collision_name(std::string_view name, std::uint32_t i);

// What an existing file looked like: compared field by field before it is
// trusted as a duplicate or replaced. btime is absent where the file system
// does not report one (then on both sides).
struct ExistingFileStamp {
  std::uint64_t size = 0;
  std::optional<kld::platform::FileTime> btime;
  kld::platform::FileTime mtime;
  bool operator==(const ExistingFileStamp&) const = default;
};
ExistingFileStamp stamp_of(const kld::platform::FileStatus& status);

// Whether anything is at `path`, links not followed (a link, a directory or
// a dangling link all exist); the system's text for errors other than
// "not found".
std::expected<bool, std::string> path_exists(const std::string& path);

// The stamp of a plain file at `path` (links not followed), nullopt when
// nothing, a link, a directory or any other object is there.
std::expected<std::optional<ExistingFileStamp>, std::string> regular_file_metadata(
    const std::string& path);

// Asks the user what to do with the existing file at the path: Skip, Rename
// or Overwrite (Ask counts as Skip). Called on the writer's thread; returns
// once the user has answered.
using AskExistingFile = std::function<ExistingFilePolicy(const std::string& existing_path)>;

// The policy applied to one output: Rename for a name ending in ".partial"
// (a staged file is never a target), the asked choice for Ask when the
// target exists, Smart for Ask when it is free, else `policy` unchanged.
std::expected<ExistingFilePolicy, std::string> resolve_existing_policy(const std::string& folder,
                                                                       std::string_view name,
                                                                       ExistingFilePolicy policy,
                                                                       const AskExistingFile& ask);

// True only for Skip when something is at folder/name.
std::expected<bool, std::string> skip_existing_target(const std::string& folder,
                                                      std::string_view name,
                                                      ExistingFilePolicy resolved);

// The resolved absolute path of an existing object (links followed), or the
// system's text.
std::expected<std::string, std::string> resolved_path(const std::string& path);

}  // namespace kld::engine
