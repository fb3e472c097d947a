// A keyed hash for maps whose keys come from a disk: SipHash-2-4 of one or
// two 64-bit words under a key drawn once per process, so that crafted
// journal records cannot choose colliding keys.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kld::engine {

std::uint64_t keyed_hash_words(std::uint64_t a, std::uint64_t b);

}  // namespace kld::engine
