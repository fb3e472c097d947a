/*
 * Mixes two 64-bit words into a four-word state seeded from the process key. process_key draws
 * that key on first use and keeps it, so equal inputs give equal hashes within one run. The values
 * must not be stored or compared across runs.
 */
#include "engine/usn/keyed_hash.h"

#include <array>
#include <bit>
#include <chrono>

#include "base/digest.h"

namespace kld::engine {

namespace {

struct Key {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

Key draw_key() {
  std::array<std::uint8_t, 16> bytes{};
  Key key;
  if (kld::base::try_random_bytes(bytes)) {
    // Assembles both words little-endian: bytes[0] becomes the low byte of k0, bytes[8] that of
    // k1.
    for (int i = 0; i < 8; ++i) {
      key.k0 |= std::uint64_t{bytes[i]} << (8 * i);
      key.k1 |= std::uint64_t{bytes[8 + i]} << (8 * i);
    }
    return key;
  }
  // Without random bytes the key still differs from run to run: the clock
  // and where the process was loaded.
  static const int anchor = 0;
  key.k0 = static_cast<std::uint64_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
  key.k1 = reinterpret_cast<std::uintptr_t>(&anchor) ^ 0x9E3779B97F4A7C15ull;
  return key;
}

const Key& process_key() {
  // The language initialises a static local once, even when several threads make the first call
  // together.
  static const Key key = draw_key();
  return key;
}

struct State {
  std::uint64_t v0, v1, v2, v3;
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
  // Two rounds per word are the "2" of SipHash-2-4; the four closing rounds in keyed_hash_words
  // are the "4".
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t keyed_hash_words(std::uint64_t a, std::uint64_t b) {
  const Key& k = process_key();
  State s{k.k0 ^ 0x736f6d6570736575ull, k.k1 ^ 0x646f72616e646f6dull, k.k0 ^ 0x6c7967656e657261ull,
          k.k1 ^ 0x7465646279746573ull};
  s.absorb(a);
  s.absorb(b);
  s.absorb(std::uint64_t{16} << 56);  // the message length byte, no tail
  s.v2 ^= 0xFF;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace kld::engine
