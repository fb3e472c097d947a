// fuzz-deps: zephrin_health
// The pdf checker over hostile content. The first byte picks how much the
// caller claims beyond the real bytes and the walk limit, so short streams
// and small budgets are exercised too.
#include <cstddef>
#include <cstdint>
#include <span>

#include "zephrin/health/checker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t knob = data[0];
  std::span<const std::uint8_t> content(data + 1, size - 1);
  zephrin::health::SpanStream stream(content);
  const std::uint64_t claimed = content.size() + (knob & 0x0F);
  const std::uint64_t limit = (knob & 0x80) ? content.size() / 2 : UINT64_MAX;
  (void)zephrin::health::PdfChecker{}.check(stream, claimed, limit);
  return 0;
}
