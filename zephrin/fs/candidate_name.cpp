#include "zephrin/fs/candidate_name.h"

#include <fmt/format.h>

#include "base/decimal.h"
#include "zephrin/fs/candidate.h"
#include "zephrin/fs/display_text.h"

namespace zephrin::fs {

std::optional<std::pair<std::uint64_t, std::optional<std::string>>> parse_carved_token(
    std::string_view text) {
  text = trim_ascii_space(text);
  if (text.empty() || text.front() != 'c') return std::nullopt;
  text.remove_prefix(1);
  std::string_view number = text;
  std::optional<std::string> rest;
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    number = text.substr(0, colon);
    const std::string_view after = text.substr(colon + 1);
    if (!after.empty()) rest = std::string(after);
  }
  const auto offset = kld::base::parse_u64_decimal(number);
  if (!offset) return std::nullopt;
  return std::pair{*offset, std::move(rest)};
}

std::string fallback_name(const RecoveryCandidate& candidate) {
  if (candidate.original_name) return *candidate.original_name;
  if (const auto* carved = std::get_if<CarvedObject>(&candidate.filesystem_object)) {
    return fmt::format("carved-{:012}.{}", carved->offset, carved->extension);
  }
  return "unnamed-" + object_id_token(candidate.filesystem_object);
}

}  // namespace zephrin::fs
