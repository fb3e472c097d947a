// fuzz-deps: zephrin_health
// The structured reader driven by a hostile sequence of reads and skips: it
// must refuse everything outside its budget and never read past the source.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "zephrin/health/validate/structured.h"

using namespace zephrin::health;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  const auto head = kld::base::fixed<8>(bytes);
  if (!head) return 0;
  SpanStream stream(bytes);
  StreamStructuredSource source(stream);
  const std::uint64_t end = head->le32<0>();
  const std::uint64_t limit = head->le32<4>();
  StructuredReader reader(source, end, limit);
  // Nine bytes per step: the operation, then its two operands.
  for (std::size_t at = 8; const auto step = kld::base::fixed<9>(bytes, at); at += 9) {
    const std::uint8_t op = step->u8<0>();
    const std::uint64_t a = step->le32<1>();
    const std::uint64_t b = step->le32<5>();
    if (op & 1) {
      auto r = reader.read_at(a, b & 0xFFFFF);
      if (r && r->size() != (b & 0xFFFFF)) __builtin_trap();
    } else {
      (void)reader.read_through(a & 0xFFFFF, b & 0xFFFFF);
    }
    if (reader.limit() > STRUCTURED_MAX_END) __builtin_trap();
  }
  for (std::size_t f = 0; f < STRUCTURED_FORMAT_COUNT; ++f) {
    SpanStream s(bytes);
    (void)validate_structured(static_cast<StructuredFormat>(f), size, limit, s);
  }
  return 0;
}
