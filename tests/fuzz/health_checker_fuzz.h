// Shared body of the content-checker fuzz targets. The first byte picks how
// much the caller claims beyond the real bytes and the walk limit, so short
// streams and small budgets are exercised too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "zephrin/health/checker.h"

// Runs the checker over the bytes after the first; `then`, when given, is
// called after it with the same content and claimed length.
inline int fuzz_health_checker(const std::uint8_t* data, std::size_t size,
                               const zephrin::health::HealthChecker& checker,
                               void (*then)(std::span<const std::uint8_t> content,
                                            std::uint64_t claimed) = nullptr) {
  if (size == 0) return 0;
  const std::uint8_t knob = data[0];
  std::span<const std::uint8_t> content(data + 1, size - 1);
  zephrin::health::SpanStream stream(content);
  const std::uint64_t claimed = content.size() + (knob & 0x0F);
  const std::uint64_t limit = (knob & 0x80) ? content.size() / 2 : UINT64_MAX;
  (void)checker.check(stream, claimed, limit);
  if (then != nullptr) then(content, claimed);
  return 0;
}
