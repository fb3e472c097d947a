#include "zephrin/fat/directory.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "base/bytes.h"
#include "base/checked.h"
#include "base/time.h"
#include "zephrin/block/read.h"
#include "zephrin/fat/table.h"
#include "zephrin/fs/disk_text.h"
#include "zephrin/fs/timestamps.h"

namespace zephrin::fat {

std::uint8_t lfn_checksum(std::span<const std::uint8_t, 11> name) {
  std::uint8_t sum = 0;
  for (std::uint8_t b : name)
    sum = static_cast<std::uint8_t>(static_cast<std::uint8_t>((sum >> 1) | (sum << 7)) + b);
  return sum;
}

std::string fat_short_name(std::span<const std::uint8_t, 32> slot) {
  std::array<std::uint8_t, 11> raw{};
  std::copy_n(slot.begin(), 11, raw.begin());
  if (raw[0] == 0xE5)
    raw[0] = '?';
  else if (raw[0] == 0x05)
    raw[0] = 0xE5;
  auto part = [&](std::size_t from, std::size_t width) {
    std::size_t n = width;
    while (n > 0 && raw[from + n - 1] == ' ') --n;
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t b = raw[from + i];
      out.push_back(b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '?');
    }
    return out;
  };
  std::string base = part(0, 8);
  const std::string ext = part(8, 3);
  if (ext.empty()) return base;
  return fmt::format("{}.{}", base, ext);
}

namespace {

struct LfnFragment {
  bool deleted = false;
  std::uint8_t sequence = 0;
  std::uint8_t checksum = 0;
  std::string piece;
};

LfnFragment parse_lfn_slot(const DirSlot& slot) {
  LfnFragment f;
  f.deleted = slot.u8<0>() == 0xE5;
  f.sequence = f.deleted ? 0 : static_cast<std::uint8_t>(slot.u8<0>() & 0x1F);
  f.checksum = slot.u8<13>();
  std::array<std::uint8_t, 26> units{};
  std::ranges::copy(slot.bytes<1, 10>(), units.begin());
  std::ranges::copy(slot.bytes<14, 12>(), units.begin() + 10);
  std::ranges::copy(slot.bytes<28, 4>(), units.begin() + 22);
  // The piece ends at the first unit 0000 or FFFF: both bytes equal, 00 or FF.
  std::size_t n = 0;
  while (n < 13) {
    const std::uint8_t lo = units[2 * n];
    if (lo == units[2 * n + 1] && (lo == 0x00 || lo == 0xFF)) break;
    ++n;
  }
  f.piece = zephrin::fs::utf16le_to_string_lossy(std::span<const std::uint8_t>(units).first(2 * n));
  return f;
}

// 00:00:00 UTC of a DOS date without time.
std::optional<std::int64_t> dos_date_to_unix(std::uint16_t date) {
  const unsigned day = date & 0x1F;
  const unsigned month = (date >> 5) & 0x0F;
  if (date == 0 || day == 0 || month < 1 || month > 12) return std::nullopt;
  return kld::base::days_from_civil(1980 + (date >> 9), month, day) * 86400;
}

FatDirEntry parse_short_slot(const DirSlot& slot, std::uint64_t offset,
                             const std::deque<LfnFragment>& pending) {
  const ShortSlot fields = short_slot(slot);
  FatDirEntry e;
  e.entry_offset = offset;
  e.deleted = fields.name[0] == 0xE5;
  e.attributes = fields.attributes;
  e.short_name = fat_short_name(slot.bytes<0, 32>());
  if (!pending.empty()) {
    const std::uint8_t sum = lfn_checksum(fields.name);
    const bool all_match = std::all_of(pending.begin(), pending.end(),
                                       [&](const LfnFragment& f) { return f.checksum == sum; });
    const bool any_deleted =
        std::any_of(pending.begin(), pending.end(), [](const LfnFragment& f) { return f.deleted; });
    const bool use = e.deleted ? (any_deleted || all_match) : all_match;
    if (use) {
      // The slot nearest the 8.3 entry holds the start of the name.
      std::string name;
      for (auto it = pending.rbegin(); it != pending.rend(); ++it) name += it->piece;
      if (!name.empty()) {
        e.long_name = std::move(name);
        e.long_name_unverified = e.deleted;
      }
    }
  }
  e.created = zephrin::fs::dos_datetime_to_unix(slot.le16<16>(), slot.le16<14>(), slot.u8<13>());
  e.modified = zephrin::fs::dos_datetime_to_unix(slot.le16<24>(), slot.le16<22>(), 0);
  e.accessed = dos_date_to_unix(slot.le16<18>());
  e.high_word = fields.high_word;
  e.first_cluster = fields.first_cluster;
  e.size = fields.size;
  return e;
}

}  // namespace

std::vector<FatDirEntry> parse_fat_dir_entries(std::span<const std::uint8_t> buffer,
                                               std::uint64_t base_offset) {
  std::vector<FatDirEntry> out;
  std::deque<LfnFragment> pending;
  for (std::size_t pos = 0; const auto slot = kld::base::fixed<32>(buffer, pos); pos += 32) {
    if (slot->u8<0>() == 0x00) break;
    if ((slot->u8<11>() & 0x3F) == 0x0F) {
      if (pending.size() == MAX_LONG_NAME_SLOTS) pending.pop_front();
      pending.push_back(parse_lfn_slot(*slot));
      continue;
    }
    out.push_back(parse_short_slot(
        *slot, kld::base::saturating_add<std::uint64_t>(base_offset, pos), pending));
    pending.clear();
  }
  return out;
}

FatResult<std::vector<FatDirEntry>> read_fat_root_dir(const FatVolume& volume) {
  const FatBootSector& boot = volume.boot;
  if (boot.fat_type == FatType::Fat32) return read_fat_directory(volume, boot.root_cluster, false);
  auto bytes = zephrin::block::read_exact_at(*volume.source, boot.root_dir_offset,
                                             std::min(boot.root_dir_size, MAX_DIRECTORY_BYTES));
  if (!bytes) return std::unexpected(FatError(bytes.error()));
  return parse_fat_dir_entries(*bytes, boot.root_dir_offset);
}

namespace {

bool has_end_slot(std::span<const std::uint8_t> bytes) {
  for (std::size_t p = 0; bytes.size() - p >= 32; p += 32)
    if (bytes[p] == 0) return true;
  return false;
}

FatResult<std::vector<FatDirEntry>> read_directory(const FatVolume& volume, std::uint32_t first,
                                                   bool single_cluster, std::uint64_t* budget) {
  const FatBootSector& boot = volume.boot;
  const std::uint64_t cs = boot.cluster_step();
  std::vector<std::uint32_t> list;
  if (!single_cluster) {
    if (auto chain = fat_cluster_chain(volume.table, first)) list = std::move(*chain);
  }
  if (list.empty()) list = {first};
  std::uint64_t limit = std::min<std::uint64_t>(MAX_DIRECTORY_BYTES / cs, list.size());
  if (budget) limit = std::min(limit, *budget);
  // Reads of up to 1 MiB over runs of consecutive clusters.
  const std::uint64_t batch_max = cs <= 524'288 ? std::max<std::uint64_t>(1, 1'048'576 / cs) : 1;

  std::vector<std::uint8_t> buffer;
  std::uint64_t read_clusters = 0;  // list entries held in the buffer
  while (read_clusters < limit) {
    const std::uint64_t k = read_clusters;
    std::uint64_t n = 1;
    while (n < batch_max && k + n < limit && list[k + n - 1] != UINT32_MAX &&
           list[k + n] == list[k + n - 1] + 1)
      ++n;
    auto offset = fat_cluster_offset(boot, list[k]);
    if (!offset) return std::unexpected(offset.error());
    const std::size_t old_size = buffer.size();
    buffer.resize(old_size + n * cs);
    auto r = zephrin::block::read_exact_into(*volume.source, *offset,
                                             std::span(buffer).subspan(old_size));
    if (!r) {
      // One bad sector should cost one cluster, not the whole batch.
      buffer.resize(old_size + cs);
      auto single = zephrin::block::read_exact_into(*volume.source, *offset,
                                                    std::span(buffer).subspan(old_size));
      if (!single) return std::unexpected(FatError(single.error()));
      n = 1;
    }
    read_clusters += n;
    if (budget) *budget -= n;
    if (has_end_slot(std::span(buffer).subspan(old_size))) break;
  }

  std::vector<FatDirEntry> entries = parse_fat_dir_entries(buffer, 0);
  for (FatDirEntry& e : entries) {
    const std::uint64_t p = e.entry_offset;
    auto offset = fat_cluster_offset(boot, list[p / cs]);
    if (!offset) return std::unexpected(offset.error());
    e.entry_offset = *offset + p % cs;  // inside a cluster that was read
  }
  return entries;
}

}  // namespace

FatResult<std::vector<FatDirEntry>> read_fat_directory(const FatVolume& volume,
                                                       std::uint32_t first_cluster,
                                                       bool single_cluster) {
  return read_directory(volume, first_cluster, single_cluster, nullptr);
}

FatResult<std::vector<FatDirEntry>> read_fat_directory_budgeted(const FatVolume& volume,
                                                                std::uint32_t first_cluster,
                                                                bool single_cluster,
                                                                std::uint64_t& cluster_budget) {
  return read_directory(volume, first_cluster, single_cluster, &cluster_budget);
}

}  // namespace zephrin::fat
