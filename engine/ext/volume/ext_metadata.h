// The selected EXT volume, the caller's stop check and the one bounded read
// every EXT structure comes through.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/ext/volume/ext_error.h"
#include "zephrin/block/block_source.h"

namespace kld::engine::ext {

struct ExtSuperblock;

// The volume inside its image: a source whose offset 0 is the volume's first
// byte, and that window's offset in the image (the view base). Offsets in
// EXT records are volume offsets; image ("source") offsets add the base.
struct ExtVolumeView {
  zephrin::block::SharedSource source;
  std::uint64_t base = 0;
};

// Answers true when the work must stop. Built by the caller over its run
// control and lane; handed down unchanged through one request.
using StopCheck = std::function<bool()>;

// The per-read metadata budget and the chunk between two stop checks.
inline constexpr std::uint64_t EXT_METADATA_READ_MAX = 262'144;
inline constexpr std::uint64_t EXT_METADATA_CHUNK = 65'536;

// Base plus length must fit 64 bits; else reason "view range".
ExtResult<void> check_view_range(const zephrin::block::BlockSource& volume, std::uint64_t base);

// Exactly `length` bytes at `offset`, 1 byte to 256 KiB, read in 64 KiB
// chunks with the stop check asked before the first, before each chunk and
// after the last. A short answer from the source is an error, never retried.
ExtResult<std::vector<std::uint8_t>> read_ext_metadata(const zephrin::block::BlockSource& volume,
                                                       std::uint64_t offset, std::uint64_t length,
                                                       const StopCheck& stop);

// The same read into a caller's buffer of 1 byte to 256 KiB (what is there
// when it fails is unspecified).
ExtResult<void> read_ext_metadata_into(const zephrin::block::BlockSource& volume,
                                       std::uint64_t offset, std::span<std::uint8_t> out,
                                       const StopCheck& stop);

// The stop check asked once, as an error: for the caller's own checkpoints.
ExtResult<void> ext_budget_error(const StopCheck& stop);

// The volume offset of a block, or reason "block outside volume".
ExtResult<std::uint64_t> ext_block_offset(const ExtSuperblock& sb, std::uint64_t block);

// The EXT checksum register: CRC-32C continued from `seed`, no final
// complement (the form every EXT and journal checksum uses).
std::uint32_t ext_crc32c(std::span<const std::uint8_t> data, std::uint32_t seed);
std::uint32_t ext_crc32c_u32(std::uint32_t value, std::uint32_t seed);

// Decimal text of a 64-bit value (the EXT records' offsets and counts).
std::string decimal_text(std::uint64_t value);
// "0x" and eight lowercase hexadecimal digits (flag and feature words).
std::string hex_word_text(std::uint32_t value);

}  // namespace kld::engine::ext
