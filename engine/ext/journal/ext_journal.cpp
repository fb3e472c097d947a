/*
 * Admits the internal journal of an EXT volume and reports what could be validated about it. The
 * path runs from the journal inode through its block mapping to the journal superblock, and on to
 * the log ring only when the requested depth asks for it and the superblock raises no admission
 * note. Each step relies on the facts proved before it, so the order matters. Two outcomes are
 * kept apart: contradictory or damaged structures return an error, while a layout that is merely
 * not handled returns a successful inspection with status Unsupported and a reason. The JSON
 * writers at the end serialise the result.
 */
#include "engine/ext/journal/ext_journal.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/checked.h"
#include "base/decimal.h"
#include "base/hex.h"
#include "engine/ext/volume/ext_admission.h"
#include "engine/ext/volume/ext_inode.h"

namespace kld::engine::ext {

namespace {

ExtError journal_error(std::string_view reason) { return ExtError::journal(reason); }

constexpr std::string_view GEOMETRY = "journal geometry, identity or users";
constexpr std::string_view FEATURES_NOTE = "Journal features outside audited admission scope";
constexpr std::string_view ACTIVE_NOTE =
    "Active or error-state journal; historical inspection not admitted";
constexpr std::string_view ALTERNATE_NOTE =
    "Alternate log start or dynamic superblock not admitted";
// Incompat bits outside this mask, such as fast commit, change how the log must be read, so a
// journal carrying one is described but its ring is not parsed.
constexpr std::uint32_t KNOWN_INCOMPAT =
    JBD2_INCOMPAT_REVOKE | JBD2_INCOMPAT_64BIT | JBD2_INCOMPAT_CSUM_V2 | JBD2_INCOMPAT_CSUM_V3;
constexpr std::size_t JBD2_SUPERBLOCK_BYTES = 1024;
constexpr std::size_t JBD2_CHECKSUM_AT = 252;

// Returns the first reason that keeps a well-formed journal from having its ring read, or nothing
// when it is admitted. Features are tested first, so a journal that is both active and has an
// unknown feature reports the feature. Any compat bit blocks admission too, even though compat
// bits normally do not stop a reader.
std::optional<std::string> admission_note(std::uint32_t compat, std::uint32_t incompat,
                                          std::uint32_t ro_compat, std::uint32_t start,
                                          std::uint32_t error, std::uint32_t first,
                                          std::uint32_t dynsuper) {
  if (compat != 0 || ro_compat != 0 || (incompat & ~KNOWN_INCOMPAT) != 0)
    return std::string(FEATURES_NOTE);
  // In JBD2 a start of 0 means the log is empty and needs no replay; any other value means
  // transactions are still pending.
  if (start != 0 || error != 0) return std::string(ACTIVE_NOTE);
  if (first != 1 || dynsuper != 0) return std::string(ALTERNATE_NOTE);
  return std::nullopt;
}

}  // namespace

// The status value is used directly as a table index, so the text table must keep the order of the
// enum and grow with it.
std::string_view ext_journal_status_text(ExtJournalMappingStatus s) {
  return EXT_JOURNAL_STATUS_TEXTS[static_cast<std::size_t>(s)];
}

ExtJournalInspection journal_absent_note() {
  ExtJournalInspection j;
  j.status = ExtJournalMappingStatus::NotPresent;
  j.reason = std::string(JOURNAL_ABSENT_REASON);
  return j;
}

// For layouts that are out of scope rather than broken: callers return this as a success value, so
// the reason reaches the report instead of aborting it.
ExtJournalInspection journal_not_admitted(std::string_view reason) {
  ExtJournalInspection j;
  j.status = ExtJournalMappingStatus::Unsupported;
  j.reason = std::string(reason);
  return j;
}

// Checks the block against facts the caller already holds: the filesystem block size and UUID, and
// the block count derived from the inode size. Any contradiction is an error. A consistent
// superblock is returned even when the journal is not admitted, and then admission_note says why.
ExtResult<ExtJournalSuperblock> check_journal_superblock(
    std::span<const std::uint8_t> block, std::uint32_t fs_block_size,
    const std::array<std::uint8_t, 16>& fs_uuid, std::uint64_t expected_blocks,
    std::uint64_t volume_offset, std::uint64_t view_base) {
  const auto head = kld::base::fixed<JBD2_SUPERBLOCK_BYTES>(block);
  // The !head test must stay ahead of the field reads, which dereference head. JBD2 stores its
  // fields big-endian, unlike the little-endian inode, so the two readers are not interchangeable.
  if (block.size() < JBD2_SUPERBLOCK_BYTES || block.size() != fs_block_size || !head ||
      head->be32<0>() != JBD2_MAGIC || head->be32<4>() != 4)
    return std::unexpected(journal_error("journal v2 superblock magic/type/size"));
  const auto& h = *head;
  const std::uint32_t blocksize = h.be32<12>(), maxlen = h.be32<16>(), first = h.be32<20>();
  const std::uint32_t sequence = h.be32<24>(), start = h.be32<28>(), error = h.be32<32>();
  const std::uint32_t compat = h.be32<36>(), incompat = h.be32<40>(), ro_compat = h.be32<44>();
  // The length must equal the inode's block count exactly. For a 1024-block journal maxlen must be
  // 1024 and first must lie in 1 to 1023, which leaves at least one log block after the
  // superblock.
  if (maxlen != expected_blocks || blocksize != block.size() || h.be32<8>() != 0 || first == 0 ||
      maxlen < 2 || first >= maxlen)
    return std::unexpected(journal_error(GEOMETRY));
  // Zero is exempt because it marks an empty log; otherwise start has to fall inside the log area,
  // from first up to maxlen - 1.
  if (start != 0 && (start < first || start >= maxlen))
    return std::unexpected(journal_error(GEOMETRY));
  if (h.be32<64>() != 1) return std::unexpected(journal_error(GEOMETRY));
  const auto uuid = h.bytes<48, 16>();
  // An all-zero filesystem UUID is refused outright, since matching it against an equally blank
  // journal UUID would not show that the two belong together.
  const bool uuid_zero = std::all_of(fs_uuid.begin(), fs_uuid.end(), [](auto b) { return b == 0; });
  if (uuid_zero || !std::equal(uuid.begin(), uuid.end(), fs_uuid.begin()))
    return std::unexpected(journal_error(GEOMETRY));

  const std::uint8_t checksum_type = h.u8<80>();
  const std::uint32_t stored = h.be32<JBD2_CHECKSUM_AT>();
  const bool v2 = (incompat & JBD2_INCOMPAT_CSUM_V2) != 0;
  const bool v3 = (incompat & JBD2_INCOMPAT_CSUM_V3) != 0;
  ExtChecksumState checksum = ExtChecksumState::NotPresent;
  // Without a checksum feature both checksum fields must be zero; leftover values mean that the
  // feature bits and the contents disagree.
  if (!v2 && !v3) {
    if (checksum_type != 0 || stored != 0)
      return std::unexpected(journal_error("unexpected journal superblock checksum fields"));
  } else {
    // The v2, v3 and older compat checksum schemes exclude one another, so a combination leaves no
    // single rule for verifying the log.
    if ((v2 && v3) || (compat & JBD2_COMPAT_CHECKSUM) != 0)
      return std::unexpected(journal_error("conflicting journal checksum features"));
    if (checksum_type != 4) return std::unexpected(journal_error("journal checksum algorithm"));
    static constexpr std::uint8_t kZero[4] = {0, 0, 0, 0};
    // The stored checksum lies inside the range it covers, so the CRC is chained over three pieces
    // with four zero bytes in its place: 252 + 4 + 768 = 1024. Bytes of the block after the first
    // 1024 are not covered.
    std::uint32_t crc = ext_crc32c(block.first(JBD2_CHECKSUM_AT), 0xFFFFFFFFu);
    crc = ext_crc32c(kZero, crc);
    crc = ext_crc32c(
        block.subspan(JBD2_CHECKSUM_AT + 4, JBD2_SUPERBLOCK_BYTES - JBD2_CHECKSUM_AT - 4), crc);
    if (crc != stored) return std::unexpected(journal_error("journal superblock CRC32C"));
    checksum = ExtChecksumState::Verified;
  }

  ExtJournalSuperblock s;
  s.block_size = blocksize;
  s.max_blocks = maxlen;
  s.first_log_block = first;
  s.sequence = sequence;
  s.start = start;
  s.compat = hex_word_text(compat);
  s.incompat = hex_word_text(incompat);
  s.ro_compat = hex_word_text(ro_compat);
  s.uuid_hex = kld::base::to_hex(uuid);
  s.checksum = checksum;
  s.checksum_type = checksum_type;
  s.users = 1;
  s.volume_offset = decimal_text(volume_offset);
  // volume_offset counts from the start of the volume, and adding view_base gives the position in
  // the enclosing source. With a view base of 1048576, offset 8192 becomes "1056768". A sum that
  // overflows is an error, not a wrapped offset.
  const auto source = kld::base::checked_add(volume_offset, view_base);
  if (!source) return std::unexpected(journal_error("source offset overflow"));
  s.source_offset = decimal_text(*source);
  s.incompat_features = incompat;
  s.admission_note = admission_note(compat, incompat, ro_compat, start, error, first, h.be32<68>());
  return s;
}

ExtResult<ExtJournalInspection> inspect_ext_journal(const zephrin::block::BlockSource& volume,
                                                    const ExtSuperblock& sb,
                                                    const ExtGroupSet& groups,
                                                    std::uint64_t view_base, const StopCheck& stop,
                                                    JournalDepth depth,
                                                    std::uint32_t selected_inode) {
  if (auto b = ext_budget_error(stop); !b) return std::unexpected(b.error());
  // An external journal, or one held by another inode, is reported as not admitted. From here on
  // the inode number can be treated as a constant.
  if (sb.journal_inode != 8 || sb.journal_uuid_present)
    return journal_not_admitted("Only reserved internal journal inode 8 is admitted");
  constexpr std::uint32_t JOURNAL_INODE = 8;
  // This is group 0 unless a group holds fewer than 8 inodes. The index is still checked against
  // the descriptors that were read.
  const std::uint32_t group = (JOURNAL_INODE - 1) / sb.inodes_per_group;
  if (group >= groups.descriptors.size())
    return std::unexpected(journal_error("journal inode unavailable"));
  const ExtGroupDescriptor& desc = groups.descriptors[group];
  auto inode_bitmap = check_reserved_inodes_allocated(volume, sb, group, desc, stop);
  if (!inode_bitmap) return std::unexpected(inode_bitmap.error());
  std::optional<std::span<const std::uint8_t>> bitmap;
  if (*inode_bitmap) bitmap = std::span<const std::uint8_t>(**inode_bitmap);
  auto inode = decode_ext_inode(volume, sb, JOURNAL_INODE, desc, bitmap, view_base, stop);
  if (!inode) return std::unexpected(inode.error());
  // Decoding can succeed without delivering the raw inode bytes, and the flags further down are
  // read from those bytes.
  if (!inode->raw) return std::unexpected(journal_error("journal inode unavailable"));
  if (inode->allocation != ExtAllocationState::Allocated || inode->kind != KIND_REGULAR ||
      inode->links != 1)
    return std::unexpected(journal_error("journal inode allocation/type/link count"));
  const auto size =
      inode->logical_bytes ? kld::base::parse_u64_decimal(*inode->logical_bytes) : std::nullopt;
  if (!size) return std::unexpected(journal_error("journal inode size"));
  // Whole blocks are required because the count is compared exactly later on. A 4194304-byte
  // journal with 4096-byte blocks gives 1024, which both the mapping and the superblock's
  // max_blocks must then match.
  if (*size == 0 || *size % sb.block_size != 0)
    return std::unexpected(journal_error("journal inode size alignment"));
  const std::uint64_t blocks = *size / sb.block_size;
  if (blocks > JOURNAL_MAPPED_BLOCKS_MAX)
    return journal_not_admitted("Journal mapping exceeds 32768-block scope");
  kld::base::ByteReader rd(*inode->raw);
  const std::uint32_t flags = rd.le32(32);
  if (!rd.ok()) return std::unexpected(journal_error("journal inode unavailable"));
  // Only the extents flag may be set. Any other flag could change how the inode's data is stored
  // or read, so the journal is left alone and reported.
  if ((flags & ~INODE_FLAG_EXTENTS) != 0)
    return journal_not_admitted("Journal inode flags outside audited scope");

  // The mapping is seeded from group 0, whatever group holds the inode, which is why the inputs
  // below also name group 0. The bound check above has already shown that the descriptor list is
  // not empty, so front() is valid.
  auto seed = check_reserved_blocks_allocated(volume, sb, 0, groups.descriptors.front(),
                                              groups.reserved, stop);
  if (!seed) return std::unexpected(seed.error());
  std::optional<std::span<const std::uint8_t>> seed_bitmap;
  if (*seed) seed_bitmap = std::span<const std::uint8_t>(**seed);
  const ExtMappingInputs in{volume, stop, sb, groups, view_base, 0, seed_bitmap, *inode, false};
  auto mapping = admit_journal_inode_layout(in);
  if (!mapping) return std::unexpected(mapping.error());
  if (mapping->status == ExtProvenanceStatus::Unavailable)
    return journal_not_admitted(mapping->reason ? std::string_view(*mapping->reason)
                                                : std::string_view("Journal mapping unavailable"));
  const bool all_initialized =
      std::all_of(mapping->runs.begin(), mapping->runs.end(),
                  [](const MappingRun& r) { return r.kind == ExtRunKind::Initialized; });
  // A log position can be turned into a disk block only if every journal block has an initialized,
  // allocated home. A hole, an unwritten run, blocks past the end of file or a count that differs
  // from the inode size is therefore an error, not a reason to continue with part of the log.
  if (mapping->provenance != ExtMappingProvenance::LiveAllocated ||
      !mapping->logical_coverage_complete || mapping->live_allocation_consistent != true ||
      mapping->mapped_blocks != blocks || !mapping->beyond_eof.empty() || !all_initialized)
    return std::unexpected(
        journal_error("journal mapping incomplete, sparse or allocation conflict"));
  if (mapping->runs.empty()) return std::unexpected(journal_error("missing first journal run"));
  const MappingRun& first = mapping->runs.front();
  // Offsets are kept as decimal text, hence the string comparison. The superblock is the journal's
  // first block, so the first run must begin at logical offset zero for its volume offset to
  // locate it.
  if (first.logical_offset != "0")
    return std::unexpected(journal_error("first journal run logical offset"));
  const auto offset =
      first.volume_offset ? kld::base::parse_u64_decimal(*first.volume_offset) : std::nullopt;
  if (!offset) return std::unexpected(journal_error("journal superblock mapping"));
  auto block = read_ext_metadata(volume, *offset, sb.block_size, stop);
  if (!block) return std::unexpected(block.error());
  auto superblock =
      check_journal_superblock(*block, sb.block_size, sb.uuid, blocks, *offset, view_base);
  if (!superblock) return std::unexpected(superblock.error());
  std::optional<ExtJournalRingReport> ring;
  // The ring is read only for a journal without an admission note, so map_journal_ring can count
  // on an empty log that starts at block 1 and uses known features. Otherwise ring stays empty and
  // the reason is reported instead.
  if (journal_depth_reads_ring(depth) && !superblock->admission_note) {
    const JournalStageInputs stage{volume, sb, groups, view_base, stop, depth, selected_inode};
    auto report = map_journal_ring(stage, *mapping, *superblock, *block);
    if (!report) return std::unexpected(report.error());
    ring = std::move(*report);
  }
  if (auto b = ext_budget_error(stop); !b) return std::unexpected(b.error());

  ExtJournalInspection j;
  if (superblock->admission_note) {
    j.status = ExtJournalMappingStatus::Unsupported;
    // The note is copied before the superblock is moved into the result below; reversing the two
    // would read a moved-from object.
    j.reason = superblock->admission_note;
  } else {
    j.status = ExtJournalMappingStatus::ValidatedSuperblock;
  }
  j.inode = JOURNAL_INODE;
  j.mapping_method = mapping->method;
  j.mapped_blocks = mapping->mapped_blocks;
  j.mapping_nodes = static_cast<std::uint32_t>(mapping->mapping_nodes.size());
  j.superblock = std::move(*superblock);
  j.ring = std::move(ring);
  if (journal_depth_reads_ring(depth)) j.note = std::string(JOURNAL_RING_NOTE);
  return j;
}

// Offsets are written as strings because they are 64-bit values held as decimal text, and JSON
// readers that store numbers as doubles lose digits above 2^53.
void write_json(JsonOut& o, const ExtJournalSuperblock& s) {
  o.raw("{\"block_size\":").u64(s.block_size);
  o.raw(",\"max_blocks\":").u64(s.max_blocks);
  o.raw(",\"first_log_block\":").u64(s.first_log_block);
  o.raw(",\"sequence\":").u64(s.sequence);
  o.raw(",\"start\":").u64(s.start);
  o.raw(",\"compat\":").string(s.compat);
  o.raw(",\"incompat\":").string(s.incompat);
  o.raw(",\"ro_compat\":").string(s.ro_compat);
  o.raw(",\"uuid_hex\":").string(s.uuid_hex);
  o.raw(",\"checksum\":").string(ext_checksum_text(s.checksum));
  o.raw(",\"checksum_type\":").u64(s.checksum_type);
  o.raw(",\"users\":").u64(s.users);
  o.raw(",\"volume_offset\":").string(s.volume_offset);
  o.raw(",\"source_offset\":").string(s.source_offset);
  o.raw("}");
}

void write_json(JsonOut& o, const ExtJournalInspection& j) {
  o.raw("{\"status\":").string(ext_journal_status_text(j.status));
  write_text_or_null(o.raw(",\"reason\":"), j.reason);
  write_number_or_null(o.raw(",\"inode\":"), j.inode);
  o.raw(",\"mapping_method\":");
  if (j.mapping_method) {
    o.string(ext_mapping_method_text(*j.mapping_method));
  } else {
    o.null();
  }
  write_number_or_null(o.raw(",\"mapped_blocks\":"), j.mapped_blocks);
  write_number_or_null(o.raw(",\"mapping_nodes\":"), j.mapping_nodes);
  o.raw(",\"superblock\":");
  write_json_or_null(o, j.superblock);
  // Unlike the fields above, which are written as null when empty, the transactions key is left
  // out altogether when no ring was read, so consumers must test for its presence.
  if (j.ring) write_json(o.raw(",\"transactions\":"), *j.ring);
  o.raw(",\"note\":").string(j.note);
  o.raw("}");
}

}  // namespace kld::engine::ext
