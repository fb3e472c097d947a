#include "engine/ext/journal/ext_journal_ring.h"

#include <algorithm>
#include <new>

#include "base/bytes.h"
#include "base/checked.h"
#include "base/decimal.h"
#include "base/huge_pages.h"
#include "engine/ext/history/ext_historical_mapping.h"
#include "engine/ext/journal/ext_journal.h"
#include "engine/ext/journal/ext_journal_versions.h"

namespace kld::engine::ext {

namespace {

using kld::base::checked_add;
using kld::base::checked_mul;

ExtError journal_error(std::string_view reason) { return ExtError::journal(reason); }

ExtResult<std::uint64_t> journal_number(const std::optional<std::string>& text,
                                        std::string_view reason) {
  const auto v = text ? kld::base::parse_u64_decimal(*text) : std::nullopt;
  if (!v) return std::unexpected(journal_error(reason));
  return *v;
}

// Maps the journal inode's nodes and runs onto the ring's block offsets.
ExtResult<void> map_ring_blocks(JournalRing& ring, const ExtSuperblock& sb,
                                const ExtInodeMapping& mapping, const StopCheck& stop) {
  const std::uint64_t bs = ring.block_size;
  const std::uint64_t ring_bytes = ring.bytes.size();
  std::vector<std::uint64_t>& blocks = ring.journal_blocks;
  auto insert = [&](std::uint64_t block) {
    // The runs mostly ascend: a block past the last one goes at the end.
    if (blocks.empty() || block > blocks.back()) {
      blocks.push_back(block);
      return true;
    }
    auto at = std::lower_bound(blocks.begin(), blocks.end(), block);
    if (at != blocks.end() && *at == block) return false;
    blocks.insert(at, block);
    return true;
  };
  for (const MappingNode& node : mapping.mapping_nodes) {
    auto offset = journal_number(node.volume_offset, "journal node offset");
    if (!offset) return std::unexpected(offset.error());
    if (*offset % bs != 0 || !insert(*offset / bs))
      return std::unexpected(journal_error("journal node alignment/alias"));
  }
  const auto volume_bytes = checked_mul(sb.block_count, bs);
  std::uint64_t expected = 0;
  for (const MappingRun& run : mapping.runs) {
    if (stop()) return std::unexpected(ExtError::stopped());
    auto logical = journal_number(run.logical_offset, "journal logical offset");
    if (!logical) return std::unexpected(logical.error());
    auto volume = journal_number(run.volume_offset, "journal data offset");
    if (!volume) return std::unexpected(volume.error());
    auto length = journal_number(run.length, "journal run length");
    if (!length) return std::unexpected(length.error());
    const auto logical_end = checked_add(*logical, *length);
    const auto volume_end = checked_add(*volume, *length);
    if (*logical != expected || *length == 0 || *length % bs != 0 || *volume % bs != 0 ||
        !logical_end || *logical_end > ring_bytes || !volume_end || !volume_bytes ||
        *volume_end > *volume_bytes)
      return std::unexpected(journal_error("journal logical ring coverage"));
    for (std::uint64_t at = 0; at < *length; at += bs) {
      // Each ring block is one fs block; a repeat would alias two log slots.
      if (!insert((*volume + at) / bs))
        return std::unexpected(journal_error("journal ring mapping alias"));
      ring.block_offsets.push_back(*volume + at);
    }
    expected = *logical_end;
  }
  if (expected != ring_bytes || ring.block_offsets.size() != ring.max_blocks)
    return std::unexpected(journal_error("journal ring incomplete"));
  return {};
}

// Reads ring blocks 1 to the end in pieces of contiguous blocks, 64 KiB at most.
ExtResult<void> read_ring(JournalRing& ring, const zephrin::block::BlockSource& volume,
                          const StopCheck& stop) {
  const std::uint64_t bs = ring.block_size;
  const std::uint64_t per_piece = std::max<std::uint64_t>(1, EXT_METADATA_CHUNK / bs);
  for (std::uint32_t i = 1; i < ring.max_blocks;) {
    std::uint32_t n = 1;
    while (i + n < ring.max_blocks && n < per_piece &&
           ring.block_offsets[i + n] == ring.block_offsets[i + n - 1] + bs)
      ++n;
    if (auto b = ext_budget_error(stop); !b) return b;
    const auto into = std::span<std::uint8_t>(ring.bytes).subspan(std::size_t{i} * bs, n * bs);
    if (auto r = read_ext_metadata_into(volume, ring.block_offsets[i], into, stop); !r) return r;
    i += n;
  }
  return {};
}

}  // namespace

void* allocate_ring_memory(std::size_t bytes) {
  using kld::base::HUGE_PAGE_BYTES;
  if (bytes < HUGE_PAGE_BYTES) return ::operator new(bytes);
  return kld::base::allocate_huge_page_buffer(bytes);
}

void free_ring_memory(void* p, std::size_t bytes) noexcept {
  if (bytes < kld::base::HUGE_PAGE_BYTES) {
    ::operator delete(p);
  } else {
    kld::base::free_huge_page_buffer(p);
  }
}

bool JournalRing::is_journal_block(std::uint64_t fs_block) const {
  return std::binary_search(journal_blocks.begin(), journal_blocks.end(), fs_block);
}
bool JournalRing::csum_v2() const { return (incompat & JBD2_INCOMPAT_CSUM_V2) != 0; }
bool JournalRing::csum_v3() const { return (incompat & JBD2_INCOMPAT_CSUM_V3) != 0; }

std::uint32_t journal_checksum_seed(const JournalRing& ring) {
  return ext_crc32c(ring.uuid, 0xFFFFFFFFu);
}

bool verify_journal_block_checksum(const JournalRing& ring, std::span<const std::uint8_t> block,
                                   std::size_t checksum_at) {
  if (checksum_at + 4 > block.size()) return false;
  static constexpr std::uint8_t kZero[4] = {0, 0, 0, 0};
  std::uint32_t crc = ext_crc32c(block.first(checksum_at), journal_checksum_seed(ring));
  crc = ext_crc32c(kZero, crc);
  crc = ext_crc32c(block.subspan(checksum_at + 4), crc);
  kld::base::ByteReader rd(block);
  const std::uint32_t stored = rd.be32(checksum_at);
  return rd.ok() && crc == stored;
}

std::string journal_block_source_offset(const JournalRing& ring, std::uint32_t index) {
  return decimal_text(ring.block_offsets[index] + ring.view_base);
}

ExtResult<ExtJournalRingReport> map_journal_ring(const JournalStageInputs& in,
                                                 const ExtInodeMapping& journal_mapping,
                                                 const ExtJournalSuperblock& superblock,
                                                 std::span<const std::uint8_t> superblock_block) {
  const std::uint64_t bs = in.sb.block_size;
  if (superblock.max_blocks > RING_BLOCKS_MAX ||
      std::uint64_t{superblock.max_blocks} * bs > RING_BYTES_MAX) {
    ExtJournalRingReport report;
    report.reason = std::string(RING_TOO_LARGE_REASON);
    return report;
  }
  JournalRing ring;
  ring.block_size = in.sb.block_size;
  ring.max_blocks = superblock.max_blocks;
  ring.first = superblock.first_log_block;
  ring.sequence = superblock.sequence;
  ring.incompat = superblock.incompat_features;
  ring.uuid = in.sb.uuid;
  ring.target_first = in.sb.first_data_block;
  ring.target_end = in.sb.block_count;
  ring.view_base = in.view_base;
  // Block 0 is copied below and read_ring fills the rest or fails whole.
  ring.bytes.resize(static_cast<std::size_t>(std::uint64_t{ring.max_blocks} * bs));
  ring.block_offsets.reserve(ring.max_blocks);
  if (auto m = map_ring_blocks(ring, in.sb, journal_mapping, in.stop); !m)
    return std::unexpected(m.error());
  if (superblock_block.size() != bs)
    return std::unexpected(journal_error("journal v2 superblock magic/type/size"));
  std::copy(superblock_block.begin(), superblock_block.end(), ring.bytes.begin());
  if (auto r = read_ring(ring, in.volume, in.stop); !r) return std::unexpected(r.error());
  auto report = validate_journal_chain(ring, in.stop);
  if (!report) return std::unexpected(report.error());
  if (in.depth >= 7 && in.depth <= 9) {
    auto versions = build_journal_versions(in, ring, report->transactions);
    if (!versions) return std::unexpected(versions.error());
    report->versions = std::move(*versions);
  }
  if (in.depth == 8 || in.depth == 9) {
    const HistoricalFileInputs fi{in.sb,  in.groups.descriptors, in.groups.reserved,
                                  ring,   report->transactions,  *report->versions,
                                  in.stop};
    auto mapping = map_historical_file(fi, in.selected_inode, in.depth == 9);
    if (!mapping) return std::unexpected(mapping.error());
    report->file_mappings = std::make_shared<const HistoricalFileMapping>(std::move(*mapping));
  }
  if (auto b = ext_budget_error(in.stop); !b) return std::unexpected(b.error());
  return report;
}

std::map<std::uint32_t, const ExtJournalTransaction*> index_transactions_by_sequence(
    std::span<const ExtJournalTransaction> transactions) {
  std::map<std::uint32_t, const ExtJournalTransaction*> out;
  for (const auto& t : transactions) out[t.sequence] = &t;
  return out;
}

std::map<std::uint64_t, const ExtJournalCopy*> index_copies_by_target(
    std::span<const ExtJournalCopy> copies) {
  std::map<std::uint64_t, const ExtJournalCopy*> out;
  for (const auto& c : copies) out[parse_journal_target(c.target_fs_block)] = &c;
  return out;
}

std::map<std::uint32_t, const ExtInodeRecord*> index_journal_rows(
    std::span<const ExtCurrentInode> rows) {
  std::map<std::uint32_t, const ExtInodeRecord*> out;
  for (const auto& r : rows) out[r.inode] = r.metadata ? &*r.metadata : nullptr;
  return out;
}

void write_json(JsonOut& o, const ExtJournalDescriptor& v) {
  o.raw("{\"journal_block\":").u64(v.journal_block);
  o.raw(",\"source_offset\":").string(v.source_offset);
  o.raw(",\"tag_uuid_hex\":").string(v.tag_uuid_hex);
  o.raw(",\"tag_uuid_matches_fs\":").boolean(v.tag_uuid_matches_fs);
  o.raw(",\"tag_count\":").u64(v.tag_count);
  o.raw("}");
}

void write_json(JsonOut& o, const ExtJournalCopy& v) {
  o.raw("{\"target_fs_block\":").string(v.target_fs_block);
  o.raw(",\"descriptor_block\":").u64(v.descriptor_block);
  o.raw(",\"journal_block\":").u64(v.journal_block);
  o.raw(",\"source_offset\":").string(v.source_offset);
  o.raw(",\"escaped\":").boolean(v.escaped);
  write_text_or_null(o.raw(",\"tag_checksum\":"), v.tag_checksum);
  o.raw("}");
}

void write_json(JsonOut& o, const ExtJournalRevoke& v) {
  o.raw("{\"target_fs_block\":").string(v.target_fs_block);
  o.raw(",\"journal_block\":").u64(v.journal_block);
  o.raw(",\"source_offset\":").string(v.source_offset);
  o.raw("}");
}

void write_json(JsonOut& o, const ExtJournalTransaction& v) {
  o.raw("{\"sequence\":").u64(v.sequence);
  o.raw(",\"sequence_distance\":").u64(v.sequence_distance);
  o.raw(",\"first_block\":").u64(v.first_block);
  o.raw(",\"commit_block\":").u64(v.commit_block);
  o.raw(",\"commit_source_offset\":").string(v.commit_source_offset);
  o.raw(",\"ring_blocks\":").u64(v.ring_blocks);
  o.raw(",\"wrapped\":").boolean(v.wrapped);
  o.raw(",\"integrity\":").string(ext_journal_integrity_text(v.integrity));
  write_json_array(o.raw(",\"descriptors\":"), v.descriptors);
  write_json_array(o.raw(",\"copies\":"), v.copies);
  write_json_array(o.raw(",\"revokes\":"), v.revokes);
  o.raw("}");
}

void write_json(JsonOut& o, const ExtJournalRejection& v) {
  o.raw("{\"sequence\":").u64(v.sequence);
  o.raw(",\"control_blocks\":[");
  for (std::size_t i = 0; i < v.control_blocks.size(); ++i) {
    if (i != 0) o.raw(",");
    o.u64(v.control_blocks[i]);
  }
  o.raw("],\"reason\":").string(v.reason);
  o.raw("}");
}

void write_json(JsonOut& o, std::span<const ExtJournalRejection> rejected) {
  write_json_array(o, rejected);
}

void write_json(JsonOut& o, const ExtJournalRingReport& v) {
  o.raw("{\"ring_scanned\":").boolean(v.ring_scanned);
  o.raw(",\"history_complete\":").boolean(v.history_complete);
  o.raw(",\"scanned_blocks\":").u64(v.scanned_blocks);
  o.raw(",\"control_headers\":").u64(v.control_headers);
  write_text_or_null(o.raw(",\"reason\":"), v.reason);
  write_json_array(o.raw(",\"transactions\":"), v.transactions);
  write_json(o.raw(",\"rejected\":"), std::span<const ExtJournalRejection>(v.rejected));
  if (v.versions) write_json(o.raw(",\"versions\":"), *v.versions);
  if (v.file_mappings) write_json(o.raw(",\"file_mappings\":"), *v.file_mappings);
  o.raw(",\"note\":").string(v.note);
  o.raw("}");
}

}  // namespace kld::engine::ext
