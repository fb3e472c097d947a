/*
 * Shortens text by counting UTF-8 characters, skipping continuation bytes (10xxxxxx).
 */
#include "base/echo.h"

namespace kld::base {

std::string echoed_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Checked only when another character starts, so text of exactly max_chars gets no ellipsis.
    if (chars == max_chars) return std::string(text.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(text);
}

}  // namespace kld::base
