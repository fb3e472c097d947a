// The one door through which on-disk integers are read.
//
// Two forms, both bounds-checked, neither able to hand out a value that was
// not there:
//
//  * `Fixed<N>` is a span whose length was checked once against N. Every read
//    names its offset at compile time (`f.le32<0x1C>()`), so the compiler
//    proves it inside the checked length; a structure with a fixed layout
//    (boot sector, header, directory entry) is checked once and then read
//    freely. `fixed<N>(bytes)` gives nullopt when fewer than N bytes are there.
//
//  * `ByteReader` reads at run-time offsets, positioned (`r.le32(off)`) or as
//    a cursor (`r.next_le32()`). A read past the end yields 0 and latches a
//    failure that stays set; the parser asks `ok()` once at the end of the
//    structure and turns a failure into its own truncation error. In builds
//    with assertions a reader whose failure was never asked about aborts when
//    it is destroyed, so a forgotten check shows in the tests and the fuzzers.
//
// Truncation is always an error the caller sees, never a silent zero.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

namespace kld::base {

using Bytes = std::span<const std::uint8_t>;

namespace detail {

template <typename T>
inline T load_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

template <typename T>
inline T load_be(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

}  // namespace detail

template <std::size_t N>
class Fixed;

// The first N bytes of `b` from `off` on, or nullopt when they are not all there.
template <std::size_t N>
constexpr std::optional<Fixed<N>> fixed(Bytes b, std::size_t off = 0);

// The first N bytes of a buffer whose length the compiler knows: checked at
// compile time, so no optional.
template <std::size_t N, std::size_t M>
requires(M != std::dynamic_extent &&
         M >= N) constexpr Fixed<N> fixed_head(std::span<const std::uint8_t, M> b);
template <std::size_t N, std::size_t M>
requires(M >= N) constexpr Fixed<N> fixed_head(const std::uint8_t (&b)[M]) {
  return fixed_head<N>(std::span<const std::uint8_t, M>(b));
}

template <std::size_t N>
class Fixed {
 public:
  static constexpr std::size_t kSize = N;

  template <std::size_t Off>
  std::uint8_t u8() const {
    static_assert(Off < N, "read outside the checked length");
    return b_[Off];
  }
  template <std::size_t Off>
  std::uint16_t le16() const {
    return load<Off, std::uint16_t, false>();
  }
  template <std::size_t Off>
  std::uint32_t le32() const {
    return load<Off, std::uint32_t, false>();
  }
  template <std::size_t Off>
  std::uint64_t le64() const {
    return load<Off, std::uint64_t, false>();
  }
  template <std::size_t Off>
  std::uint16_t be16() const {
    return load<Off, std::uint16_t, true>();
  }
  template <std::size_t Off>
  std::uint32_t be24() const {
    static_assert(Off + 3 <= N, "read outside the checked length");
    return (std::uint32_t{b_[Off]} << 16) | (std::uint32_t{b_[Off + 1]} << 8) | b_[Off + 2];
  }
  template <std::size_t Off>
  std::uint32_t be32() const {
    return load<Off, std::uint32_t, true>();
  }
  template <std::size_t Off>
  std::uint64_t be64() const {
    return load<Off, std::uint64_t, true>();
  }
  // Bytes [Off, Off + Len) of the checked range.
  template <std::size_t Off, std::size_t Len>
  std::span<const std::uint8_t, Len> bytes() const {
    static_assert(Off + Len <= N, "read outside the checked length");
    return std::span<const std::uint8_t, Len>(b_.data() + Off, Len);
  }
  // The checked range [0, N).
  Bytes checked() const { return b_.first(N); }
  // Everything the span was made from, which may run past N.
  Bytes all() const { return b_; }

 private:
  constexpr explicit Fixed(Bytes b) : b_(b) {}
  template <std::size_t Off, typename T, bool Big>
  T load() const {
    static_assert(Off + sizeof(T) <= N, "read outside the checked length");
    return Big ? detail::load_be<T>(b_.data() + Off) : detail::load_le<T>(b_.data() + Off);
  }

  Bytes b_;
  template <std::size_t M>
  friend constexpr std::optional<Fixed<M>> fixed(Bytes b, std::size_t off);
  template <std::size_t M, std::size_t E>
  requires(E != std::dynamic_extent &&
           E >= M) friend constexpr Fixed<M> fixed_head(std::span<const std::uint8_t, E> b);
};

template <std::size_t N>
constexpr std::optional<Fixed<N>> fixed(Bytes b, std::size_t off) {
  if (off > b.size() || b.size() - off < N) return std::nullopt;
  return Fixed<N>(b.subspan(off));
}

template <std::size_t N, std::size_t M>
requires(M != std::dynamic_extent &&
         M >= N) constexpr Fixed<N> fixed_head(std::span<const std::uint8_t, M> b) {
  return Fixed<N>(Bytes(b));
}

// Sub-span [off, off + len) or nullopt when it does not fit.
constexpr std::optional<Bytes> sub(Bytes b, std::size_t off, std::size_t len) {
  if (off > b.size() || b.size() - off < len) return std::nullopt;
  return b.subspan(off, len);
}

class ByteReader {
 public:
  constexpr explicit ByteReader(Bytes b) noexcept : b_(b) {}
  ByteReader(const ByteReader&) = delete;
  ByteReader& operator=(const ByteReader&) = delete;
  ~ByteReader() {
#ifndef NDEBUG
    if (failed_ && !observed_) {
      std::fputs("ByteReader: a failed read was never checked\n", stderr);
      std::abort();
    }
#endif
  }

  // True while every read so far was inside the span. Asking counts as
  // having checked.
  [[nodiscard]] bool ok() const noexcept {
    observed_ = true;
    return !failed_;
  }
  [[nodiscard]] bool failed() const noexcept { return !ok(); }

  std::size_t size() const noexcept { return b_.size(); }
  Bytes span() const noexcept { return b_; }
  // Whether [off, off + len) lies inside the span; never latches a failure.
  bool fits(std::size_t off, std::size_t len) const noexcept {
    return off <= b_.size() && b_.size() - off >= len;
  }

  // Positioned reads.
  std::uint8_t u8(std::size_t off) noexcept {
    if (!take(off, 1)) return 0;
    return b_[off];
  }
  std::uint16_t le16(std::size_t off) noexcept { return load<std::uint16_t, false>(off); }
  std::uint32_t le32(std::size_t off) noexcept { return load<std::uint32_t, false>(off); }
  std::uint64_t le64(std::size_t off) noexcept { return load<std::uint64_t, false>(off); }
  std::uint16_t be16(std::size_t off) noexcept { return load<std::uint16_t, true>(off); }
  std::uint32_t be24(std::size_t off) noexcept {
    if (!take(off, 3)) return 0;
    return (std::uint32_t{b_[off]} << 16) | (std::uint32_t{b_[off + 1]} << 8) | b_[off + 2];
  }
  std::uint32_t be32(std::size_t off) noexcept { return load<std::uint32_t, true>(off); }
  std::uint64_t be64(std::size_t off) noexcept { return load<std::uint64_t, true>(off); }
  // Bytes [off, off + len); empty (and failed) when they are not all there.
  Bytes bytes(std::size_t off, std::size_t len) noexcept {
    if (!take(off, len)) return {};
    return b_.subspan(off, len);
  }

  // Cursor reads at pos(), which each advances past what it read.
  std::size_t pos() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return pos_ <= b_.size() ? b_.size() - pos_ : 0; }
  void seek(std::size_t off) noexcept {
    if (off > b_.size()) failed_ = true;
    pos_ = off;
  }
  void skip(std::size_t n) noexcept {
    if (!take(pos_, n)) return;
    pos_ += n;
  }
  std::uint8_t next_u8() noexcept { return advance(u8(pos_), 1); }
  std::uint16_t next_le16() noexcept { return advance(le16(pos_), 2); }
  std::uint32_t next_le32() noexcept { return advance(le32(pos_), 4); }
  std::uint64_t next_le64() noexcept { return advance(le64(pos_), 8); }
  std::uint16_t next_be16() noexcept { return advance(be16(pos_), 2); }
  std::uint32_t next_be24() noexcept { return advance(be24(pos_), 3); }
  std::uint32_t next_be32() noexcept { return advance(be32(pos_), 4); }
  std::uint64_t next_be64() noexcept { return advance(be64(pos_), 8); }
  Bytes next_bytes(std::size_t n) noexcept {
    Bytes out = bytes(pos_, n);
    if (!failed_) pos_ += n;
    return out;
  }

 private:
  bool take(std::size_t off, std::size_t len) noexcept {
    if (failed_ || !fits(off, len)) {
      failed_ = true;
      return false;
    }
    return true;
  }
  template <typename T, bool Big>
  T load(std::size_t off) noexcept {
    if (!take(off, sizeof(T))) return 0;
    return Big ? detail::load_be<T>(b_.data() + off) : detail::load_le<T>(b_.data() + off);
  }
  template <typename T>
  T advance(T v, std::size_t n) noexcept {
    if (!failed_) pos_ += n;
    return v;
  }

  Bytes b_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  mutable bool observed_ = false;
};

// Writers for building fixtures and digest inputs (never used on source bytes).
template <typename T>
constexpr void put_le(std::span<std::uint8_t> b, std::size_t off, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
template <typename T>
constexpr void put_be(std::span<std::uint8_t> b, std::size_t off, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    b[off + i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
}

}  // namespace kld::base
