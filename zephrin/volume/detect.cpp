/*
 * Finds which partition scheme a source carries, turns its entries into byte ranges and opens one
 * of them as a slice. Sector 0 is first tested for a filesystem boot sector; after that a GPT
 * takes precedence, and the MBR's own entries count only when no GPT was accepted. Findings gather
 * in the table's warnings in the order the steps run, while a failed read of sector 0 or in the
 * GPT search ends detection with an error. Entries of both schemes go through the same bounds and
 * overlap check, which alters states in place and removes nothing.
 */
#include "zephrin/volume/detect.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "base/diag.h"
#include "zephrin/block/read.h"
#include "zephrin/volume/gpt.h"
#include "zephrin/volume/mbr.h"

namespace zephrin::volume {

namespace {
constexpr std::string_view DIAG_TARGET = "zephrin_volume::detect";
}

// The operands take their meaning from the kind, so the order in which they were stored matters:
// stored then computed value for a CRC mismatch, claimed then actual LBA for a misplaced header.
std::string GptHeaderError::message() const {
  switch (kind_) {
    case Kind::MissingSignature:
      return "missing EFI PART signature";
    case Kind::HeaderSize:
      return fmt::format("header size {} is invalid", a_);
    case Kind::HeaderCrcMismatch:
      return fmt::format("header CRC32 mismatch (stored 0x{:08x}, computed 0x{:08x})", a_, b_);
    case Kind::EntryGeometry:
      return fmt::format("partition entry geometry invalid: {} entries of {} bytes", a_, b_);
    case Kind::UsableRange:
      return fmt::format("usable LBA range {}..={} is invalid for {} sectors", a_, b_, c_);
    case Kind::LbaMismatch:
      return fmt::format("header claims LBA {} but was read from LBA {}", a_, b_);
    case Kind::ArrayOutside:
      return fmt::format("partition entry array at LBA {} lies outside the source", a_);
    case Kind::SectorTooShort:
      return "sector too short";
  }
  // The switch has no default, so a kind added without its own case would come out as empty text.
  return {};
}

// Partition numbers in these texts come from the entries' index, not from their position in the
// table. For GPT they count slots from 1 and leave gaps for unused ones.
std::string VolumeWarning::message() const {
  switch (kind_) {
    case Kind::MissingBootSignature:
      return "LBA 0 lacks the 55 AA boot signature";
    case Kind::BareVolume:
      return "LBA 0 is a filesystem boot sector; the source appears to be a bare volume";
    case Kind::ImplausibleMbr:
      return "MBR partition entries are implausible and were ignored";
    case Kind::InvalidMbrStatus:
      return fmt::format("MBR entry {} has an invalid status byte", a_);
    case Kind::GptWithoutProtectiveMbr:
      return "GPT present without a protective MBR";
    case Kind::ProtectiveMbrWithoutGpt:
      return "protective MBR present but no valid GPT header was found";
    case Kind::PrimaryGptInvalid:
      return fmt::format("primary GPT header invalid: {}", text_);
    case Kind::BackupGptInvalid:
      return fmt::format("backup GPT header invalid: {}", text_);
    case Kind::BackupGptUsed:
      return "backup GPT header is valid and was used";
    case Kind::GptHeaderCrcMismatch:
      return "GPT header CRC32 mismatch";
    case Kind::GptArrayCrcMismatch:
      return "GPT partition array CRC32 mismatch";
    case Kind::GptHeadersDisagree:
      return "primary and backup GPT headers disagree";
    case Kind::PartitionBeyondEnd:
      return fmt::format("partition {} extends beyond the end of the source", a_);
    case Kind::PartitionsOverlap:
      return fmt::format("partitions {} and {} overlap", a_, b_);
    case Kind::InvalidPartitionName:
      return fmt::format("partition {} has an invalid UTF-16 name", a_);
    case Kind::ExtendedChainLoop:
      return "extended partition chain loops";
    case Kind::ExtendedChainTooDeep:
      return "extended partition chain is too deep";
    case Kind::InvalidEbr:
      return fmt::format("EBR at LBA {} is invalid: {}", a_, text_);
    case Kind::ZeroLengthPartition:
      return fmt::format("partition {} has zero length", a_);
  }
  return {};
}

std::string VolumeError::message() const {
  switch (kind_) {
    case Kind::SourceTooSmall:
      return fmt::format("source too small for a partition table: {} bytes", len_);
    case Kind::Block:
      return block_ ? block_->message() : std::string();
    case Kind::IntegerOverflow:
      return "integer overflow in partition geometry";
  }
  return {};
}

// Runs bounds first, then overlap marking, then the listing of pairs, and sets the Suspect states
// last. Entries found out of bounds still take part in the overlap test and can appear in its
// findings.
void validate_partition_bounds(std::vector<PartitionEntry>& entries, std::uint64_t source_length,
                               std::vector<VolumeWarning>& warnings) {
  const std::size_t n = entries.size();
  std::vector<std::uint64_t> start(n), end(n);
  for (std::size_t i = 0; i < n; ++i) {
    PartitionEntry& e = entries[i];
    // An overflowing range counts as empty here.
    const bool overflows = e.length > UINT64_MAX - e.offset;
    start[i] = e.offset;
    end[i] = overflows ? e.offset : e.offset + e.length;
    // The test on the start catches an empty entry lying exactly at the end: with offset 1000,
    // length 0 and a source of 1000 bytes, its end does not exceed the source but its start is
    // outside.
    if (e.offset >= source_length || end[i] > source_length) {
      warnings.push_back(VolumeWarning::partition_beyond_end(e.index));
      e.state = PartitionState::OutOfBounds;
    }
  }

  // Entries that take part in the overlap test, ordered by start. A max-end
  // tree over that order reports every entry intersecting a range in
  // O(log n) per hit, so the cost follows the overlaps found, not n squared.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < n; ++i) {
    // An extended MBR partition encloses its logical partitions by design, so testing it would
    // report each of them. Empty ranges cannot overlap anything.
    if (end[i] > start[i] && !entries[i].partition_type.is_mbr_extended()) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return start[a] < start[b]; });
  const std::size_t m = order.size();
  std::size_t base = 1;
  while (base < m) base *= 2;
  // Leaves start at base, in start order, and node k has the children 2k and 2k+1. Padding leaves
  // stay 0, and since no end can lie below 0, the search prunes them. With 3 entries base is 4,
  // leaves 4 to 6 are filled and 7 is padding.
  std::vector<std::uint64_t> tree(2 * base, 0);
  for (std::size_t k = 0; k < m; ++k) tree[base + k] = end[order[k]];
  // Has to run downwards, because a parent reads children that must be final. Slot 0 is unused,
  // and with no entries the loop does not run at all.
  for (std::size_t k = base - 1; k >= 1; --k) tree[k] = std::max(tree[2 * k], tree[2 * k + 1]);
  std::vector<std::uint64_t> sorted_starts(m);
  for (std::size_t k = 0; k < m; ++k) sorted_starts[k] = start[order[k]];

  // Which entries overlap another: by the sorted order, an entry overlaps an
  // earlier one when it starts before their largest end, and a later one when
  // the next start lies before its own end.
  std::vector<bool> overlapping(n, false);
  std::uint64_t max_end = 0;
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t i = order[k];
    // The largest end so far is needed, not the previous one: with ranges 0-100, 10-20 and 30-40,
    // the third starts after the second ends but still lies inside the first. Ends are exclusive,
    // so ranges that merely touch do not count.
    if (k > 0 && start[i] < max_end) overlapping[i] = true;
    if (k + 1 < m && sorted_starts[k + 1] < end[i]) overlapping[i] = true;
    max_end = std::max(max_end, end[i]);
  }

  // Positions among the first `limit` (start below the range's end) whose end
  // is above `lo`.
  std::vector<std::size_t> hits;
  // A node covers the sorted positions from node_lo up to, not including, node_hi. A subtree is
  // dropped when it begins at or past limit, or when its largest end is not above lo. Hits are
  // stored as indices into entries, not as sorted positions.
  auto collect = [&](auto&& self, std::size_t node, std::size_t node_lo, std::size_t node_hi,
                     std::size_t limit, std::uint64_t lo) -> void {
    if (node_lo >= limit || tree[node] <= lo) return;
    if (node >= base) {
      hits.push_back(order[node - base]);
      return;
    }
    const std::size_t mid = node_lo + (node_hi - node_lo) / 2;
    self(self, 2 * node, node_lo, mid, limit, lo);
    self(self, 2 * node + 1, mid, node_hi, limit, lo);
  };
  // In table order, so the findings list pairs (i, j) with i before j. Every
  // earlier partner of an entry was listed when that partner came up, so the
  // work stays within twice the findings listed.
  std::vector<std::size_t> by_table(order);
  std::sort(by_table.begin(), by_table.end());
  std::size_t listed = 0;
  for (std::size_t i : by_table) {
    if (listed >= MAX_OVERLAP_FINDINGS) break;
    if (!overlapping[i]) continue;
    // Counts the starts strictly below this entry's end. With starts 0, 10 and 20 and an end of 20
    // the limit is 2, so a neighbour that begins where this one stops is left out.
    const std::size_t limit = static_cast<std::size_t>(
        std::lower_bound(sorted_starts.begin(), sorted_starts.end(), end[i]) -
        sorted_starts.begin());
    hits.clear();
    collect(collect, 1, 0, base, limit, start[i]);
    // The search yields hits in start order; sorting brings them into table order, which the order
    // of the findings relies on.
    std::sort(hits.begin(), hits.end());
    for (std::size_t j : hits) {
      // Drops the entry itself, which its own search finds too, and the pairs already listed from
      // the other side.
      if (j <= i) continue;
      if (listed >= MAX_OVERLAP_FINDINGS) break;
      warnings.push_back(VolumeWarning::partitions_overlap(entries[i].index, entries[j].index));
      ++listed;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Uses the marks made before the listing, so entries beyond the findings limit are covered as
    // well. OutOfBounds is kept, as only a Normal state is replaced.
    if (overlapping[i] && entries[i].state == PartitionState::Normal) {
      entries[i].state = PartitionState::Suspect;
    }
  }
}

VolumeResult<PartitionTable> detect_partition_table(const zephrin::block::BlockSource& source) {
  using W = VolumeWarning;
  PartitionTable table;
  const std::uint32_t sector_size = source.geometry().logical_sector_size;
  table.sector_size = sector_size;
  const std::uint64_t len = source.len();
  // The zero test must come first, since the sector size is the divisor below.
  if (sector_size == 0 || len < sector_size)
    return std::unexpected(VolumeError::source_too_small(len));
  // Rounds down, so a trailing partial sector is not counted: 1000 bytes at 512 make one sector.
  // The bounds check later uses the length in bytes instead.
  const std::uint64_t sectors = len / sector_size;

  auto lba0 = zephrin::block::read_exact_at(source, 0, sector_size);
  if (!lba0) return std::unexpected(VolumeError(lba0.error()));

  // Has to precede the MBR parse: a filesystem boot sector can carry the same 55 AA signature, and
  // its boot code would then be read as partition entries.
  if (is_filesystem_boot_sector(*lba0)) {
    kld::base::diag_event(kld::base::Level::Debug, DIAG_TARGET,
                          "LBA 0 is a filesystem boot sector; treating source as a bare volume");
    table.scheme = PartitionScheme::NoTable;
    table.warnings.emplace_back(W::Kind::BareVolume);
    return table;
  }

  const std::optional<MbrSector> mbr = parse_mbr_sector(*lba0);
  const bool protective = mbr && mbr->protective();

  // Tried whatever the MBR says, so a GPT is still found when the protective MBR was lost or
  // overwritten; that case only earns a warning.
  auto gpt = read_gpt(source, sector_size, sectors, table.warnings);
  if (!gpt) return std::unexpected(gpt.error());
  if (*gpt) {
    // The entries' own findings belong to the GPT search, ahead of the MBR's.
    auto entries = gpt_partition_entries((*gpt)->copy, sector_size, table.warnings);
    if (!entries) return std::unexpected(entries.error());
    if (!protective) table.warnings.emplace_back(W::Kind::GptWithoutProtectiveMbr);
    table.scheme = PartitionScheme::Gpt;
    table.entries = std::move(*entries);
    if (mbr) table.disk_signature = mbr->disk_signature;
    table.disk_guid = (*gpt)->copy.header.disk_guid;
    validate_partition_bounds(table.entries, len, table.warnings);
    kld::base::diag_event(kld::base::Level::Debug, DIAG_TARGET, "GPT read",
                          {{"partitions", std::uint64_t{table.entries.size()}},
                           {"backup", (*gpt)->backup_used ? "true" : "false"}});
    return table;
  }

  // Detection goes on after this warning, and the protective entry is then listed as an ordinary
  // MBR partition.
  if (protective) table.warnings.emplace_back(W::Kind::ProtectiveMbrWithoutGpt);
  if (!mbr) {
    table.scheme = PartitionScheme::NoTable;
    return table;
  }
  if (!mbr->boot_signature) {
    table.warnings.emplace_back(W::Kind::MissingBootSignature);
    // An all-zero sector is a blank disk and counts as having no table; other content without the
    // signature is reported as unrecognized.
    const bool zero =
        std::all_of(lba0->begin(), lba0->end(), [](std::uint8_t b) { return b == 0; });
    table.scheme = zero ? PartitionScheme::NoTable : PartitionScheme::Unrecognized;
    return table;
  }
  // A signature with four unused slots is an initialised but unpartitioned disk, so the disk
  // signature is still kept.
  if (std::all_of(mbr->entries.begin(), mbr->entries.end(),
                  [](const MbrEntry& e) { return e.empty(); })) {
    table.scheme = PartitionScheme::NoTable;
    table.disk_signature = mbr->disk_signature;
    return table;
  }
  // A protective MBR bypasses the plausibility test, so its entries are kept even where that test
  // would refuse them.
  if (protective || mbr_entries_plausible(*mbr, sectors)) {
    table.entries = read_extended_partitions(source, *mbr, sector_size, sectors, table.warnings);
    table.scheme = PartitionScheme::Mbr;
    table.disk_signature = mbr->disk_signature;
    validate_partition_bounds(table.entries, len, table.warnings);
    kld::base::diag_event(kld::base::Level::Debug, DIAG_TARGET, "MBR read",
                          {{"partitions", std::uint64_t{table.entries.size()}}});
    return table;
  }
  table.warnings.emplace_back(W::Kind::ImplausibleMbr);
  table.scheme = PartitionScheme::Unrecognized;
  return table;
}

zephrin::block::BlockResult<std::shared_ptr<zephrin::block::SliceSource>> open_partition(
    const PartitionEntry& entry, zephrin::block::SharedSource source) {
  const std::uint64_t len = source->len();
  if (len < entry.offset) {
    return std::unexpected(BlockError::out_of_bounds(entry.offset, entry.length, len));
  }
  // The check above keeps the subtraction from wrapping. With a source of 1000 bytes, an entry at
  // 900 of length 500 is cut to 100; an entry starting exactly at the end passes the check and
  // gets length 0.
  const std::uint64_t length = std::min(entry.length, len - entry.offset);
  return zephrin::block::new_slice_source(std::move(source), entry.offset, length);
}

}  // namespace zephrin::volume
