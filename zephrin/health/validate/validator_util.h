// Small helpers the structured validators share: the reader's interrupted
// and end-of-data errors, and field reads over buffers that read_at has
// already sized exactly (a short buffer reads as zero, never out of range).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/endian.h"
#include "zephrin/health/validate/structured.h"

// Unwraps a StructuredResult or returns its error from the enclosing
// function (a GCC statement expression; the validators return the first
// error unchanged everywhere).
#define SV_CAT_(a, b) a##b
#define SV_CAT(a, b) SV_CAT_(a, b)
#define SV_TRY(...) SV_TRY_(SV_CAT(sv_try_result_, __COUNTER__), __VA_ARGS__)
#define SV_TRY_(name, ...)                                      \
  ({                                                            \
    auto name = (__VA_ARGS__);                                  \
    if (!name) return std::unexpected(std::move(name).error()); \
    std::move(*name);                                           \
  })
#define SV_CHECK(...) SV_CHECK_(SV_CAT(sv_check_result_, __COUNTER__), __VA_ARGS__)
#define SV_CHECK_(name, ...)                                    \
  do {                                                          \
    auto name = (__VA_ARGS__);                                  \
    if (!name) return std::unexpected(std::move(name).error()); \
  } while (0)

namespace zephrin::health::detail {

using ByteSpan = std::span<const std::uint8_t>;

// The stop check fired (the same error read_at gives).
inline StructuredError interrupted() {
  return StructuredError::io(StreamError(StreamError::Kind::Interrupted, "operation interrupted"));
}

// A declared end beyond the available bytes, reported without a message.
inline StructuredError end_of_data() { return StructuredError::io(unexpected_end("")); }

inline std::unexpected<StructuredError> fail(StructuredError e) {
  return std::unexpected(std::move(e));
}
inline std::unexpected<StructuredError> malformed(std::string_view text) {
  return std::unexpected(StructuredError::malformed(text));
}
inline std::unexpected<StructuredError> unsupported(std::string_view text) {
  return std::unexpected(StructuredError::unsupported(text));
}
// Out of line: GCC 12 reports a false "maybe uninitialized" for the empty
// I/O payload when this is inlined into a hot loop.
[[gnu::noinline]] inline std::unexpected<StructuredError> limit_reached() {
  return std::unexpected(StructuredError::limit_reached());
}

inline std::uint8_t at8(ByteSpan b, std::size_t off) { return kld::base::u8(b, off).value_or(0); }
inline std::uint16_t le16_at(ByteSpan b, std::size_t off) {
  return kld::base::le16(b, off).value_or(0);
}
inline std::uint32_t le32_at(ByteSpan b, std::size_t off) {
  return kld::base::le32(b, off).value_or(0);
}
inline std::uint64_t le64_at(ByteSpan b, std::size_t off) {
  return kld::base::le64(b, off).value_or(0);
}
inline std::uint16_t be16_at(ByteSpan b, std::size_t off) {
  return kld::base::be16(b, off).value_or(0);
}
inline std::uint32_t be32_at(ByteSpan b, std::size_t off) {
  return kld::base::be32(b, off).value_or(0);
}
inline std::uint64_t be64_at(ByteSpan b, std::size_t off) {
  return kld::base::be64(b, off).value_or(0);
}
inline std::uint32_t be24_at(ByteSpan b, std::size_t off) {
  return (std::uint32_t{at8(b, off)} << 16) | (std::uint32_t{at8(b, off + 1)} << 8) |
         at8(b, off + 2);
}

inline bool all_zero(ByteSpan b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// True when the bytes at off spell text.
inline bool has_text_at(ByteSpan b, std::size_t off, std::string_view text) {
  if (off > b.size() || b.size() - off < text.size()) return false;
  return std::equal(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(off),
                    [](char c, std::uint8_t x) { return static_cast<std::uint8_t>(c) == x; });
}

// a - b, or 0 when b is larger.
inline std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace zephrin::health::detail
