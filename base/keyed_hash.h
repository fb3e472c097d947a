// Keyed hashing for hash tables whose keys come from a disk or a cache file:
// SipHash under a 128-bit secret key, so that crafted volumes, journals or
// ids cannot pile their keys onto one bucket (libstdc++ hashes integers by
// identity).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>

namespace kld::base {

struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// A fresh key from the system's random source; aborts if it fails.
HashKey random_hash_key();
// The key of this process, drawn once. Without a random source it still
// differs from run to run (the clock and where the process was loaded).
const HashKey& process_hash_key();

// SipHash-2-4 and SipHash-1-3 of the bytes, as published.
std::uint64_t siphash24(const HashKey& key, std::span<const std::uint8_t> bytes);
std::uint64_t siphash13(const HashKey& key, std::span<const std::uint8_t> bytes);

// SipHash-1-3 of a domain byte followed by the bytes: different domains keep
// different kinds of key apart under one key.
std::uint64_t keyed_hash(const HashKey& key, std::uint8_t domain,
                         std::span<const std::uint8_t> bytes);
// SipHash-1-3 of the 16 little-endian bytes of two words, without spelling
// them out.
std::uint64_t keyed_hash_words(const HashKey& key, std::uint64_t a, std::uint64_t b);

// The hasher of sets and maps keyed by 64-bit values from a disk, under the
// process key.
struct KeyedHash {
  std::size_t operator()(std::uint64_t value) const noexcept {
    return static_cast<std::size_t>(keyed_hash_words(process_hash_key(), value, 0));
  }
};

using KeyedSet = std::unordered_set<std::uint64_t, KeyedHash>;
template <typename V>
using KeyedMap = std::unordered_map<std::uint64_t, V, KeyedHash>;

}  // namespace kld::base
