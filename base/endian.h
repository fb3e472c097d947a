// Bounds-checked little- and big-endian reads over untrusted bytes.
//
// Every on-disk integer is read through these helpers: a read that would pass
// the end of the span yields std::nullopt instead of touching memory outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// sub(), put_le() and put_be() are base/bytes.h's, so the two may meet in one
// file while readers move over to it.
#include "base/bytes.h"

namespace kld::base {

using Bytes = std::span<const std::uint8_t>;

template <typename T>
constexpr std::optional<T> read_le(Bytes b, std::size_t off) {
  if (off > b.size() || b.size() - off < sizeof(T)) return std::nullopt;
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(b[off + i]) << (8 * i));
  return v;
}

template <typename T>
constexpr std::optional<T> read_be(Bytes b, std::size_t off) {
  if (off > b.size() || b.size() - off < sizeof(T)) return std::nullopt;
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | b[off + i]);
  return v;
}

constexpr std::optional<std::uint8_t> u8(Bytes b, std::size_t off) {
  if (off >= b.size()) return std::nullopt;
  return b[off];
}
constexpr std::optional<std::uint16_t> le16(Bytes b, std::size_t off) { return read_le<std::uint16_t>(b, off); }
constexpr std::optional<std::uint32_t> le32(Bytes b, std::size_t off) { return read_le<std::uint32_t>(b, off); }
constexpr std::optional<std::uint64_t> le64(Bytes b, std::size_t off) { return read_le<std::uint64_t>(b, off); }
constexpr std::optional<std::uint16_t> be16(Bytes b, std::size_t off) { return read_be<std::uint16_t>(b, off); }
constexpr std::optional<std::uint32_t> be32(Bytes b, std::size_t off) { return read_be<std::uint32_t>(b, off); }
constexpr std::optional<std::uint64_t> be64(Bytes b, std::size_t off) { return read_be<std::uint64_t>(b, off); }

}  // namespace kld::base
