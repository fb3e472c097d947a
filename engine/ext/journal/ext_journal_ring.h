// The admitted journal read whole into memory (the ring) and its
// transactions rebuilt without trusting any one block: control blocks found
// by their magic, grouped by sequence, parsed and checksummed, linked into
// one chain each, and accepted only when single, complete, committed once,
// older than the journal's sequence and disjoint from every other accepted
// transaction. Everything else is kept as a rejection with its reason.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/ext/journal/ext_version_records.h"
#include "engine/ext/volume/ext_digest.h"
#include "engine/ext/volume/ext_error.h"
#include "engine/ext/volume/ext_groups.h"
#include "engine/ext/volume/ext_layout.h"
#include "engine/ext/volume/ext_metadata.h"
#include "engine/ext/volume/ext_superblock.h"

namespace kld::engine::ext {

struct ExtJournalSuperblock;
struct HistoricalFileMapping;

// JBD2 feature bits.
inline constexpr std::uint32_t JBD2_COMPAT_CHECKSUM = 0x1;
inline constexpr std::uint32_t JBD2_INCOMPAT_REVOKE = 0x1;
inline constexpr std::uint32_t JBD2_INCOMPAT_64BIT = 0x2;
inline constexpr std::uint32_t JBD2_INCOMPAT_CSUM_V2 = 0x8;
inline constexpr std::uint32_t JBD2_INCOMPAT_CSUM_V3 = 0x10;
inline constexpr std::uint32_t JBD2_MAGIC = 0xC03B3998;
// JBD2 block types and tag flags.
inline constexpr std::uint32_t JBD2_DESCRIPTOR_BLOCK = 1;
inline constexpr std::uint32_t JBD2_COMMIT_BLOCK = 2;
inline constexpr std::uint32_t JBD2_REVOKE_BLOCK = 5;
inline constexpr std::uint32_t JBD2_FLAG_ESCAPE = 0x1;
inline constexpr std::uint32_t JBD2_FLAG_SAME_UUID = 0x2;
inline constexpr std::uint32_t JBD2_FLAG_LAST_TAG = 0x8;

// The ring budgets.
inline constexpr std::uint32_t RING_BLOCKS_MAX = 4096;
inline constexpr std::uint64_t RING_BYTES_MAX = 16'777'216;
inline constexpr std::uint32_t RING_CONTROL_HEADERS_MAX = 1024;
inline constexpr std::size_t RING_SEQUENCES_MAX = 512;
inline constexpr std::uint32_t RING_OBSERVATIONS_MAX = 16'384;

// A byte vector whose resize leaves new bytes unset: the ring is up to 16 MiB
// and every byte of it is read from the volume before use. A ring of 2 MiB or
// more lies in 2 MiB-aligned memory offered for huge pages: read into fresh
// small pages, its thousand page faults cost more than the scan itself.
void* allocate_ring_memory(std::size_t bytes);
void free_ring_memory(void* p, std::size_t bytes) noexcept;

template <class T>
struct UnsetAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <class U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_ring_memory(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { free_ring_memory(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
  template <class U>
  bool operator==(const UnsetAllocator<U>&) const noexcept {
    return true;
  }
};
using RingBytes = std::vector<std::uint8_t, UnsetAllocator<std::uint8_t>>;

struct JournalRing {
  RingBytes bytes;                            // s_maxlen blocks; block 0 the superblock
  std::vector<std::uint64_t> block_offsets;   // volume byte offset of each ring block
  std::vector<std::uint64_t> journal_blocks;  // sorted: mapping nodes and ring blocks
  std::uint32_t block_size = 0;
  std::uint32_t max_blocks = 0;
  std::uint32_t first = 0;
  std::uint32_t sequence = 0;
  std::uint32_t incompat = 0;
  std::array<std::uint8_t, 16> uuid{};
  std::uint64_t target_first = 0;  // valid tag and revoke targets: [target_first, target_end)
  std::uint64_t target_end = 0;
  std::uint64_t view_base = 0;

  std::span<const std::uint8_t> block(std::uint32_t index) const {
    return std::span<const std::uint8_t>(bytes).subspan(std::size_t{index} * block_size,
                                                        block_size);
  }
  bool is_journal_block(std::uint64_t fs_block) const;
  std::uint32_t log_length() const { return max_blocks - first; }
  bool csum_v2() const;
  bool csum_v3() const;
};

struct ExtJournalDescriptor {
  std::uint32_t journal_block = 0;
  std::string source_offset;
  std::string tag_uuid_hex;
  bool tag_uuid_matches_fs = false;
  std::uint32_t tag_count = 0;
};

struct ExtJournalCopy {
  std::string target_fs_block;
  std::uint32_t descriptor_block = 0;
  std::uint32_t journal_block = 0;
  std::string source_offset;
  bool escaped = false;
  std::optional<std::string> tag_checksum;
};

struct ExtJournalRevoke {
  std::string target_fs_block;
  std::uint32_t journal_block = 0;
  std::string source_offset;
};

struct ExtJournalTransaction {
  std::uint32_t sequence = 0;
  std::uint32_t sequence_distance = 0;
  std::uint32_t first_block = 0;
  std::uint32_t commit_block = 0;
  std::string commit_source_offset;
  std::uint32_t ring_blocks = 0;
  bool wrapped = false;
  ExtJournalIntegrity integrity = ExtJournalIntegrity::Unchecksummed;
  std::vector<ExtJournalDescriptor> descriptors;
  std::vector<ExtJournalCopy> copies;
  std::vector<ExtJournalRevoke> revokes;
  // Not serialised: the ring slots it occupies and its control blocks, ascending.
  std::vector<std::uint32_t> slots;
  std::vector<std::uint32_t> control_blocks;
};

struct ExtJournalRejection {
  std::uint32_t sequence = 0;
  std::vector<std::uint32_t> control_blocks;
  std::string reason;  // the whole text, "Invalid EXT journal: ..."
};

// The note of a record asked for the ring (depths 6 to 9).
inline constexpr std::string_view JOURNAL_RING_NOTE =
    "Historical journal ring observations only; a structurally committed-looking chain does not "
    "establish completeness, original identity, or recovery permission.";
inline constexpr std::string_view RING_TOO_LARGE_REASON =
    "Complete ring exceeds 4096 blocks or 16 MiB; no transaction scan performed";

struct ExtJournalRingReport {
  bool ring_scanned = false;
  bool history_complete = false;
  std::uint32_t scanned_blocks = 0;
  std::uint32_t control_headers = 0;
  std::optional<std::string> reason;
  std::vector<ExtJournalTransaction> transactions;  // ascending first_block
  std::vector<ExtJournalRejection> rejected;        // ascending first control block
  std::optional<ExtJournalVersions> versions;       // depths 7 to 9
  // Depths 8 and 9; shared by copies of the report (it is not changed after the scan).
  std::shared_ptr<const HistoricalFileMapping> file_mappings;
  std::string_view note = JOURNAL_RING_NOTE;
};

// What the later stages of a deep inspection read of the volume.
struct JournalStageInputs {
  const zephrin::block::BlockSource& volume;
  const ExtSuperblock& sb;
  const ExtGroupSet& groups;
  std::uint64_t view_base = 0;
  const StopCheck& stop;
  std::uint32_t depth = 0;
  std::uint32_t selected_inode = 0;
};

// Maps the journal inode's runs onto the ring, reads it, scans it, and at
// depth 7 and deeper builds the historical versions.
ExtResult<ExtJournalRingReport> map_journal_ring(const JournalStageInputs& in,
                                                 const ExtInodeMapping& journal_mapping,
                                                 const ExtJournalSuperblock& superblock,
                                                 std::span<const std::uint8_t> superblock_block);

// The transaction scan over a ring already read.
ExtResult<ExtJournalRingReport> validate_journal_chain(const JournalRing& ring,
                                                       const StopCheck& stop);

std::uint32_t journal_checksum_seed(const JournalRing& ring);
bool verify_journal_block_checksum(const JournalRing& ring, std::span<const std::uint8_t> block,
                                   std::size_t checksum_at);
std::string journal_block_source_offset(const JournalRing& ring, std::uint32_t index);

// Lookups built from a list; a later record with the same key wins.
std::map<std::uint32_t, const ExtJournalTransaction*> index_transactions_by_sequence(
    std::span<const ExtJournalTransaction> transactions);
std::map<std::uint64_t, const ExtJournalCopy*> index_copies_by_target(
    std::span<const ExtJournalCopy> copies);
// Current journal inode rows by inode; a row without a record maps to nothing.
std::map<std::uint32_t, const ExtInodeRecord*> index_journal_rows(
    std::span<const ExtCurrentInode> rows);

// Canonical JSON, one encoder per record for every sink.
void write_json(JsonOut& o, const ExtJournalDescriptor& v);
void write_json(JsonOut& o, const ExtJournalCopy& v);
void write_json(JsonOut& o, const ExtJournalRevoke& v);
void write_json(JsonOut& o, const ExtJournalTransaction& v);
void write_json(JsonOut& o, const ExtJournalRejection& v);
void write_json(JsonOut& o, const ExtJournalRingReport& v);
// The rejection list alone (the journal content document carries it).
void write_json(JsonOut& o, std::span<const ExtJournalRejection> rejected);

}  // namespace kld::engine::ext
