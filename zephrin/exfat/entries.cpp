#include "zephrin/exfat/entries.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/checked.h"
#include "zephrin/fs/disk_text.h"
#include "zephrin/fs/timestamps.h"

namespace zephrin::exfat {

namespace {

using Entry = ExFatEntry;

constexpr std::uint8_t IN_USE = 0x80;
constexpr std::uint8_t TYPE_BITMAP = 0x01;
constexpr std::uint8_t TYPE_UPCASE = 0x02;
constexpr std::uint8_t TYPE_LABEL = 0x03;
constexpr std::uint8_t TYPE_FILE = 0x05;
constexpr std::uint8_t TYPE_STREAM = 0x40;
constexpr std::uint8_t TYPE_NAME = 0x41;

ExFatFileEntry parse_file_fields(const Entry& e) {
  ExFatFileEntry f;
  const ExFatFileFields fields = exfat_file_fields(e);
  f.secondary_count = fields.secondary_count;
  f.attributes = fields.attributes;
  f.created = exfat_timestamp(e.le32<8>(), e.u8<20>(), e.u8<22>());
  f.modified = exfat_timestamp(e.le32<12>(), e.u8<21>(), e.u8<23>());
  f.accessed = exfat_timestamp(e.le32<16>(), 0, e.u8<24>());
  return f;
}

}  // namespace

ExFatFileFields exfat_file_fields(const ExFatEntry& e) {
  return ExFatFileFields{e.u8<1>(), e.le16<2>(), e.le16<4>()};
}

ExFatStreamFields exfat_stream_fields(const ExFatEntry& e) {
  return ExFatStreamFields{e.u8<1>(), e.u8<3>(), e.le64<8>(), e.le32<20>(), e.le64<24>()};
}

ExFatRun exfat_system_run(const ExFatEntry& e) { return ExFatRun{e.le32<20>(), e.le64<24>()}; }

std::optional<std::int64_t> exfat_timestamp(std::uint32_t stamp, std::uint8_t increment,
                                            std::uint8_t utc_offset) {
  auto t = zephrin::fs::dos_datetime_to_unix(static_cast<std::uint16_t>(stamp >> 16),
                                             static_cast<std::uint16_t>(stamp & 0xFFFF), 0);
  if (!t) return std::nullopt;
  std::int64_t seconds = *t + increment / 100;
  if ((utc_offset & 0x80) != 0) {
    // Low 7 bits: a signed count of 15-minute steps east of UTC.
    std::int64_t steps = utc_offset & 0x7F;
    if (steps >= 64) steps -= 128;
    seconds -= steps * 900;
  }
  return seconds;
}

std::uint16_t exfat_entry_set_checksum(std::span<const std::uint8_t> set, bool deleted) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i == 2 || i == 3) continue;
    std::uint8_t b = set[i];
    if (deleted && i % ENTRY_SIZE == 0) b |= IN_USE;
    const std::uint32_t wide = sum;
    sum = static_cast<std::uint16_t>((((wide >> 1) | (wide << 15)) & 0xFFFF) + b);
  }
  return sum;
}

ExFatDirectory parse_exfat_directory(std::span<const std::uint8_t> bytes, std::uint64_t base) {
  ExFatDirectory dir;
  std::size_t p = 0;
  while (const auto entry = kld::base::fixed<ENTRY_SIZE>(bytes, p)) {
    const std::uint8_t t = entry->u8<0>();
    if (t == 0) break;
    const bool in_use = (t & IN_USE) != 0;
    const std::uint8_t code = t & 0x7F;
    if (code != TYPE_FILE) {
      if (in_use && (code == TYPE_BITMAP || code == TYPE_UPCASE)) {
        const ExFatRun run = exfat_system_run(*entry);
        dir.system.push_back({code == TYPE_BITMAP ? ExFatSystemEntry::Kind::AllocationBitmap
                                                  : ExFatSystemEntry::Kind::UpcaseTable,
                              run.first_cluster,
                              run.data_length,
                              {}});
      } else if (in_use && code == TYPE_LABEL) {
        const std::size_t chars = std::min<std::size_t>(entry->u8<1>(), 11);
        dir.system.push_back(
            {ExFatSystemEntry::Kind::VolumeLabel, 0, 0,
             zephrin::fs::utf16le_to_string_lossy(entry->bytes<2, 22>().first(2 * chars))});
      }
      p += ENTRY_SIZE;
      continue;
    }
    const std::size_t span = (std::size_t{entry->u8<1>()} + 1) * ENTRY_SIZE;
    const auto set = kld::base::sub(bytes, p, span);
    if (!set) {
      p += ENTRY_SIZE;
      continue;
    }
    ExFatFileEntry f = parse_file_fields(*entry);
    f.deleted = !in_use;
    f.checksum_valid =
        exfat_entry_set_checksum(*set, f.deleted) == exfat_file_fields(*entry).set_checksum;
    bool have_stream = false;
    std::vector<std::uint8_t> name_bytes;
    // The set holds the file entry and exactly its secondary entries.
    for (std::size_t i = 1;
         const auto secondary = kld::base::fixed<ENTRY_SIZE>(*set, i * ENTRY_SIZE); ++i) {
      const std::uint8_t code2 = secondary->u8<0>() & 0x7F;
      if (code2 == TYPE_STREAM && !have_stream) {
        have_stream = true;
        const ExFatStreamFields stream = exfat_stream_fields(*secondary);
        f.secondary_flags = stream.flags;
        f.name_length = stream.name_length;
        f.valid_data_length = stream.valid_data_length;
        f.first_cluster = stream.first_cluster;
        f.data_length = stream.data_length;
      } else if (code2 == TYPE_NAME) {
        const auto units = exfat_name_units(*secondary);
        name_bytes.insert(name_bytes.end(), units.begin(), units.end());
      }
    }
    if (have_stream) {
      const std::size_t take =
          std::min<std::size_t>(name_bytes.size(), 2 * std::size_t{f.name_length});
      f.name = zephrin::fs::utf16le_to_string_lossy(std::span(name_bytes).first(take));
      f.entry_offset = kld::base::saturating_add<std::uint64_t>(base, p);
      dir.files.push_back(std::move(f));
    }
    p += span;
  }
  return dir;
}

}  // namespace zephrin::exfat
