// fuzz-deps: zephrin_health
// The structured reader driven by a hostile sequence of reads and skips: it
// must refuse everything outside its budget and never read past the source.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/endian.h"
#include "zephrin/health/validate/structured.h"

using namespace zephrin::health;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  if (size < 8) return 0;
  SpanStream stream(bytes);
  StreamStructuredSource source(stream);
  const std::uint64_t end = *kld::base::le32(bytes, 0);
  const std::uint64_t limit = *kld::base::le32(bytes, 4);
  StructuredReader reader(source, end, limit);
  for (std::size_t at = 8; at + 9 <= size; at += 9) {
    const std::uint8_t op = bytes[at];
    const std::uint64_t a = *kld::base::le32(bytes, at + 1);
    const std::uint64_t b = *kld::base::le32(bytes, at + 5);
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
