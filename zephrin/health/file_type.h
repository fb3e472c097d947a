// What a candidate's content is (by its first bytes) and what its name
// promises (by its extension).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "zephrin/fs/candidate.h"

namespace zephrin::health {

using zephrin::fs::FileTypeDetection;

// One row of the detection table.
struct FileTypeEntry {
  std::string_view id;
  std::string_view name;
  std::string_view extension;
  std::span<const std::uint8_t> magic;
  std::uint64_t offset = 0;
};

inline constexpr std::size_t FILE_TYPE_COUNT = 31;

// The detection table in search order (the first accepted row wins).
std::span<const FileTypeEntry, FILE_TYPE_COUNT> file_type_table();

// The row whose magic the head carries (MPEG-TS rows need three more packet
// syncs; a Layer III frame with a Xing/Info header counts as MP3), or null.
const FileTypeEntry* detect_file_type(std::span<const std::uint8_t> head);

FileTypeDetection file_type_detection_from_entry(const FileTypeEntry& entry);

// The type the extension after the name's last dot promises, if any.
std::optional<FileTypeDetection> expected_format_from_name(std::string_view name);

}  // namespace zephrin::health
