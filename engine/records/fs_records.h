// JSON form of the file-system kind and of the tagged file-system object id.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "engine/json/json_reader.h"
#include "engine/json/json_writer.h"
#include "zephrin/fs/object_id.h"

namespace kld::engine {

using zephrin::fs::FileSystemKind;
using zephrin::fs::FileSystemObjectId;

// In declaration order of FileSystemKind.
inline constexpr std::array<std::string_view, 10> FILE_SYSTEM_KIND_TEXTS = {
    "ntfs", "fat12", "fat16", "fat32", "ex-fat", "ext", "hfs", "hfs-plus", "apfs", "unknown"};
// The tags of the object id's variants, in variant order.
inline constexpr std::array<std::string_view, 5> OBJECT_ID_TAGS = {"ntfs", "fat", "ex-fat", "ext",
                                                                   "carved"};

std::string_view file_system_kind_text(FileSystemKind kind);
std::expected<FileSystemKind, JsonError> file_system_kind_from_text(std::string_view text);
std::expected<FileSystemKind, JsonError> read_file_system_kind(JsonReader& r);
void write_json(JsonOut& o, FileSystemKind kind);
std::expected<void, CacheStreamError> write_file_system_kind(FileSystemKind kind,
                                                             CacheValueWriter& w);

// The variant index the tag names.
std::expected<std::size_t, JsonError> object_id_tag_from_text(std::string_view text);
std::expected<std::size_t, JsonError> json_read_object_id_tag(JsonReader& r);
std::expected<FileSystemObjectId, JsonError> read_file_system_object_id(JsonReader& r);
void write_json(JsonOut& o, const FileSystemObjectId& id);
std::expected<void, CacheStreamError> write_file_system_object_id(const FileSystemObjectId& id,
                                                                  CacheValueWriter& w);

// Same variant and equal members (a stream that is none differs from "").
bool file_system_object_id_eq(const FileSystemObjectId& a, const FileSystemObjectId& b);
// Covers the variant and every member, so equal ids hash alike.
std::size_t hash_file_system_object_id(const FileSystemObjectId& id);

// The key under which the session cache indexes restored candidates: an id
// and two one-byte values of the cache's own.
struct CacheObjectKey {
  FileSystemObjectId id;
  std::uint8_t first = 0;
  std::uint8_t second = 0;
  bool operator==(const CacheObjectKey&) const = default;
};
bool cache_object_key_eq(const CacheObjectKey& a, const CacheObjectKey& b);

struct FileSystemObjectIdHash {
  std::size_t operator()(const FileSystemObjectId& id) const {
    return hash_file_system_object_id(id);
  }
};
struct CacheObjectKeyHash {
  std::size_t operator()(const CacheObjectKey& k) const {
    return hash_file_system_object_id(k.id) * 31 + (std::size_t{k.first} << 8 | k.second);
  }
};

}  // namespace kld::engine
