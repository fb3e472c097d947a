/*
 * Turns raw sectors into MBR slots and the slots into partition entries with byte geometry. One
 * parser serves both LBA 0 and every extended boot record, while two predicates tell a caller
 * whether LBA 0 is a file-system boot sector or holds a believable table. Building the list goes
 * through the four primary slots in order and descends into a chain right after its container,
 * sharing the output, the warnings and the running logical number. Damage inside a chain becomes a
 * warning and ends that chain, so entries found before it stay in the result.
 */
#include "zephrin/volume/mbr.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "base/bytes.h"
#include "base/checked.h"
#include "zephrin/block/read.h"

namespace zephrin::volume {

namespace {

using kld::base::checked_add;
using kld::base::checked_mul;
using kld::base::fixed;
using kld::base::is_power_of_two;

constexpr std::size_t MBR_SIZE = 512;

// One of the four 16-byte slots, at its offset in the sector.
template <std::size_t At>
MbrEntry slot_entry(const kld::base::Fixed<MBR_SIZE>& s) {
  MbrEntry e;
  e.status = s.u8<At>();
  std::ranges::copy(s.bytes<At + 1, 3>(), e.first_chs.begin());
  e.type = s.u8<At + 4>();
  std::ranges::copy(s.bytes<At + 5, 3>(), e.last_chs.begin());
  e.start_lba = s.le32<At + 8>();
  e.sector_count = s.le32<At + 12>();
  return e;
}

}  // namespace

// One 0xEE slot in any of the four positions is enough, so a table mixing it with ordinary slots
// also counts. Without 55 AA the slots are not consulted.
bool MbrSector::protective() const {
  if (!boot_signature) return false;
  for (const MbrEntry& e : entries) {
    if (e.type == MBR_PROTECTIVE_TYPE) return true;
  }
  return false;
}

std::optional<MbrSector> parse_mbr_sector(std::span<const std::uint8_t> sector) {
  const auto s = fixed<MBR_SIZE>(sector);
  if (!s) return std::nullopt;
  MbrSector mbr;
  mbr.disk_signature = s->le32<440>();
  // Slots are 16 bytes apart from offset 446, and the last one, 494..509, ends right before the
  // signature bytes.
  mbr.entries = {slot_entry<446>(*s), slot_entry<462>(*s), slot_entry<478>(*s),
                 slot_entry<494>(*s)};
  mbr.boot_signature = s->u8<510>() == 0x55 && s->u8<511>() == 0xAA;
  return mbr;
}

bool is_filesystem_boot_sector(std::span<const std::uint8_t> sector) {
  // Shorter than the OEM ID, nothing here can match.
  const auto head = fixed<11>(sector);
  if (!head) return false;
  const std::uint8_t jump = head->u8<0>();
  // E9 is accepted alone, but EB must be followed by 0x90 in the third byte.
  if (!(jump == 0xE9 || (jump == 0xEB && head->u8<2>() == 0x90))) return false;
  auto is = [&](std::string_view name) {
    return std::ranges::equal(head->bytes<3, 8>(), name, [](std::uint8_t b, char c) {
      return b == static_cast<std::uint8_t>(c);
    });
  };
  // The name must match all eight bytes, padding spaces included. A match settles the answer
  // without the BPB, which is why 11 bytes are enough here.
  if (is("NTFS    ") || is("EXFAT   ")) return true;
  const auto bpb = fixed<22>(sector);
  if (!bpb) return false;
  const std::uint16_t bps = bpb->le16<11>();
  const std::uint8_t spc = bpb->u8<13>();
  const std::uint8_t fats = bpb->u8<16>();
  const std::uint8_t media = bpb->u8<21>();
  return is_power_of_two(bps) && bps >= 512 && bps <= 4096 && is_power_of_two(spc) &&
         bpb->le16<14>() != 0 && (fats == 1 || fats == 2) && (media == 0xF0 || media >= 0xF8);
}

bool mbr_entries_plausible(const MbrSector& mbr, std::uint64_t sectors) {
  // Twice the sector count: a table written for a larger disk and cut short
  // is still a table.
  const std::uint64_t bound = sectors == 0 ? 1 : kld::base::saturating_add(sectors, sectors);
  bool used = false;
  for (const MbrEntry& e : mbr.entries) {
    if (e.type == 0) {
      if (e.sector_count != 0) return false;
      continue;
    }
    used = true;
    // Masking with 0x7F lets only 0x00 and 0x80 through. With 100 sectors the bound is 200, so a
    // start of 199 passes and 200 fails. The end of the range is not tested here.
    if ((e.status & 0x7F) != 0 || e.sector_count == 0 || e.start_lba == 0 || e.start_lba >= bound) {
      return false;
    }
  }
  return used;
}

namespace {

// Byte geometry of an LBA range; nullopt on overflow.
std::optional<PartitionEntry> make_entry(std::uint64_t first, std::uint64_t count,
                                         std::uint32_t sector_size) {
  // Rejecting zero first keeps count - 1 from wrapping to the largest 64-bit value.
  if (count == 0) return std::nullopt;
  auto last = checked_add(first, count - 1);
  auto offset = checked_mul(first, std::uint64_t{sector_size});
  auto length = checked_mul(count, std::uint64_t{sector_size});
  if (!last || !offset || !length) return std::nullopt;
  PartitionEntry e;
  e.first_lba = first;
  e.last_lba = *last;
  e.offset = *offset;
  e.length = *length;
  return e;
}

// Follows one container's linked list of boot records, taking at most one logical partition from
// slot 0 of each and the link from slot 1. Partitions already pushed remain when the walk stops
// early.
void walk_chain(const zephrin::block::BlockSource& source, const MbrEntry& container,
                std::uint32_t sector_size, std::uint64_t sectors, std::uint32_t& next_logical,
                std::vector<PartitionEntry>& out, std::vector<VolumeWarning>& warnings) {
  const std::uint64_t base = container.start_lba;
  const std::uint64_t end = base + container.sector_count;
  std::unordered_set<std::uint64_t> visited;
  std::uint64_t cur = base;
  std::uint32_t read = 0;
  for (;;) {
    // Catches longer cycles such as A -> B -> C -> B, where no record links to itself.
    if (!visited.insert(cur).second) {
      warnings.emplace_back(VolumeWarning::Kind::ExtendedChainLoop);
      return;
    }
    if (cur >= sectors) {
      warnings.push_back(VolumeWarning::invalid_ebr(cur, "outside the source"));
      return;
    }
    auto bytes = zephrin::block::read_exact_at(source, cur * sector_size, sector_size);
    if (!bytes) {
      warnings.push_back(VolumeWarning::invalid_ebr(cur, bytes.error().message()));
      return;
    }
    ++read;
    auto ebr = parse_mbr_sector(*bytes);
    if (!ebr) {
      warnings.push_back(VolumeWarning::invalid_ebr(cur, "sector too small"));
      return;
    }
    if (!ebr->boot_signature) {
      warnings.push_back(VolumeWarning::invalid_ebr(cur, "missing 55 AA signature"));
      return;
    }

    const MbrEntry& logical = ebr->entries[0];
    if (!logical.empty()) {
      // The number is taken before the length is looked at, so a zero-length logical partition
      // uses up 5 and the next one becomes 6.
      const std::uint32_t number = next_logical++;
      if (logical.type != 0 && logical.sector_count == 0) {
        warnings.push_back(VolumeWarning::zero_length_partition(number));
      } else {
        // A logical start counts from its own boot record, whereas a link counts from the
        // container's start. With the container at 10 and the second record at 12, a logical start
        // of 1 means LBA 13.
        const std::uint64_t first =
            kld::base::saturating_add(cur, std::uint64_t{logical.start_lba});
        // A logical partition whose byte range overflows is dropped.
        if (auto e = make_entry(first, logical.sector_count, sector_size);
            e && checked_add(e->offset, e->length)) {
          e->index = number;
          e->flags = LOGICAL | (logical.status == 0x80 ? ACTIVE : 0);
          e->partition_type = PartitionType::mbr(logical.type);
          if (e->first_lba >= end || e->last_lba >= end) e->state = PartitionState::OutOfBounds;
          out.push_back(std::move(*e));
        }
      }
    }

    const MbrEntry& link = ebr->entries[1];
    if (!is_extended_mbr_type(link.type) || link.sector_count == 0) return;
    const std::uint64_t next = base + link.start_lba;
    if (next == cur) {
      warnings.emplace_back(VolumeWarning::Kind::ExtendedChainLoop);
      return;
    }
    // Tested only after this record's partition is stored and a further link is found, so a chain
    // of exactly MAX_EBR_CHAIN records ends without a warning.
    if (read >= MAX_EBR_CHAIN) {
      warnings.emplace_back(VolumeWarning::Kind::ExtendedChainTooDeep);
      return;
    }
    cur = next;
  }
}

}  // namespace

std::vector<PartitionEntry> read_extended_partitions(const zephrin::block::BlockSource& source,
                                                     const MbrSector& mbr,
                                                     std::uint32_t sector_size,
                                                     std::uint64_t sectors,
                                                     std::vector<VolumeWarning>& warnings) {
  std::vector<PartitionEntry> out;
  // Shared by all chains of this table: a second container continues the numbering where the first
  // stopped.
  std::uint32_t next_logical = 5;
  for (std::uint32_t slot = 1; slot <= 4; ++slot) {
    const MbrEntry& m = mbr.entries[slot - 1];
    if (m.empty()) continue;
    // Reached when exactly one of type and count is zero. Either form is reported as zero length
    // and not listed.
    if (m.type == 0 || m.sector_count == 0) {
      warnings.push_back(VolumeWarning::zero_length_partition(slot));
      continue;
    }
    // u32 start and count in 64 bits, times a sector size of at most 64 KiB:
    // no overflow is possible here.
    auto e = make_entry(m.start_lba, m.sector_count, sector_size);
    if (!e) continue;
    e->index = slot;
    e->partition_type = PartitionType::mbr(m.type);
    if (m.status == 0x80) {
      e->flags = ACTIVE;
    } else if (m.status != 0x00) {
      warnings.push_back(VolumeWarning::invalid_mbr_status(slot));
      e->state = PartitionState::Suspect;
    }
    out.push_back(std::move(*e));
    if (is_extended_mbr_type(m.type)) {
      walk_chain(source, m, sector_size, sectors, next_logical, out, warnings);
    }
  }
  return out;
}

}  // namespace zephrin::volume
