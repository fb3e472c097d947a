// UTF-16LE to UTF-8 for names read from disks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.h"

namespace kld::base {

// The UTF-16 code units of text held as bytes in either byte order; a
// trailing odd byte is not a unit.
class Utf16Units {
 public:
  explicit Utf16Units(std::span<const std::uint8_t> bytes, bool little_endian = true)
      : bytes_(bytes.first(bytes.size() & ~std::size_t{1})), little_(little_endian) {}
  std::size_t size() const { return bytes_.size() / 2; }
  bool empty() const { return bytes_.empty(); }
  // Unit i, for i < size().
  char16_t operator[](std::size_t i) const {
    const std::uint8_t* p = bytes_.data() + 2 * i;
    return static_cast<char16_t>(little_ ? detail::load_le<std::uint16_t>(p)
                                         : detail::load_be<std::uint16_t>(p));
  }

 private:
  std::span<const std::uint8_t> bytes_;
  bool little_;
};

// Appends the UTF-8 form of one scalar value.
void append_utf8(std::string& out, char32_t cp);

// Strict: an odd byte count or any unpaired surrogate gives nullopt.
std::optional<std::string> utf16le_to_utf8(std::span<const std::uint8_t> bytes);

// Lossy: a trailing odd byte is ignored and each unpaired surrogate becomes
// U+FFFD (a high surrogate not followed by a low one yields U+FFFD and the
// next unit is decoded on its own).
std::string utf16le_to_utf8_lossy(std::span<const std::uint8_t> bytes);
std::string utf16_to_utf8_lossy(std::span<const std::uint16_t> units);

// Well-formed UTF-8 kept as is; each maximal ill-formed subpart becomes one
// U+FFFD (the replacement practice of the Unicode standard).
std::string utf8_lossy(std::string_view bytes);

// True when the text is well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view text);

}  // namespace kld::base
