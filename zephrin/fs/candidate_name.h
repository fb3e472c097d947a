// Names for candidates: the generated name of one that has none, and the
// carved-object token such names and references carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zephrin::fs {

struct RecoveryCandidate;

// "c<offset>[:<rest>]" after trimming white space; an empty rest is absent.
std::optional<std::pair<std::uint64_t, std::optional<std::string>>> parse_carved_token(
    std::string_view text);

// The candidate's name when it has one (even empty), else
// "carved-%012u.<ext>" for carved objects or "unnamed-<token>".
std::string fallback_name(const RecoveryCandidate& candidate);

}  // namespace zephrin::fs
