#include "zephrin/exfat/boot.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "base/bytes.h"
#include "base/checked.h"
#include "zephrin/block/read.h"

namespace zephrin::exfat {

std::optional<std::uint64_t> ExFatBootSector::cluster_offset(std::uint64_t c) const {
  if (c < 2) return std::nullopt;
  auto rel = kld::base::checked_mul<std::uint64_t>(c - 2, cluster_size);
  if (!rel) return std::nullopt;
  return kld::base::checked_add<std::uint64_t>(*rel, cluster_heap_offset_bytes);
}

bool has_exfat_oem_name(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view OEM = "EXFAT   ";
  const auto head = kld::base::fixed<11>(bytes);
  if (!head) return false;
  const auto name = head->bytes<3, 8>();
  return std::equal(OEM.begin(), OEM.end(), name.begin());
}

std::optional<std::uint64_t> exfat_declared_sector_size(std::span<const std::uint8_t> bytes) {
  const auto head = kld::base::fixed<109>(bytes);
  if (!head) return std::nullopt;
  const std::uint8_t shift = head->u8<108>();
  return shift < 32 ? std::uint64_t{1} << shift : 0;
}

ExFatResult<ExFatBootSector> parse_exfat_boot_sector(std::span<const std::uint8_t> b) {
  using kld::base::fixed;
  auto invalid = [](std::string reason) {
    return std::unexpected(ExFatError::invalid_boot_sector(std::move(reason)));
  };
  if (!has_exfat_oem_name(b)) return invalid("OEM name is not EXFAT");
  const auto head = fixed<64>(b);
  if (!head || !std::ranges::all_of(head->bytes<11, 53>(), [](std::uint8_t v) { return v == 0; })) {
    return invalid("must-be-zero region is not zero");
  }
  const auto geometry = fixed<113>(b);
  if (!geometry) return invalid("truncated");
  const std::uint8_t bps_shift = geometry->u8<108>();
  const std::uint8_t spc_shift = geometry->u8<109>();
  if (bps_shift < 9 || bps_shift > 12) {
    return invalid(fmt::format("bytes-per-sector shift {} invalid", bps_shift));
  }
  if (spc_shift > 25 - bps_shift) {
    return invalid(fmt::format("sectors-per-cluster shift {} invalid", spc_shift));
  }
  const std::uint8_t fat_count = geometry->u8<110>();
  if (fat_count != 1 && fat_count != 2) {
    return invalid(fmt::format("FAT count {} invalid", fat_count));
  }
  const auto sector = fixed<512>(b);
  if (!sector || sector->le16<510>() != 0xAA55) return invalid("missing 55 AA signature");

  ExFatBootSector s;
  s.partition_offset = sector->le64<64>();
  s.volume_length = sector->le64<72>();
  s.fat_offset = sector->le32<80>();
  s.fat_length = sector->le32<84>();
  s.cluster_heap_offset = sector->le32<88>();
  s.cluster_count = sector->le32<92>();
  s.root_cluster = sector->le32<96>();
  s.volume_serial = sector->le32<100>();
  s.revision_minor = sector->u8<104>();
  s.revision_major = sector->u8<105>();
  s.volume_flags = sector->le16<106>();
  s.bytes_per_sector = std::uint32_t{1} << bps_shift;
  s.sectors_per_cluster = std::uint32_t{1} << spc_shift;
  s.cluster_size = s.bytes_per_sector << spc_shift;
  s.cluster_heap_offset_bytes = std::uint64_t{s.cluster_heap_offset} << bps_shift;
  s.fat_count = fat_count;
  s.percent_in_use = sector->u8<112>();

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

bool exfat_boot_region_checksum_ok(std::span<const std::uint8_t> region,
                                   std::uint32_t bytes_per_sector) {
  const auto sector = kld::base::sub(region, std::size_t{11} * bytes_per_sector, bytes_per_sector);
  if (!sector) return false;
  const std::uint32_t sum = exfat_boot_checksum(region, bytes_per_sector);
  for (std::size_t i = 0; const auto word = kld::base::fixed<4>(*sector, i); i += 4) {
    if (word->le32<0>() != sum) return false;
  }
  return true;
}

BootChecksumState exfat_boot_checksum_state(const zephrin::block::BlockSource& source,
                                            std::uint32_t bytes_per_sector) {
  auto region = zephrin::block::read_exact_at(source, 0, std::uint64_t{12} * bytes_per_sector);
  if (!region) return BootChecksumState::Unknown;
  const auto stored = kld::base::fixed<4>(*region, std::size_t{11} * bytes_per_sector);
  if (!stored) return BootChecksumState::Unknown;
  return exfat_boot_checksum(*region, bytes_per_sector) == stored->le32<0>()
             ? BootChecksumState::Match
             : BootChecksumState::Mismatch;
}

}  // namespace zephrin::exfat
