// CRC-32 (the zlib/GPT/PNG/ZIP polynomial), CRC-32C (Castagnoli, VHDX) and
// Adler-32 (zlib, EWF). Each takes a running value so data can be fed in pieces.
#pragma once

#include <cstdint>
#include <span>

namespace kld::base {

std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t running = 0);
std::uint32_t crc32c(std::span<const std::uint8_t> data, std::uint32_t running = 0);
std::uint32_t adler32(std::span<const std::uint8_t> data, std::uint32_t running = 1);

// The table-driven CRC-32C, exposed so tests can hold it against the
// hardware path on the same input.
std::uint32_t crc32c_portable(std::span<const std::uint8_t> data, std::uint32_t running = 0);

}  // namespace kld::base
