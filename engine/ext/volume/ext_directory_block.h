// One linear EXT directory block: its checksum tail, its live records, and
// the old names left in unused records and in the slack behind each name.
// Also how a raw name is shown and when a record's type agrees with an inode.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ext/volume/ext_error.h"
#include "engine/ext/volume/ext_metadata.h"
#include "engine/ext/volume/ext_superblock.h"

namespace kld::engine::ext {

enum class ExtSlotOrigin : std::uint8_t { LiveRecord, SlackRecord, UnusedSlotName };
inline constexpr std::array<std::string_view, 3> EXT_SLOT_ORIGIN_TEXTS = {
    "LiveRecord", "SlackRecord", "UnusedSlotName"};
std::string_view ext_slot_origin_text(ExtSlotOrigin o);

struct DirectoryRecord {
  ExtSlotOrigin origin = ExtSlotOrigin::LiveRecord;  // LiveRecord: a live entry; else an old name
  // For an old name: the block offset of the record whose unused slot or
  // slack held it (its own offset for an unused record's name).
  std::optional<std::uint32_t> containing_record_offset;
  std::string name;  // raw bytes, 1 to 255
  std::uint32_t offset = 0;
  std::uint32_t inode = 0;
  bool file_type_present = false;
  std::uint8_t file_type = 0;
  std::uint16_t record_length = 0;
  bool live() const { return origin == ExtSlotOrigin::LiveRecord; }
};

struct DirectoryBlock {
  std::vector<DirectoryRecord> live;
  std::vector<DirectoryRecord> historical;  // in discovery order, at most 64
  ExtChecksumState checksum = ExtChecksumState::NotPresent;
};

inline constexpr std::uint64_t DIRECTORY_PROBE_BUDGET = 600'000;
inline constexpr std::size_t HISTORICAL_NAMES_PER_BLOCK = 64;
inline constexpr std::size_t JOINED_PATH_MAX = 2048;

ExtResult<DirectoryBlock> parse_directory_block(const ExtSuperblock& sb, std::uint32_t dir_inode,
                                                std::uint32_t dir_generation,
                                                std::span<const std::uint8_t> block,
                                                bool first_block, std::uint32_t expected_parent,
                                                std::uint64_t& probes, const StopCheck& stop);

struct DirectoryTail {
  std::size_t usable = 0;
  ExtChecksumState checksum = ExtChecksumState::NotPresent;
};
ExtResult<DirectoryTail> check_directory_tail(const ExtSuperblock& sb, std::uint32_t dir_inode,
                                              std::uint32_t dir_generation,
                                              std::span<const std::uint8_t> block);

// A record at `offset` that fits before `span_end`, or nullopt when invalid.
std::optional<DirectoryRecord> decode_directory_record(std::span<const std::uint8_t> block,
                                                       std::size_t offset, std::size_t span_end,
                                                       bool file_type, std::uint32_t inode_count,
                                                       ExtSlotOrigin origin,
                                                       std::optional<std::uint32_t> containing);

bool dirent_type_matches_kind(bool file_type_present, std::uint8_t file_type,
                              std::string_view kind);

// Valid UTF-8 copied with control, bidirectional, invisible and separator
// code points (and "%", "\") percent-encoded per byte; other names byte by
// byte with everything outside printable ASCII percent-encoded.
std::string escape_name_display(std::string_view raw);

// "/" + name under the root, else parent + "/" + name; at most 2,048 bytes.
ExtResult<std::string> join_ext_path(std::string_view parent, std::string_view name);

}  // namespace kld::engine::ext
