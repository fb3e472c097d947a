#include "engine/usn/keyed_hash.h"

#include <array>
#include <chrono>

#include "base/digest.h"
#include "base/keyed_hash.h"

namespace kld::engine {

namespace {

using Key = kld::base::SipKey;

Key draw_key() {
  std::array<std::uint8_t, 16> bytes{};
  Key key;
  if (kld::base::try_random_bytes(bytes)) {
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
  static const Key key = draw_key();
  return key;
}

}  // namespace

std::uint64_t keyed_hash_words(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t words[2] = {a, b};
  return kld::base::siphash24(process_key(), words);
}

}  // namespace kld::engine
