// The RAR 5 variable-length integer, shared by the validator and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zephrin::carve {

// 7 bits per byte, least significant group first, bit 7 set on every byte
// but the last; at most 10 bytes, a tenth byte of 0 or 1. Running out of
// bytes or a bad tenth byte gives nothing; else the position moves past it.
std::optional<std::uint64_t> read_rar5_vint(std::span<const std::uint8_t> bytes,
                                            std::size_t& position);

}  // namespace zephrin::carve
