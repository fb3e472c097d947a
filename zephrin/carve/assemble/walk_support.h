// Small pieces the block-walking validators share: the bytes left before the
// region end, the walk's limit end, text of raw bytes and the outcome record.
// Checks are worded with carve::check; byte predicates are the format
// walkers'.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "base/checked.h"
#include "base/utf16.h"
#include "zephrin/carve/validator.h"
#include "zephrin/format/search.h"

namespace zephrin::carve::walk {

using zephrin::carve::check;
using zephrin::format::needle;
using zephrin::format::starts_with;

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

inline CarveOutcome outcome(std::vector<ValidationCheck> checks, std::uint64_t length,
                            bool end_found, ValidationStatus status) {
  CarveOutcome out;
  out.checks = std::move(checks);
  out.length = length;
  out.end_found = end_found;
  out.status = status;
  return out;
}

// A walk that collects its checks as it goes.
using CheckedWalk = ValidatorResult (*)(CarveRegionReader& reader, std::uint64_t offset,
                                        std::uint64_t max_size,
                                        std::vector<ValidationCheck>& checks);

// Runs the walk; one cut by the region end after its first check is a damaged
// object ending there (finish_at_region_end).
inline ValidatorResult run(CheckedWalk walk, CarveRegionReader& reader, std::uint64_t offset,
                           std::uint64_t max_size) {
  std::vector<ValidationCheck> checks;
  auto result = walk(reader, offset, max_size, checks);
  return finish_at_region_end(std::move(result), offset, reader.region_end, std::move(checks));
}

}  // namespace zephrin::carve::walk
