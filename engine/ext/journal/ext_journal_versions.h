// Historical inode, directory and name versions from the block copies of the
// accepted journal transactions: every occupied slot of a journaled
// inode-table block becomes an inode version; the same transaction's
// directory blocks become directory and name versions linked to its inode
// versions; every inode with versions is held against its current slot.
// Nothing is read from the journal again: the copies come from the ring.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ext/journal/ext_journal_ring.h"
#include "engine/ext/journal/ext_version_records.h"
#include "engine/ext/volume/ext_error.h"

namespace kld::engine::ext {

// Budgets of one run (over all transactions).
inline constexpr std::uint32_t VERSION_SLOTS_MAX = 16'384;
inline constexpr std::size_t INODE_VERSIONS_MAX = 4096;
inline constexpr std::size_t VERSION_ISSUES_MAX = 4096;
inline constexpr std::size_t CURRENT_INODES_MAX = 512;
inline constexpr std::size_t CURRENT_BITMAP_GROUPS_MAX = 128;
inline constexpr std::uint64_t DIRECTORY_MAP_BLOCKS_MAX = 8192;
inline constexpr std::size_t DIRECTORY_VERSIONS_MAX = 1024;
inline constexpr std::size_t NAME_VERSIONS_MAX = 8192;
inline constexpr std::uint64_t NAME_PATH_BYTES_MAX = 2'097'152;
inline constexpr std::uint64_t HISTORICAL_DIRECTORY_BLOCKS_MAX = 128;
inline constexpr std::uint64_t ROOTED_PATH_DEPTH_MAX = 31;

ExtResult<ExtJournalVersions> build_journal_versions(
    const JournalStageInputs& in, const JournalRing& ring,
    std::span<const ExtJournalTransaction> transactions);

// A usable historical slot: its kind name and size.
struct HistoricalInodeShape {
  std::string_view kind;
  std::uint64_t logical_bytes = 0;
};
// Nothing for an empty slot; the refusals are "Invalid EXT historical metadata: ..." texts.
ExtResult<std::optional<HistoricalInodeShape>> check_historical_inode(
    const ExtSuperblock& sb, std::uint32_t inode, std::span<const std::uint8_t> slot);

// The bytes a copy logged: the ring's own for an unescaped copy, a buffer
// with the magic put back for an escaped one (the ring stays as read).
class JournalBlockBytes {
 public:
  explicit JournalBlockBytes(std::span<const std::uint8_t> view) : view_(view) {}
  explicit JournalBlockBytes(std::vector<std::uint8_t> owned)
      : owned_(std::move(owned)), view_(owned_) {}
  JournalBlockBytes(const JournalBlockBytes&) = delete;
  JournalBlockBytes& operator=(const JournalBlockBytes&) = delete;
  std::span<const std::uint8_t> bytes() const { return view_; }

 private:
  std::vector<std::uint8_t> owned_;
  std::span<const std::uint8_t> view_;
};
JournalBlockBytes unescape_journal_block(const JournalRing& ring, const ExtJournalCopy& copy);

// The block number of a target text the scan wrote (an invariant: a text
// that does not parse never names a block, so it answers 2^64 - 1).
std::uint64_t parse_journal_target(std::string_view text);

ExtResult<void> push_version_issue(ExtJournalVersions& report, std::uint32_t sequence,
                                   std::uint32_t inode, std::optional<std::uint64_t> target,
                                   std::string reason);

// Block -> the sequences of the transactions that revoked it.
using RevokeIndex = std::map<std::uint64_t, std::set<std::uint32_t>>;
bool revoked_by_other_sequence(const RevokeIndex& revokes, std::uint64_t block,
                               std::uint32_t sequence);

// A historical directory wholly described by its inode: its blocks in logical order.
ExtResult<std::vector<std::uint64_t>> check_historical_directory(
    const ExtSuperblock& sb, const JournalRing& ring, std::span<const BlockRange> reserved,
    std::span<const std::uint8_t> slot);

// What one transaction proved of its inode slots, for the directory stage.
struct TransactionInode {
  std::uint32_t version_index = 0;
  std::vector<std::uint8_t> slot;
};
struct TransactionView {
  const ExtJournalTransaction& transaction;
  const std::map<std::uint64_t, const ExtJournalCopy*>& copies;  // by target block
  const std::map<std::uint32_t, TransactionInode>& inodes;       // by inode number
};

// Adds the directory and name versions of one transaction.
ExtResult<void> build_directory_versions(const JournalStageInputs& in, const JournalRing& ring,
                                         const TransactionView& t, const RevokeIndex& revokes,
                                         ExtJournalVersions& report, std::uint64_t& map_blocks,
                                         std::uint64_t& name_bytes);

}  // namespace kld::engine::ext
