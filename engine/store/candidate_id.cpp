#include "engine/store/candidate_id.h"

#include <cstring>
#include <span>

#include "base/digest.h"

namespace kld::store {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// SipHash-1-3 of the domain byte followed by the data.
std::uint64_t siphash13(const std::array<std::uint64_t, 2>& k, std::uint8_t domain,
                        const std::uint8_t* data, std::size_t n) {
  SipState s{k[0] ^ 0x736f6d6570736575ULL, k[1] ^ 0x646f72616e646f6dULL,
             k[0] ^ 0x6c7967656e657261ULL, k[1] ^ 0x7465646279746573ULL};
  const std::size_t total = n + 1;
  std::uint64_t m = domain;
  int fill = 1;  // bytes already in m
  for (std::size_t i = 0; i < n; ++i) {
    m |= std::uint64_t{data[i]} << (8 * fill);
    if (++fill == 8) {
      s.absorb(m);
      m = 0;
      fill = 0;
    }
  }
  m |= std::uint64_t{total & 0xFF} << 56;
  s.absorb(m);
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<u128> canonical_uuid_value(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return std::nullopt;
  }
  u128 value = 0;
  for (std::size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    const int d = hex_digit(text[i]);
    if (d < 0) return std::nullopt;
    value = (value << 4) | static_cast<u128>(d);
  }
  return value;
}

CandidateId CandidateId::from_text(std::string_view text) {
  if (auto v = canonical_uuid_value(text)) return CandidateId{*v};
  return CandidateId{std::string(text)};
}

IdHasher::IdHasher() {
  std::array<std::uint8_t, 16> raw{};
  kld::base::random_bytes(raw);
  std::memcpy(seed_.data(), raw.data(), raw.size());
}

std::uint64_t IdHasher::operator()(std::string_view id) const {
  if (auto v = canonical_uuid_value(id)) {
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(*v >> (8 * i));
    return siphash13(seed_, 1, bytes.data(), bytes.size());
  }
  return siphash13(seed_, 0, reinterpret_cast<const std::uint8_t*>(id.data()), id.size());
}

std::uint64_t IdHasher::bytes(std::string_view data) const {
  return siphash13(seed_, 2, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

}  // namespace kld::store
