// Texts shown to the user and read back from them: grouped numbers, quoted
// references and trimmed input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zephrin::fs {

// 1234567 -> "1,234,567".
std::string group_thousands(std::uint64_t value);

// The text without leading and trailing ASCII white space (space, \t, \n,
// \v, \f, \r).
std::string_view trim_ascii_space(std::string_view text);

// The text in double quotes, escaped as in a quoted string literal (quote,
// backslash, newline, return, tab and NUL by a backslash; other control
// characters as \u{hex}; bytes that are not UTF-8 as \x{hex}). Reference
// texts are shown this way in error messages.
std::string quoted_text(std::string_view text);

}  // namespace zephrin::fs
