// Where a recoverable object lives on its volume, and the file-system kinds.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zephrin::fs {

enum class FileSystemKind : std::uint8_t { Ntfs, Fat12, Fat16, Fat32, ExFat, Ext, Hfs, HfsPlus, Apfs, Unknown };

struct NtfsObject {
  std::uint64_t record = 0;
  std::uint16_t sequence = 0;
  std::optional<std::string> stream;
  bool operator==(const NtfsObject&) const = default;
  auto operator<=>(const NtfsObject&) const = default;
};
struct FatObject {
  std::uint64_t entry_offset = 0;
  bool operator==(const FatObject&) const = default;
  auto operator<=>(const FatObject&) const = default;
};
struct ExFatObject {
  std::uint64_t entry_offset = 0;
  bool operator==(const ExFatObject&) const = default;
  auto operator<=>(const ExFatObject&) const = default;
};
struct ExtObject {
  std::uint32_t inode = 0;
  std::uint32_t generation = 0;
  bool operator==(const ExtObject&) const = default;
  auto operator<=>(const ExtObject&) const = default;
};
struct CarvedObject {
  std::uint64_t offset = 0;
  std::string type_id;
  std::string extension;
  bool operator==(const CarvedObject&) const = default;
  auto operator<=>(const CarvedObject&) const = default;
};

// Equality compares the variant and every field; the variant order is the
// stored order (ntfs, fat, ex-fat, ext, carved).
using FileSystemObjectId =
    std::variant<NtfsObject, FatObject, ExFatObject, ExtObject, CarvedObject>;

// Display names used in progress and report texts: "NTFS", "FAT12", "FAT16",
// "FAT32", "exFAT", "EXT", "HFS", "HFS+", "APFS", "Unknown".
std::string_view to_string(FileSystemKind kind);

// Display form: "ntfs:5-5", "ntfs:1234-2:notes", "fat:49152", "exfat:49152",
// "ext:12-3", "carved:4096:jpeg".
std::string to_string(const FileSystemObjectId& id);

// Short key used inside generated names: "1234", "1234:notes", "49152", "12",
// "c4096".
std::string object_id_token(const FileSystemObjectId& id);

}  // namespace zephrin::fs

template <>
struct fmt::formatter<zephrin::fs::FileSystemKind> : fmt::formatter<std::string_view> {
  auto format(zephrin::fs::FileSystemKind k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zephrin::fs::to_string(k), ctx);
  }
};

template <>
struct fmt::formatter<zephrin::fs::FileSystemObjectId> : fmt::formatter<std::string_view> {
  auto format(const zephrin::fs::FileSystemObjectId& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zephrin::fs::to_string(id), ctx);
  }
};
