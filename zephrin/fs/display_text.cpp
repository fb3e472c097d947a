/*
 * Builds message text without shared state: numbers are grouped from their decimal digits, white
 * space is cut by narrowing a view, and quoting walks the text one UTF-8 sequence at a time.
 */
#include "zephrin/fs/display_text.h"

#include <fmt/format.h>

#include "base/utf16.h"

namespace zephrin::fs {

std::string group_thousands(std::uint64_t value) {
  const std::string digits = fmt::format("{}", value);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the number of digits still to come is a multiple of three: for
    // 1234567 at i = 1 and i = 4, where 6 and 3 remain.
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

namespace {
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

// The result is a view into the caller's buffer, so it must not outlive that buffer.
std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    // Length of a well-formed UTF-8 sequence starting here, 0 when none.
    std::size_t n = 0;
    if (b < 0x80)
      n = 1;
    else if (b >= 0xC2 && b <= 0xF4)
      n = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The lead byte only promises a length. A sequence cut off by the end or with bad continuation
    // bytes falls back to 0, so a single byte is escaped and the scan resumes at the next one.
    if (n > 1 && (i + n > text.size() || !kld::base::is_valid_utf8(text.substr(i, n)))) n = 0;
    if (n == 0) {
      out += fmt::format("\\x{:02x}", b);
      ++i;
      continue;
    }
    if (n == 1) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case 0:
          out += "\\0";
          break;
        default:
          if (b < 0x20 || b == 0x7F)
            out += fmt::format("\\u{{{:x}}}", b);
          else
            out.push_back(static_cast<char>(b));
      }
    } else if (n == 2 && b == 0xC2 && static_cast<std::uint8_t>(text[i + 1]) < 0xA0) {
      // U+0080..U+009F are control characters too.
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint8_t>(text[i + 1]));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += "\"";
  return out;
}

}  // namespace zephrin::fs
