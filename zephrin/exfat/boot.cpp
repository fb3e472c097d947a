#include "zephrin/exfat/boot.h"

#include <fmt/format.h>

#include <string_view>

#include "base/checked.h"
#include "base/endian.h"
#include "zephrin/block/read.h"

namespace zephrin::exfat {

using kld::base::le16;
using kld::base::le32;
using kld::base::le64;

std::optional<std::uint64_t> ExFatBootSector::cluster_offset(std::uint64_t c) const {
  if (c < 2) return std::nullopt;
  auto rel = kld::base::checked_mul<std::uint64_t>(c - 2, cluster_size);
  if (!rel) return std::nullopt;
  return kld::base::checked_add<std::uint64_t>(*rel, cluster_heap_offset_bytes);
}

ExFatResult<ExFatBootSector> parse_exfat_boot_sector(std::span<const std::uint8_t> b) {
  auto invalid = [](std::string reason) {
    return std::unexpected(ExFatError::invalid_boot_sector(std::move(reason)));
  };
  constexpr std::string_view OEM = "EXFAT   ";
  if (b.size() < 11 || !std::equal(OEM.begin(), OEM.end(), b.begin() + 3)) {
    return invalid("OEM name is not EXFAT");
  }
  if (b.size() < 64) return invalid("must-be-zero region is not zero");
  for (std::size_t i = 11; i < 64; ++i) {
    if (b[i] != 0) return invalid("must-be-zero region is not zero");
  }
  if (b.size() < 113) return invalid("truncated");
  const std::uint8_t bps_shift = b[108];
  const std::uint8_t spc_shift = b[109];
  if (bps_shift < 9 || bps_shift > 12) {
    return invalid(fmt::format("bytes-per-sector shift {} invalid", bps_shift));
  }
  if (spc_shift > 25 - bps_shift) {
    return invalid(fmt::format("sectors-per-cluster shift {} invalid", spc_shift));
  }
  const std::uint8_t fat_count = b[110];
  if (fat_count != 1 && fat_count != 2) {
    return invalid(fmt::format("FAT count {} invalid", fat_count));
  }
  if (b.size() < 512 || le16(b, 510) != 0xAA55) return invalid("missing 55 AA signature");

  ExFatBootSector s;
  s.partition_offset = *le64(b, 64);
  s.volume_length = *le64(b, 72);
  s.fat_offset = *le32(b, 80);
  s.fat_length = *le32(b, 84);
  s.cluster_heap_offset = *le32(b, 88);
  s.cluster_count = *le32(b, 92);
  s.root_cluster = *le32(b, 96);
  s.volume_serial = *le32(b, 100);
  s.revision_minor = b[104];
  s.revision_major = b[105];
  s.volume_flags = *le16(b, 106);
  s.bytes_per_sector = std::uint32_t{1} << bps_shift;
  s.sectors_per_cluster = std::uint32_t{1} << spc_shift;
  s.cluster_size = s.bytes_per_sector << spc_shift;
  s.cluster_heap_offset_bytes = std::uint64_t{s.cluster_heap_offset} << bps_shift;
  s.fat_count = fat_count;
  s.percent_in_use = b[112];

  if (s.cluster_heap_offset == 0 || s.fat_offset < 24 || s.fat_length == 0 ||
      s.cluster_count == 0) {
    return invalid("region offsets are invalid");
  }
  if (!s.in_heap(s.root_cluster)) {
    return invalid(fmt::format("root cluster {} outside the heap", s.root_cluster));
  }
  if (s.volume_length <= s.cluster_heap_offset) {
    return invalid("cluster heap starts beyond the volume");
  }
  return s;
}

std::uint32_t exfat_boot_checksum(std::span<const std::uint8_t> region,
                                  std::uint32_t bytes_per_sector) {
  const std::size_t n = std::min<std::size_t>(region.size(), std::size_t{11} * bytes_per_sector);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 106 || i == 107 || i == 112) continue;
    sum = ((sum >> 1) | (sum << 31)) + region[i];
  }
  return sum;
}

BootChecksumState exfat_boot_checksum_state(const zephrin::block::BlockSource& source,
                                            std::uint32_t bytes_per_sector) {
  auto region = zephrin::block::read_exact_at(source, 0, std::uint64_t{12} * bytes_per_sector);
  if (!region) return BootChecksumState::Unknown;
  const auto stored = le32(*region, std::size_t{11} * bytes_per_sector);
  if (!stored) return BootChecksumState::Unknown;
  return exfat_boot_checksum(*region, bytes_per_sector) == *stored ? BootChecksumState::Match
                                                                   : BootChecksumState::Mismatch;
}

}  // namespace zephrin::exfat
