// Included by the readers' sources only (it brings in the byte door): the two
// ways an opener reads a structure's fields.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "zephrin/image/image.h"

namespace zephrin::image {

// The unit VHD and VMDK count their structures in.
inline constexpr std::uint64_t SECTOR = 512;

// A metadata read of a structure with a fixed layout, checked once so that
// every field read names its offset at compile time. read_metadata answers
// exactly the bytes asked for, so a shorter buffer can only be a short read.
template <std::size_t N>
ImageResult<kld::base::Fixed<N>> fixed_metadata(std::span<const std::uint8_t> bytes) {
  auto f = kld::base::fixed<N>(bytes);
  if (!f) return std::unexpected(ImageError(BlockError::short_read(N, bytes.size())));
  return *f;
}

// One little-endian field at a run-time offset; nullopt when it is not all
// there, which each reader words as its own error.
template <std::unsigned_integral T>
requires(sizeof(T) == 2 || sizeof(T) == 4 ||
         sizeof(T) == 8) std::optional<T> le_field_at(std::span<const std::uint8_t> bytes,
                                                      std::uint64_t offset) {
  kld::base::ByteReader r(bytes);
  T v;
  if constexpr (sizeof(T) == 2)
    v = r.le16(offset);
  else if constexpr (sizeof(T) == 4)
    v = r.le32(offset);
  else
    v = r.le64(offset);
  if (!r.ok()) return std::nullopt;
  return v;
}

}  // namespace zephrin::image
