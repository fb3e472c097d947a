// Hashing of values read from a disk for hash sets and maps: SipHash-2-4
// under a random key taken once per thread, so that a crafted volume cannot
// choose cluster numbers or offsets that all fall into one bucket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>

namespace kld::base {

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// SipHash-2-4 of the little-endian bytes of whole 64-bit words (up to 31).
std::uint64_t siphash24(const SipKey& key, std::span<const std::uint64_t> words);
inline std::uint64_t siphash24(const SipKey& key, std::uint64_t value) {
  return siphash24(key, std::span<const std::uint64_t>(&value, 1));
}

// The calling thread's key, drawn from the system's random source on first
// use.
const SipKey& thread_hash_key();

// A hasher that carries the key of the thread that made it, so one set
// hashes alike wherever it is used afterwards.
class KeyedHash {
 public:
  KeyedHash() : key_(thread_hash_key()) {}
  std::size_t operator()(std::uint64_t value) const noexcept {
    return static_cast<std::size_t>(siphash24(key_, value));
  }

 private:
  SipKey key_;
};

using KeyedSet = std::unordered_set<std::uint64_t, KeyedHash>;
template <typename V>
using KeyedMap = std::unordered_map<std::uint64_t, V, KeyedHash>;

}  // namespace kld::base
