/*
 * Lists the partitions an image describes in its GPT copies or, when no copy is accepted, in its
 * MBR. probe_partition_tables reads sector 0, then runs one GptPass over a worklist of sector
 * numbers that starts with LBA 1 and the last sector and can grow by the alternate location the
 * primary header names. The pass holds references to the listing and the diagnostics, so what it
 * finds lands directly in the result. A refused table leaves a diagnostic in most cases, while
 * failed reads and exceeded limits clear `complete`.
 */
#include "engine/sources/partition_tables.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "zephrin/block/read.h"
#include "zephrin/volume/gpt.h"
#include "zephrin/volume/mbr.h"

namespace kld::engine {

namespace {

using zephrin::volume::GptCopy;
using zephrin::volume::GptHeader;
using zephrin::volume::GptHeaderError;

constexpr std::string_view GPT_SIGNATURE = "EFI PART";

// The size test comes first because std::equal reads as many bytes as the signature has.
bool starts_with_gpt_signature(std::span<const std::uint8_t> sector) {
  return sector.size() >= GPT_SIGNATURE.size() &&
         std::equal(GPT_SIGNATURE.begin(), GPT_SIGNATURE.end(), sector.begin(),
                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

struct GptPass {
  const zephrin::block::BlockSource& reader;
  std::vector<std::string>& diagnostics;
  PartitionTableListing& out;
  std::uint64_t ls;
  std::uint64_t total;
  // Set once a copy's header, layout and array checksum have passed, even if its entries are then
  // all refused. It is never cleared, and it keeps the MBR from being listed.
  bool accepted = false;

  void diag(PartitionTableSource src, std::string_view text) {
    diagnostics.push_back(fmt::format("{}: {}", partition_table_source_name(src), text));
  }

  // False when the pass must end.
  bool header_at(std::uint64_t lba, std::vector<std::uint64_t>& locations) {
    // Locations outside the image are skipped silently: with one sector, total is 1, so both LBA 1
    // and the last sector, 0, end here.
    if (lba == 0 || lba >= total) return true;
    const auto at = lba * ls;  // lba < total = len / ls: no overflow
    if (at + ls > reader.len()) {
      out.complete = false;
      return false;
    }
    // A failed read ends the whole pass, not just this copy; entries listed from an earlier copy
    // stay.
    auto sector = zephrin::block::read_vec_at(reader, at, ls);
    if (!sector) {
      out.complete = false;
      return false;
    }
    if (!starts_with_gpt_signature(*sector)) return true;
    const PartitionTableSource src =
        lba == 1 ? PartitionTableSource::PrimaryGpt : PartitionTableSource::BackupGpt;
    auto parsed =
        zephrin::volume::parse_gpt_header(*sector, lba, static_cast<std::uint32_t>(ls), total);
    if (auto* refused = std::get_if<GptHeaderError>(&parsed)) {
      diag(src, refused->message());
      return true;
    }
    const GptHeader& h = std::get<GptHeader>(parsed);
    // Queued before the checks below, so the backup is still examined when this primary is refused
    // by them. Only the header at LBA 1 can add a location and duplicates are dropped, so the
    // worklist never exceeds three.
    if (src == PartitionTableSource::PrimaryGpt && h.alternate_lba >= 2 &&
        h.alternate_lba < total &&
        std::find(locations.begin(), locations.end(), h.alternate_lba) == locations.end())
      locations.push_back(h.alternate_lba);
    // The two copies must point at each other: the primary at a sector beyond the usable range,
    // the backup at LBA 1. With last_usable 966, an alternate at 999 passes and one at 900 is
    // refused.
    const bool reciprocal = src == PartitionTableSource::PrimaryGpt
                                ? h.alternate_lba >= 2 && h.alternate_lba > h.last_usable
                                : h.alternate_lba == 1;
    if (!reciprocal) {
      diag(src, "invalid reciprocal GPT header location");
      return true;
    }
    // Multiplied in 64 bits and checked before the array is read: 128 entries of 128 bytes give
    // 16,384. A copy over either limit is left unexamined, hence the incomplete listing.
    const std::uint64_t array_bytes = std::uint64_t{h.entry_count} * h.entry_size;
    if (h.entry_count > MAX_GPT_POLICY_ENTRIES || array_bytes > MAX_GPT_POLICY_BYTES) {
      diag(src, "GPT entry-array policy limit");
      out.complete = false;
      return true;
    }
    // Rounded up to whole sectors: 16,384 bytes at 512 need 32, and one byte more needs 33.
    const std::uint64_t array_sectors = (array_bytes + ls - 1) / ls;
    if (h.array_lba > UINT64_MAX - array_sectors) return true;
    const std::uint64_t array_end = h.array_lba + array_sectors;
    // array_end is exclusive, the usable range inclusive. An array at LBA 2 with 32 sectors ends
    // at 34, so first_usable 34 is accepted and 33 is an overlap.
    const bool overlap = h.array_lba == 0 || (lba >= h.array_lba && lba < array_end) ||
                         (h.array_lba <= h.last_usable && array_end > h.first_usable) ||
                         h.alternate_lba == lba || (lba >= h.first_usable && lba <= h.last_usable);
    if (overlap) {
      diag(src, "GPT metadata overlaps usable range");
      return true;
    }
    // The answer has two layers: an outer error leaves the listing incomplete, while a
    // GptHeaderError inside a successful read is only a diagnostic.
    auto copy =
        zephrin::volume::read_gpt_partitions(reader, lba, static_cast<std::uint32_t>(ls), total);
    if (!copy) {
      diag(src, copy.error().message());
      out.complete = false;
      return true;
    }
    if (auto* refused = std::get_if<GptHeaderError>(&*copy)) {
      diag(src, refused->message());
      return true;
    }
    const GptCopy& c = std::get<GptCopy>(*copy);
    if (!c.array_crc_ok) {
      diag(src, "GPT array checksum mismatch");
      return true;
    }
    accepted = true;
    for (const auto& e : c.entries) {
      // A bad entry drops only itself. Refusing last < first here also keeps the subtraction below
      // from wrapping.
      if (e.first_lba < h.first_usable || e.last_lba > h.last_usable || e.last_lba < e.first_lba ||
          e.type_guid.is_nil()) {
        diag(src, fmt::format("invalid entry {}", e.index));
        continue;
      }
      if (e.first_lba > UINT64_MAX / ls) continue;
      // Both ends are inclusive: 2048 to 4095 is 2048 sectors, or 1,048,576 bytes at 512.
      const std::uint64_t count = e.last_lba - e.first_lba + 1;
      if (count == 0 || count > UINT64_MAX / ls) continue;
      PartitionTableEntry entry;
      entry.start = e.first_lba * ls;
      entry.length = count * ls;
      if (!e.name.empty()) entry.name = e.name;
      entry.index = e.index;
      entry.source = src;
      out.entries.push_back(std::move(entry));
    }
    return true;
  }
};

// Entries that hold no volume themselves: empty (0x00), extended (0x05, 0x0F, 0x85) and GPT
// protective (0xEE).
bool is_table_container_type(std::uint8_t t) {
  return t == 0x00 || t == 0x05 || t == 0x0F || t == 0x85 || t == 0xEE;
}

}  // namespace

std::string_view partition_table_source_name(PartitionTableSource s) {
  switch (s) {
    case PartitionTableSource::Mbr:
      return "Mbr";
    case PartitionTableSource::PrimaryGpt:
      return "PrimaryGpt";
    case PartitionTableSource::BackupGpt:
      return "BackupGpt";
  }
  return "Mbr";
}

PartitionTableListing probe_partition_tables(const zephrin::block::BlockSource& reader,
                                             std::vector<std::string>& diagnostics) {
  PartitionTableListing out;
  const std::uint64_t ls = reader.geometry().logical_sector_size;
  // Each return goes through here, so the entry cap and the quota are applied on all paths. It
  // moves `out` away and must therefore be the last use of it.
  auto finish = [&]() -> PartitionTableListing {
    if (out.entries.size() > MAX_TABLE_ENTRIES) {
      out.entries.resize(MAX_TABLE_ENTRIES);
      out.complete = false;
    }
    if (auto quota = quota_of(reader); quota && quota->stop_reason()) out.complete = false;
    return std::move(out);
  };
  if (ls == 0 || reader.len() < ls) {
    out.complete = false;
    return finish();
  }
  // Rounds down, so a trailing partial sector is not addressable: 1,049,000 bytes at 512 give 2048
  // sectors, the last being 2047.
  const std::uint64_t total = reader.len() / ls;
  auto sector0 = zephrin::block::read_vec_at(reader, 0, ls);
  if (!sector0) {
    out.complete = false;
    return finish();
  }
  const auto mbr = zephrin::volume::parse_mbr_sector(*sector0);

  GptPass gpt{reader, diagnostics, out, ls, total};
  std::vector<std::uint64_t> locations{1};
  const std::uint64_t last = total == 0 ? 0 : total - 1;
  // In a two-sector image the last sector is LBA 1 itself, and queuing it again would list its
  // entries twice.
  if (last != 1) locations.push_back(last);
  // Indexed, with the size read again each turn, because header_at may append to the vector and
  // invalidate iterators.
  for (std::size_t i = 0; i < locations.size(); ++i) {
    if (!gpt.header_at(locations[i], locations)) break;
  }
  if (gpt.accepted) return finish();

  if (zephrin::volume::is_filesystem_boot_sector(*sector0)) return finish();
  // A single 0xEE entry rules out the whole MBR: it marks a GPT disk, and no GPT copy was
  // accepted.
  if (!mbr || !mbr->boot_signature || !zephrin::volume::mbr_entries_plausible(*mbr, total) ||
      std::any_of(mbr->entries.begin(), mbr->entries.end(),
                  [](const auto& e) { return e.type == 0xEE; }))
    return finish();
  std::vector<zephrin::volume::VolumeWarning> warnings;
  const auto entries = zephrin::volume::read_extended_partitions(
      reader, *mbr, static_cast<std::uint32_t>(ls), total, warnings);
  for (const auto& e : entries) {
    const std::uint8_t type = e.partition_type.mbr_type;
    // Skipped without a diagnostic; the last test keeps offset + length from overflowing for
    // whoever adds them.
    if (is_table_container_type(type) || e.offset == 0 || e.length == 0 ||
        e.offset > UINT64_MAX - e.length)
      continue;
    out.entries.push_back(
        PartitionTableEntry{std::nullopt, e.offset, e.length, e.index, PartitionTableSource::Mbr});
  }
  for (const auto& w : warnings) {
    diagnostics.push_back(w.message());
    out.complete = false;
  }
  return finish();
}

}  // namespace kld::engine
