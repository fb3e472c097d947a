// A keyed hash for hash tables whose keys come from a disk or a cache file:
// SipHash-1-3 under a 128-bit secret key, so that crafted keys cannot pile
// onto one bucket (libstdc++ hashes integers by identity).
#pragma once

#include <cstdint>
#include <span>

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

// The hash of a domain byte followed by the bytes: different domains keep
// different kinds of key apart under one key.
std::uint64_t keyed_hash(const HashKey& key, std::uint8_t domain,
                         std::span<const std::uint8_t> bytes);
// The hash of two 64-bit words, without their bytes spelled out.
std::uint64_t keyed_hash_words(const HashKey& key, std::uint64_t a, std::uint64_t b);

}  // namespace kld::base
