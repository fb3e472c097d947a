// Shared knobs of the format-walker fuzz targets. The first two bytes pick
// the window's piece size, the walk's limit end and its start, so small
// pieces (held bytes, refills, straddling records), short limits and walks
// near the end of the bytes are all exercised; the walkers never read past
// the window, which refuses such reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "zephrin/format/format_test_support.h"

struct WalkerFuzzInput {
  std::span<const std::uint8_t> bytes;
  std::uint64_t max_read = 0;
  std::uint64_t limit_end = 0;
  std::uint64_t start = 0;
  std::uint8_t knob = 0;
};

inline std::optional<WalkerFuzzInput> walker_fuzz_input(const std::uint8_t* data,
                                                        std::size_t size) {
  if (size < 2) return std::nullopt;
  WalkerFuzzInput in;
  in.knob = data[0];
  const std::uint8_t shape = data[1];
  in.bytes = std::span<const std::uint8_t>(data + 2, size - 2);
  static constexpr std::uint64_t PIECES[] = {64, 100, 1'024, 262'144};
  in.max_read = PIECES[shape & 0x03];
  const std::uint64_t n = in.bytes.size();
  in.limit_end = (shape & 0x04) ? n / 2 : ((shape & 0x08) ? UINT64_MAX : n);
  in.start = (shape & 0x10) ? n / 3 : 0;
  return in;
}
