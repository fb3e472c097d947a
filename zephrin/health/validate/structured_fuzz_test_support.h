// The structured validators' fuzz driver: a source that traps any read the
// reader should have refused, and the shared body of the per-format targets.
#pragma once

#include <cstdint>

#include "zephrin/health/validate/builders_test_support.h"

namespace zephrin::health::testing {

// Serves the bytes and stops the process when a validator asks for bytes
// outside the source (the reader must have refused that read first).
class BoundsCheckedSource final : public StructuredSource {
 public:
  explicit BoundsCheckedSource(const Bytes& b) : bytes_(b) {}
  StructuredResult<Bytes> fetch(std::uint64_t offset, std::uint64_t len) override {
    if (offset > bytes_.size() || len > bytes_.size() - offset) __builtin_trap();
    return Bytes(bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                 bytes_.begin() + static_cast<std::ptrdiff_t>(offset + len));
  }

 private:
  const Bytes& bytes_;
};

// One fuzz input: an even first byte takes the rest as the structure; an odd
// one damages the well-formed seed instead (pairs of position and XOR value,
// then the last two bytes choose where it is cut), so the mutations reach
// deep into the structure. The budget comes from the second byte.
inline int fuzz_structured(StructuredFormat format, const std::uint8_t* data, std::size_t size,
                           const Bytes& seed) {
  if (size < 2) return 0;
  Bytes b;
  if (data[0] & 1) {
    b = seed;
    std::size_t i = 2;
    for (; i + 3 <= size && !b.empty(); i += 3) {
      const std::size_t at = (std::size_t{data[i]} << 8 | data[i + 1]) * 131 % b.size();
      b[at] ^= data[i + 2];
    }
    if (size >= 4) {
      const std::size_t keep = (std::size_t{data[size - 2]} << 8 | data[size - 1]);
      if (keep < b.size() && (data[0] & 2)) b.resize(keep * 7 % (b.size() + 1));
    }
  } else {
    b.assign(data + 2, data + size);
  }
  const std::uint64_t limit = data[1] == 0 ? FULL_BUDGET : std::uint64_t{data[1]} << 12;
  BoundsCheckedSource source(b);
  auto r = validate_structured(format, b.size(), limit, source);
  // A structure never ends beyond the bytes it was read from.
  if (r && r->length > b.size()) __builtin_trap();
  return 0;
}

}  // namespace zephrin::health::testing
