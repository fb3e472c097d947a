// The NTFS boot sector: every geometry field the reader relies on, checked.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "zephrin/ntfs/ntfs_error.h"

namespace zephrin::ntfs {

struct NtfsBootSector {
  std::string oem;  // bytes 3..10 as printable ASCII
  std::uint16_t bytes_per_sector = 0;
  std::uint32_t sectors_per_cluster = 0;
  std::uint32_t cluster_size = 0;
  std::uint8_t media_descriptor = 0;
  std::uint32_t hidden_sectors = 0;
  std::uint64_t total_sectors = 0;
  std::uint64_t mft_lcn = 0;
  std::uint64_t mft_mirror_lcn = 0;
  std::uint32_t mft_record_size = 0;
  std::uint32_t index_record_size = 0;
  std::uint64_t serial = 0;
  std::uint32_t checksum = 0;

  // total sectors / sectors per cluster; the parser never admits a zero count.
  std::uint64_t total_clusters() const {
    return sectors_per_cluster == 0 ? 0 : total_sectors / sectors_per_cluster;
  }
};

// Needs at least 512 bytes; every failure is InvalidBootSector.
NtfsResult<NtfsBootSector> parse_ntfs_boot_sector(std::span<const std::uint8_t> bytes);

// The clusters-per-record byte: 0x01..0x7F counts clusters, 0x80..0xFF is a
// power of two (256 - b); only 512..65536-byte powers of two are valid.
std::optional<std::uint32_t> decode_record_size(std::uint8_t b, std::uint32_t cluster_size);

}  // namespace zephrin::ntfs
