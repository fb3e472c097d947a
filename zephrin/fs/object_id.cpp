/*
 * Turns file-system kinds and object identifiers into text, in a long form for display and a short
 * token for building names. Both identifier functions pass the variant to std::visit with a
 * stateless visitor, which picks the overload for the alternative held. An alternative added to
 * FileSystemObjectId does not compile here until both visitors handle it.
 */
#include "zephrin/fs/object_id.h"

#include <fmt/format.h>

namespace zephrin::fs {

std::string_view to_string(FileSystemKind kind) {
  switch (kind) {
    case FileSystemKind::Ntfs:
      return "NTFS";
    case FileSystemKind::Fat12:
      return "FAT12";
    case FileSystemKind::Fat16:
      return "FAT16";
    case FileSystemKind::Fat32:
      return "FAT32";
    case FileSystemKind::ExFat:
      return "exFAT";
    case FileSystemKind::Ext:
      return "EXT";
    case FileSystemKind::Hfs:
      return "HFS";
    case FileSystemKind::HfsPlus:
      return "HFS+";
    case FileSystemKind::Apfs:
      return "APFS";
    case FileSystemKind::Unknown:
      return "Unknown";
  }
  // Reached when the value matches no enumerator, for example one cast from an out-of-range
  // integer.
  return "Unknown";
}

namespace {
struct DisplayVisitor {
  std::string operator()(const NtfsObject& o) const {
    // Tests presence, not length: a stream that is present but empty still adds the colon, giving
    // "ntfs:5-5:".
    if (o.stream) return fmt::format("ntfs:{}-{}:{}", o.record, o.sequence, *o.stream);
    return fmt::format("ntfs:{}-{}", o.record, o.sequence);
  }
  std::string operator()(const FatObject& o) const { return fmt::format("fat:{}", o.entry_offset); }
  std::string operator()(const ExFatObject& o) const {
    return fmt::format("exfat:{}", o.entry_offset);
  }
  std::string operator()(const ExtObject& o) const {
    return fmt::format("ext:{}-{}", o.inode, o.generation);
  }
  std::string operator()(const CarvedObject& o) const {
    return fmt::format("carved:{}:{}", o.offset, o.type_id);
  }
};

// Tokens leave out the sequence, generation and type_id, so "ntfs:1234-2" and "ntfs:1234-3" both
// shorten to "1234". Compare the identifiers themselves when identity matters.
struct TokenVisitor {
  std::string operator()(const NtfsObject& o) const {
    if (o.stream) return fmt::format("{}:{}", o.record, *o.stream);
    return fmt::format("{}", o.record);
  }
  std::string operator()(const FatObject& o) const { return fmt::format("{}", o.entry_offset); }
  std::string operator()(const ExFatObject& o) const { return fmt::format("{}", o.entry_offset); }
  std::string operator()(const ExtObject& o) const { return fmt::format("{}", o.inode); }
  std::string operator()(const CarvedObject& o) const { return fmt::format("c{}", o.offset); }
};
}  // namespace

std::string to_string(const FileSystemObjectId& id) { return std::visit(DisplayVisitor{}, id); }

std::string object_id_token(const FileSystemObjectId& id) { return std::visit(TokenVisitor{}, id); }

}  // namespace zephrin::fs
