// A piece of the caller's input that a refusal repeats ("Command {name} not
// found"), kept short: a request cannot make its own refusal grow.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kld::base {

inline constexpr std::size_t MAX_ECHOED_CHARS = 64;

// The first `max_chars` characters of `text`, followed by "…" when there
// were more. The cut falls before a UTF-8 lead byte, so a well-formed text
// stays well-formed.
std::string echoed_prefix(std::string_view text, std::size_t max_chars = MAX_ECHOED_CHARS);

}  // namespace kld::base
