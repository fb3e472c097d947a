// The E01 volume and chunk table bodies, and the Adler-32 trailer every E01
// structure ends with.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "zephrin/image/image.h"

namespace zephrin::image {

inline constexpr std::size_t EWF_VOLUME_BODY_SIZE = 1052;
inline constexpr std::uint32_t EWF_MAX_TABLE_ENTRIES = 65'534;
inline constexpr std::uint64_t EWF_MIN_CHUNK_SIZE = 32'768;
inline constexpr std::uint64_t EWF_MAX_CHUNK_SIZE = 1'048'576;
inline constexpr std::uint64_t EWF_MAX_LOGICAL_SIZE = 4'398'046'511'104;  // 4 TiB
// A compressed chunk may be larger than its logical bytes, but not by much.
inline constexpr std::uint32_t EWF_MIN_COMPRESSED_CHUNK = 8;
inline constexpr std::uint32_t EWF_MAX_COMPRESSED_CHUNK = 1'052'672;
inline constexpr std::uint64_t EWF_COMPRESSED_SLACK = 4'096;

struct EwfVolume {
  std::vector<std::uint8_t> body;  // as stored; a data section must repeat it
  std::uint64_t logical_size = 0;
  std::uint64_t chunk_size = 0;
  std::uint32_t chunk_count = 0;
  std::uint8_t media_type = 0;                    // byte 0: 1 fixed, 0 removable
  std::array<std::uint8_t, 16> set_identifier{};  // bytes 64-79
};

struct EwfChunkEntry {
  std::uint64_t offset = 0;  // absolute file offset of the stored chunk
  std::uint32_t stored_length = 0;
  bool compressed = false;
  bool operator==(const EwfChunkEntry&) const = default;
};

// The sectors section a table describes.
struct EwfSectorsRange {
  std::uint64_t descriptor_offset = 0;
  std::uint64_t data_start = 0;  // descriptor offset + 76
  std::uint64_t data_end = 0;    // the descriptor's next
};

// Logical length of chunk k: the chunk size, or the remainder for the last.
std::uint64_t ewf_expected_chunk_length(std::uint64_t logical_size, std::uint64_t chunk_size,
                                        std::uint64_t k);

// The last 4 bytes are the Adler-32 of the bytes before them; a mismatch is
// Malformed "{label} checksum mismatch".
ImageResult<void> check_adler32_trailer(std::span<const std::uint8_t> bytes,
                                        std::string_view label);

ImageResult<EwfVolume> parse_ewf_volume(std::span<const std::uint8_t> body);

// Appends one entry per table entry to chunks (which has been reserved for
// the volume's chunk count).
ImageResult<void> parse_ewf_table(std::span<const std::uint8_t> body,
                                  const EwfSectorsRange& sectors, const EwfVolume& volume,
                                  std::vector<EwfChunkEntry>& chunks);

}  // namespace zephrin::image
