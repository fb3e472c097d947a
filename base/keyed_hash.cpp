#include "base/keyed_hash.h"

#include <array>
#include <bit>
#include <cstring>

#include "base/digest.h"

namespace kld::base {

namespace {

struct SipState {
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
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t siphash24(const SipKey& key, std::span<const std::uint64_t> words) {
  SipState s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
             key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
  for (const std::uint64_t w : words) s.compress(w);
  // Whole words leave no tail: the final block holds only the message
  // length in its top byte.
  s.compress(static_cast<std::uint64_t>((words.size() * 8) & 0xff) << 56);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

const SipKey& thread_hash_key() {
  thread_local const SipKey key = [] {
    std::array<std::uint8_t, 16> bytes{};
    random_bytes(bytes);
    SipKey k;
    std::memcpy(&k.k0, bytes.data(), 8);
    std::memcpy(&k.k1, bytes.data() + 8, 8);
    return k;
  }();
  return key;
}

}  // namespace kld::base
