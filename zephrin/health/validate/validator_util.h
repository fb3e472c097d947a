// Small helpers the structured validators share: the reader's end-of-data
// error, fixed layouts over the buffers read_at returns (a layout larger than
// its buffer is that error, never a zero), single-field reads, and the
// table-driven CRCs computed most significant bit first.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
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

// The first N bytes from off as a fixed layout, or the end-of-data error when
// they are not all there. Every buffer from read_at already holds what was
// asked for, so this only fails for a layout larger than its read.
template <std::size_t N>
StructuredResult<kld::base::Fixed<N>> fixed_at(ByteSpan b, std::size_t off = 0) {
  auto f = kld::base::fixed<N>(b, off);
  if (!f) return fail(end_of_data());
  return *f;
}
// A layout over a temporary buffer would outlive its bytes.
template <std::size_t N>
void fixed_at(std::vector<std::uint8_t>&&, std::size_t = 0) = delete;

// The end-of-data error when a read through `in` ran past its bytes.
inline StructuredResult<void> all_read(const kld::base::ByteReader& in) {
  if (!in.ok()) return fail(end_of_data());
  return {};
}

// One field of an N-byte layout at pos, read through the reader in one read.
template <std::size_t N, typename Field>
auto read_field(StructuredReader& r, std::uint64_t pos, Field field)
    -> StructuredResult<decltype(field(std::declval<const kld::base::Fixed<N>&>()))> {
  const auto b = SV_TRY(r.read_at(pos, N));
  return field(SV_TRY(fixed_at<N>(b)));
}
inline StructuredResult<std::uint8_t> read_u8(StructuredReader& r, std::uint64_t pos) {
  return read_field<1>(r, pos, [](const auto& f) { return f.template u8<0>(); });
}
inline StructuredResult<std::uint16_t> read_le16(StructuredReader& r, std::uint64_t pos) {
  return read_field<2>(r, pos, [](const auto& f) { return f.template le16<0>(); });
}
inline StructuredResult<std::uint32_t> read_le32(StructuredReader& r, std::uint64_t pos) {
  return read_field<4>(r, pos, [](const auto& f) { return f.template le32<0>(); });
}
inline StructuredResult<std::uint16_t> read_be16(StructuredReader& r, std::uint64_t pos) {
  return read_field<2>(r, pos, [](const auto& f) { return f.template be16<0>(); });
}
inline StructuredResult<std::uint32_t> read_be32(StructuredReader& r, std::uint64_t pos) {
  return read_field<4>(r, pos, [](const auto& f) { return f.template be32<0>(); });
}
inline StructuredResult<std::uint64_t> read_be64(StructuredReader& r, std::uint64_t pos) {
  return read_field<8>(r, pos, [](const auto& f) { return f.template be64<0>(); });
}

// The big-endian value of a run of bytes; of a run longer than eight, only
// the last eight count. An empty run is 0.
inline std::uint64_t be_uint(ByteSpan b) {
  std::array<std::uint8_t, 8> wide{};
  const ByteSpan tail = b.last(std::min<std::size_t>(b.size(), wide.size()));
  std::copy(tail.begin(), tail.end(), wide.end() - static_cast<std::ptrdiff_t>(tail.size()));
  kld::base::ByteReader in(wide);  // eight bytes: the read cannot fail
  return in.be64(0);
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

// How many bytes a read at pos may still take: before the end of the source
// and the reader's ceiling, within what is left of the budget.
inline std::uint64_t readable_at(const StructuredReader& r, std::uint64_t pos) {
  return std::min(sat_sub(std::min(r.source_end(), STRUCTURED_MAX_END), pos),
                  sat_sub(r.limit(), r.bytes_read()));
}

// A CRC as wide as T, most significant bit first, with no reflection and no
// final XOR: the byte table of `poly`, one byte's step, and a whole buffer.
template <typename T>
constexpr std::array<T, 256> msb_crc_table(T poly) {
  constexpr unsigned shift = 8 * sizeof(T) - 8;
  constexpr std::uint32_t top = std::uint32_t{1} << (8 * sizeof(T) - 1);
  std::array<T, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << shift;
    for (int k = 0; k < 8; ++k) c = (c & top) ? (c << 1) ^ poly : c << 1;
    t[i] = static_cast<T>(c);
  }
  return t;
}

template <typename T>
constexpr T msb_crc_step(const std::array<T, 256>& table, T crc, std::uint8_t b) {
  constexpr unsigned shift = 8 * sizeof(T) - 8;
  return static_cast<T>((crc << 8) ^ table[((crc >> shift) ^ b) & 0xFF]);
}

template <typename T>
T msb_crc(const std::array<T, 256>& table, T initial, ByteSpan bytes) {
  T crc = initial;
  for (std::uint8_t b : bytes) crc = msb_crc_step(table, crc, b);
  return crc;
}

// Polynomial 0x04C11DB7, the CRC-32 of the Ogg pages and the MPEG sections.
inline constexpr auto CRC32_MSB_TABLE = msb_crc_table<std::uint32_t>(0x04C1'1DB7u);

}  // namespace zephrin::health::detail
