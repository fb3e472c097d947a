// VHDX fixed structures: field readers, the signature and CRC-32C test of
// headers and region tables, the 1 MiB range rule, the current-header
// choice, one region-table copy and the metadata region with its five items.
// Everything here refuses what it does not recognise; nothing is repaired.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "zephrin/block/block_source.h"
#include "zephrin/block/cancel_hook.h"
#include "zephrin/image/image.h"

namespace zephrin::image {

using VhdxBytes = std::span<const std::uint8_t>;
using VhdxGuid = std::array<std::uint8_t, 16>;

inline constexpr std::uint64_t VHDX_MIB = 1'048'576;
inline constexpr std::uint64_t VHDX_HEADER_SIZE = 4'096;
inline constexpr std::uint64_t VHDX_REGION_TABLE_SIZE = 65'536;
inline constexpr std::uint64_t VHDX_METADATA_TABLE_SIZE = 65'536;
inline constexpr std::uint64_t VHDX_HEADER1_OFFSET = 65'536;
inline constexpr std::uint64_t VHDX_HEADER2_OFFSET = 131'072;
inline constexpr std::uint64_t VHDX_REGION_TABLE1_OFFSET = 196'608;
inline constexpr std::uint64_t VHDX_REGION_TABLE2_OFFSET = 262'144;
inline constexpr std::uint32_t VHDX_MAX_TABLE_ENTRIES = 2'047;

// GUIDs as stored on disk (first three groups little-endian), compared as raw bytes.
// 2DC27766-F623-4200-9D64-115E9BFD4A08
inline constexpr VhdxGuid VHDX_BAT_REGION_GUID = {0x66, 0x77, 0xc2, 0x2d, 0x23, 0xf6, 0x00, 0x42,
                                                  0x9d, 0x64, 0x11, 0x5e, 0x9b, 0xfd, 0x4a, 0x08};
// 8B7CA206-4790-4B9A-B8FE-575F050F886E
inline constexpr VhdxGuid VHDX_METADATA_REGION_GUID = {
    0x06, 0xa2, 0x7c, 0x8b, 0x90, 0x47, 0x9a, 0x4b, 0xb8, 0xfe, 0x57, 0x5f, 0x05, 0x0f, 0x88, 0x6e};
// A8D35F2D-B30B-454D-ABF7-D3D84834AB0C: recognised only to be refused.
inline constexpr VhdxGuid VHDX_PARENT_LOCATOR_GUID = {
    0x2d, 0x5f, 0xd3, 0xa8, 0x0b, 0xb3, 0x4d, 0x45, 0xab, 0xf7, 0xd3, 0xd8, 0x48, 0x34, 0xab, 0x0c};

// One known metadata item: its GUID and the exact length and flags word it must carry.
struct VhdxMetadataItemKind {
  const char* name;
  VhdxGuid guid;
  std::uint32_t length;
  std::uint32_t flags;
};

// The five required items in slot order (reads, digest and answer follow it).
inline constexpr std::array<VhdxMetadataItemKind, 5> VHDX_METADATA_ITEMS = {{
    // CAA16737-FA36-4D43-B3B6-33F0AA44E76B
    {"file parameters",
     {0x37, 0x67, 0xa1, 0xca, 0x36, 0xfa, 0x43, 0x4d, 0xb3, 0xb6, 0x33, 0xf0, 0xaa, 0x44, 0xe7,
      0x6b},
     8,
     4},
    // 2FA54224-CD1B-4876-B211-5DBED83BF4B8
    {"virtual disk size",
     {0x24, 0x42, 0xa5, 0x2f, 0x1b, 0xcd, 0x76, 0x48, 0xb2, 0x11, 0x5d, 0xbe, 0xd8, 0x3b, 0xf4,
      0xb8},
     8,
     6},
    // BECA12AB-B2E6-4523-93EF-C309E000C746
    {"page 83 data",
     {0xab, 0x12, 0xca, 0xbe, 0xe6, 0xb2, 0x23, 0x45, 0x93, 0xef, 0xc3, 0x09, 0xe0, 0x00, 0xc7,
      0x46},
     16,
     6},
    // 8141BF1D-A96F-4709-BA47-F233A8FAAB5F
    {"logical sector size",
     {0x1d, 0xbf, 0x41, 0x81, 0x6f, 0xa9, 0x09, 0x47, 0xba, 0x47, 0xf2, 0x33, 0xa8, 0xfa, 0xab,
      0x5f},
     4,
     6},
    // CDA348C7-445D-4471-9CC9-E9885251C556
    {"physical sector size",
     {0xc7, 0x48, 0xa3, 0xcd, 0x5d, 0x44, 0x71, 0x44, 0x9c, 0xc9, 0xe9, 0x88, 0x52, 0x51, 0xc5,
      0x56},
     4,
     6},
}};

// The answer of one region-table parse (end offsets exclusive).
struct VhdxRegions {
  std::uint64_t bat_start = 0;
  std::uint64_t bat_end = 0;
  std::uint64_t metadata_start = 0;
  std::uint64_t metadata_end = 0;
  std::uint32_t bat_required = 0;
  std::uint32_t metadata_required = 0;
  bool operator==(const VhdxRegions&) const = default;
};

// The answer of the metadata parse; ranges are tested by the opener.
struct VhdxMetadata {
  std::string disk_identifier;  // 32 lowercase hex digits of the page-83 bytes
  std::uint32_t block_size = 0;
  std::uint64_t virtual_disk_size = 0;
  std::uint32_t logical_sector_size = 0;
  std::uint32_t physical_sector_size = 0;
  std::uint32_t file_parameter_flags = 0;  // 0 or 1 (bit 0: leave blocks allocated)
};

struct VhdxLogLocation {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

struct VhdxRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool overlaps(const VhdxRange& o) const { return start < o.end && o.start < end; }
};

// Malformed with the format name "VHDX".
ImageError vhdx_malformed(std::string message);

// Appends "KLD-VHDX-map-v1" and one zero byte: the first bytes of every VHDX mapping digest.
void hash_vhdx_map_tag(kld::base::Sha256& digest);

ImageResult<std::uint16_t> read_field_u16(VhdxBytes bytes, std::uint64_t offset);
ImageResult<std::uint32_t> read_field_u32(VhdxBytes bytes, std::uint64_t offset);
ImageResult<std::uint64_t> read_field_u64(VhdxBytes bytes, std::uint64_t offset);

// Signature at 0 and CRC-32C at 4 (computed with that field as zero) of a
// whole header or region-table buffer.
ImageResult<void> check_vhdx_signature_crc(VhdxBytes bytes, std::string_view signature);

// The range rule: nonzero length, offset and length multiples of 1 MiB,
// offset at least 1 MiB, end within the limit.
ImageResult<VhdxRange> check_vhdx_range(std::uint64_t offset, std::uint64_t length,
                                        std::uint64_t limit);

// Both headers have passed check_vhdx_signature_crc with "head". Answers the
// current header's log place; the caller applies the range rule.
ImageResult<VhdxLogLocation> select_vhdx_header(VhdxBytes header1, VhdxBytes header2);

ImageResult<VhdxRegions> parse_vhdx_region_table(VhdxBytes bytes, std::uint64_t backing_len);

// Reads the metadata region [start, end) of the backing, feeding the mapping
// digest with the table and then each item (its offset, then its bytes).
ImageResult<VhdxMetadata> parse_vhdx_metadata(const zephrin::block::BlockSource& backing,
                                              std::uint64_t metadata_start,
                                              std::uint64_t metadata_end, kld::base::Sha256& digest,
                                              const zephrin::block::CancelHook* hook);

}  // namespace zephrin::image
