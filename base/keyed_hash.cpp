#include "base/keyed_hash.h"

#include <array>
#include <bit>
#include <chrono>

#include "base/digest.h"

namespace kld::base {

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  explicit SipState(const HashKey& k)
      : v0(k.k0 ^ 0x736f6d6570736575ULL),
        v1(k.k1 ^ 0x646f72616e646f6dULL),
        v2(k.k0 ^ 0x6c7967656e657261ULL),
        v3(k.k1 ^ 0x7465646279746573ULL) {}

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The last word carries the low byte of the message length.
  std::uint64_t finish(std::uint64_t last, std::size_t length) {
    absorb(last | (std::uint64_t{length & 0xFF} << 56));
    v2 ^= 0xFF;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

HashKey key_of(const std::array<std::uint8_t, 16>& bytes) {
  HashKey key;
  for (int i = 0; i < 8; ++i) {
    key.k0 |= std::uint64_t{bytes[i]} << (8 * i);
    key.k1 |= std::uint64_t{bytes[8 + i]} << (8 * i);
  }
  return key;
}

HashKey draw_process_key() {
  std::array<std::uint8_t, 16> bytes{};
  if (try_random_bytes(bytes)) return key_of(bytes);
  static const int anchor = 0;
  return HashKey{static_cast<std::uint64_t>(
                     std::chrono::high_resolution_clock::now().time_since_epoch().count()),
                 reinterpret_cast<std::uintptr_t>(&anchor) ^ 0x9E3779B97F4A7C15ULL};
}

}  // namespace

HashKey random_hash_key() {
  std::array<std::uint8_t, 16> bytes{};
  random_bytes(bytes);
  return key_of(bytes);
}

const HashKey& process_hash_key() {
  static const HashKey key = draw_process_key();
  return key;
}

std::uint64_t keyed_hash(const HashKey& key, std::uint8_t domain,
                         std::span<const std::uint8_t> bytes) {
  SipState s(key);
  std::uint64_t m = domain;
  int fill = 1;  // bytes already in m
  for (const std::uint8_t b : bytes) {
    m |= std::uint64_t{b} << (8 * fill);
    if (++fill == 8) {
      s.absorb(m);
      m = 0;
      fill = 0;
    }
  }
  return s.finish(m, bytes.size() + 1);
}

std::uint64_t keyed_hash_words(const HashKey& key, std::uint64_t a, std::uint64_t b) {
  SipState s(key);
  s.absorb(a);
  s.absorb(b);
  return s.finish(0, 16);
}

}  // namespace kld::base
