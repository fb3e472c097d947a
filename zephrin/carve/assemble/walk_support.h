// Small pieces the block-walking validators share: checks, the bytes left
// before the region end, the walk's limit end, and text of raw bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/checked.h"
#include "base/utf16.h"
#include "zephrin/carve/validator.h"

namespace zephrin::carve::walk {

inline ValidationCheck check(std::string name, bool passed, std::string detail) {
  return ValidationCheck{std::move(name), passed, std::move(detail)};
}

// region_end - offset, 0 when the offset lies at or past it.
inline std::uint64_t room(const CarveRegionReader& reader, std::uint64_t offset) {
  return offset >= reader.region_end ? 0 : reader.region_end - offset;
}

// offset + min(room, max_size), saturating.
inline std::uint64_t limit_end(const CarveRegionReader& reader, std::uint64_t offset,
                               std::uint64_t max_size) {
  return kld::base::saturating_add(offset, std::min(room(reader, offset), max_size));
}

inline std::string text_of(std::span<const std::uint8_t> bytes) {
  const std::string raw(bytes.begin(), bytes.end());
  return kld::base::utf8_lossy(raw);
}

inline bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

// The bytes of a text literal without its terminating zero, as a search needle.
template <std::size_t N>
constexpr std::array<std::uint8_t, N - 1> needle(const char (&text)[N]) {
  std::array<std::uint8_t, N - 1> out{};
  for (std::size_t i = 0; i + 1 < N; ++i) out[i] = static_cast<std::uint8_t>(text[i]);
  return out;
}

inline CarveOutcome outcome(std::vector<ValidationCheck> checks, std::uint64_t length,
                            bool end_found, ValidationStatus status) {
  CarveOutcome out;
  out.checks = std::move(checks);
  out.length = length;
  out.end_found = end_found;
  out.status = status;
  return out;
}

}  // namespace zephrin::carve::walk
