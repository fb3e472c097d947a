#include "zephrin/exfat/entries.h"

#include <algorithm>

#include "base/endian.h"
#include "zephrin/fs/disk_text.h"
#include "zephrin/fs/timestamps.h"

namespace zephrin::exfat {

using kld::base::le16;
using kld::base::le32;
using kld::base::le64;

namespace {

constexpr std::uint8_t IN_USE = 0x80;
constexpr std::uint8_t TYPE_BITMAP = 0x01;
constexpr std::uint8_t TYPE_UPCASE = 0x02;
constexpr std::uint8_t TYPE_LABEL = 0x03;
constexpr std::uint8_t TYPE_FILE = 0x05;
constexpr std::uint8_t TYPE_STREAM = 0x40;
constexpr std::uint8_t TYPE_NAME = 0x41;

ExFatFileEntry parse_file_fields(std::span<const std::uint8_t> e) {
  ExFatFileEntry f;
  f.secondary_count = e[1];
  f.attributes = *le16(e, 4);
  f.created = exfat_timestamp(*le32(e, 8), e[20], e[22]);
  f.modified = exfat_timestamp(*le32(e, 12), e[21], e[23]);
  f.accessed = exfat_timestamp(*le32(e, 16), 0, e[24]);
  return f;
}

}  // namespace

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
  while (bytes.size() - p >= ENTRY_SIZE) {
    const auto entry = bytes.subspan(p, ENTRY_SIZE);
    const std::uint8_t t = entry[0];
    if (t == 0) break;
    const bool in_use = (t & IN_USE) != 0;
    const std::uint8_t code = t & 0x7F;
    if (code != TYPE_FILE) {
      if (in_use && (code == TYPE_BITMAP || code == TYPE_UPCASE)) {
        dir.system.push_back({code == TYPE_BITMAP ? ExFatSystemEntry::Kind::AllocationBitmap
                                                  : ExFatSystemEntry::Kind::UpcaseTable,
                              *le32(entry, 20),
                              *le64(entry, 24),
                              {}});
      } else if (in_use && code == TYPE_LABEL) {
        const std::size_t chars = std::min<std::size_t>(entry[1], 11);
        dir.system.push_back({ExFatSystemEntry::Kind::VolumeLabel, 0, 0,
                              zephrin::fs::utf16le_to_string_lossy(entry.subspan(2, 2 * chars))});
      }
      p += ENTRY_SIZE;
      continue;
    }
    const std::size_t span = (std::size_t{entry[1]} + 1) * ENTRY_SIZE;
    if (span > bytes.size() - p) {
      p += ENTRY_SIZE;
      continue;
    }
    const auto set = bytes.subspan(p, span);
    ExFatFileEntry f = parse_file_fields(entry);
    f.deleted = !in_use;
    f.checksum_valid = exfat_entry_set_checksum(set, f.deleted) == *le16(entry, 2);
    bool have_stream = false;
    std::vector<std::uint8_t> name_bytes;
    for (std::size_t i = 1; i <= f.secondary_count; ++i) {
      const auto s = set.subspan(i * ENTRY_SIZE, ENTRY_SIZE);
      const std::uint8_t code2 = s[0] & 0x7F;
      if (code2 == TYPE_STREAM && !have_stream) {
        have_stream = true;
        f.secondary_flags = s[1];
        f.name_length = s[3];
        f.valid_data_length = *le64(s, 8);
        f.first_cluster = *le32(s, 20);
        f.data_length = *le64(s, 24);
      } else if (code2 == TYPE_NAME) {
        name_bytes.insert(name_bytes.end(), s.begin() + 2, s.end());
      }
    }
    if (have_stream) {
      const std::size_t take =
          std::min<std::size_t>(name_bytes.size(), 2 * std::size_t{f.name_length});
      f.name = zephrin::fs::utf16le_to_string_lossy(std::span(name_bytes).first(take));
      f.entry_offset = base > UINT64_MAX - p ? UINT64_MAX : base + p;
      dir.files.push_back(std::move(f));
    }
    p += span;
  }
  return dir;
}

}  // namespace zephrin::exfat
