// Where a recoverable object lives on its volume, and the file-system kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace zephrin::fs {

enum class FileSystemKind { Ntfs, Fat12, Fat16, Fat32, ExFat, Ext, Hfs, HfsPlus, Apfs, Unknown };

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
using FileSystemObjectId = std::variant<NtfsObject, FatObject, ExFatObject, ExtObject, CarvedObject>;

}  // namespace zephrin::fs
