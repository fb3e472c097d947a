// The historical versions the journal's committed copies prove: inode
// versions from inode-table copies, directory and name versions from
// directory-block copies of the same transaction, today's inode beside each,
// and the observations refused on the way. The records and their canonical
// JSON.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ext/volume/ext_digest.h"
#include "engine/ext/volume/ext_inode.h"
#include "engine/ext/volume/ext_superblock.h"

namespace kld::engine::ext {

// The block-tag checksum kind of a journal, fixed by its features.
enum class ExtJournalIntegrity : std::uint8_t {
  Unchecksummed,
  Crc32cTruncatedTags,
  Crc32cFullTags
};
inline constexpr std::array<std::string_view, 3> EXT_JOURNAL_INTEGRITY_TEXTS = {
    "Unchecksummed", "Crc32cTruncatedTags", "Crc32cFullTags"};
std::string_view ext_journal_integrity_text(ExtJournalIntegrity i);

enum class ExtGenerationRelation : std::uint8_t {
  DifferentGeneration,
  SameNonzeroGeneration,
  UnknownOrZero,
};
inline constexpr std::array<std::string_view, 3> EXT_GENERATION_RELATION_TEXTS = {
    "DifferentGeneration", "SameNonzeroGeneration", "UnknownOrZero"};
std::string_view ext_generation_relation_text(ExtGenerationRelation r);

enum class ExtNameMatchStatus : std::uint8_t {
  LinkedInodeVersion,
  MissingInodeVersion,
  UnlinkedOrTypeConflict,
};
inline constexpr std::array<std::string_view, 3> EXT_NAME_MATCH_TEXTS = {
    "LinkedInodeVersion", "MissingInodeVersion", "UnlinkedOrTypeConflict"};
std::string_view ext_name_match_text(ExtNameMatchStatus s);

// One occupied inode slot of one journaled inode-table block in one transaction.
struct ExtInodeVersion {
  std::uint32_t sequence = 0;
  ExtJournalIntegrity integrity = ExtJournalIntegrity::Unchecksummed;
  std::uint32_t inode = 0;
  std::uint32_t generation = 0;
  std::string kind;
  std::uint16_t mode = 0;
  std::uint16_t links = 0;
  std::uint32_t deletion_time = 0;
  std::string logical_bytes;
  std::string flags;
  ExtChecksumState inode_checksum = ExtChecksumState::NotPresent;
  std::string target_table_block;
  std::uint32_t journal_block = 0;
  std::string source_offset;
  std::uint32_t slot_offset = 0;
  ExtAllocationState historical_allocation = ExtAllocationState::Unknown;
  ExtGenerationRelation generation_relation = ExtGenerationRelation::UnknownOrZero;
  bool other_generation_observed = false;
  bool other_sequence_revoke_seen = false;
};

// One journaled block of one historical directory.
struct ExtDirectoryVersion {
  std::uint32_t sequence = 0;
  std::uint32_t inode = 0;
  std::uint32_t generation = 0;
  std::uint32_t owner_version_index = 0;
  std::string target_fs_block;
  std::uint32_t journal_block = 0;
  std::string source_offset;
  std::uint32_t logical_block = 0;
  ExtChecksumState block_checksum = ExtChecksumState::NotPresent;
  std::optional<std::uint32_t> parent_dotdot_inode;  // logical block 0 only
  bool other_sequence_revoke_seen = false;
};

// One used entry of one directory version.
struct ExtNameVersion {
  std::uint32_t sequence = 0;
  ExtJournalIntegrity integrity = ExtJournalIntegrity::Unchecksummed;
  std::uint32_t parent_inode = 0;
  std::uint32_t parent_generation = 0;
  std::uint32_t directory_version_index = 0;
  std::uint32_t inode = 0;
  std::string name_hex;
  std::string name_display;
  std::optional<std::string> rooted_path_display;
  std::uint32_t record_offset = 0;
  std::string source_offset;
  std::optional<std::uint8_t> entry_type;
  ExtNameMatchStatus match_status = ExtNameMatchStatus::MissingInodeVersion;
  std::optional<std::uint32_t> target_version_index;
  std::optional<std::uint32_t> historical_generation;
  // historical_identity is always "Unverified".
  bool alternate_name_same_nonzero_generation_seen = false;
};

// Today's state of an inode that has versions.
struct ExtCurrentInode {
  std::uint32_t inode = 0;
  std::optional<ExtInodeRecord> metadata;
  std::optional<std::string> reason;  // why the current slot could not be decoded
};

// A refused observation.
struct ExtVersionIssue {
  std::uint32_t sequence = 0;
  std::optional<std::uint32_t> inode;  // always filled by the builder
  std::optional<std::string> target_fs_block;
  std::string reason;
};

inline constexpr std::string_view EXT_JOURNAL_VERSIONS_NOTE =
    "Historical co-observations under current inode-table geometry, not a filesystem snapshot, "
    "original identity or recovery permission. Historical allocation and global chronology are "
    "unknown.";

struct ExtJournalVersions {
  std::vector<ExtInodeVersion> inode_versions;
  std::vector<ExtDirectoryVersion> directory_versions;
  std::vector<ExtNameVersion> names;
  std::vector<ExtCurrentInode> current;  // one per inode with versions, ascending
  std::vector<ExtVersionIssue> issues;
  std::string_view note = EXT_JOURNAL_VERSIONS_NOTE;
  std::uint32_t inode_table_slots_checked = 0;
  bool history_complete = false;
};

// Canonical JSON, one encoder per record for every sink.
void write_json(JsonOut& o, const ExtInodeVersion& v);
void write_json(JsonOut& o, const ExtDirectoryVersion& v);
void write_json(JsonOut& o, const ExtNameVersion& v);
void write_json(JsonOut& o, const ExtCurrentInode& v);
void write_json(JsonOut& o, const ExtVersionIssue& v);
void write_json(JsonOut& o, const ExtJournalVersions& v);

}  // namespace kld::engine::ext
