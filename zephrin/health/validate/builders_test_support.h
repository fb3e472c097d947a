// Byte builders for the structured validators' tests and fuzz seeds: the
// running helper and the byte pieces every format's builders share. Each
// format's small, well-formed files (which a test then damages on purpose)
// are in that format's own NAME_test_support.h. Header-only and free of the
// test framework.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "zephrin/health/stream.h"
#include "zephrin/health/validate/structured.h"

namespace zephrin::health::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t FULL_BUDGET = 67'108'864;

inline StructuredResult<StructuredOutcome> run(StructuredFormat f, const Bytes& b,
                                               std::uint64_t limit = FULL_BUDGET) {
  SpanStream s(b);
  return validate_structured(f, b.size(), limit, s);
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline void append(Bytes& out, const Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}
inline void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) append(out, p);
  return out;
}
inline void be(Bytes& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void le(Bytes& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
  kld::base::put_le<std::uint32_t>(b, at, v);
}
inline void put_le16(Bytes& b, std::size_t at, std::uint16_t v) {
  kld::base::put_le<std::uint16_t>(b, at, v);
}
inline void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
  kld::base::put_be<std::uint32_t>(b, at, v);
}
inline void put_be16(Bytes& b, std::size_t at, std::uint16_t v) {
  kld::base::put_be<std::uint16_t>(b, at, v);
}
// n bytes without short repeats, for payloads that compress poorly.
inline Bytes varied_bytes(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 5));
  return b;
}
// Fields of a fixture the test built itself: reading outside it is a
// mistake of the test, which stops there.
inline std::uint32_t get_le32(const Bytes& b, std::size_t at) {
  const auto f = kld::base::fixed<4>(b, at);
  if (!f) std::abort();
  return f->le32<0>();
}

}  // namespace zephrin::health::testing
