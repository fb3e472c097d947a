/*
 * Turns raw label and name bytes from disk into strings; the two UTF-16LE forms hand over to one
 * shared decoder and differ in whether bad input is refused or replaced.
 */
#include "zephrin/fs/disk_text.h"

#include "base/utf16.h"

namespace zephrin::fs {

std::string printable_ascii(std::span<const std::uint8_t> field) {
  std::string out;
  for (std::uint8_t b : field) {
    if (b == 0) break;
    out.push_back(b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '?');
  }
  return out;
}

std::optional<std::string> utf16le_to_string(std::span<const std::uint8_t> bytes) {
  return kld::base::utf16le_to_utf8(bytes);
}

std::string utf16le_to_string_lossy(std::span<const std::uint8_t> bytes) {
  return kld::base::utf16le_to_utf8_lossy(bytes);
}

}  // namespace zephrin::fs
