// Small text helpers for names and markers read from content.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::health {

// UTF-8 decoding with each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// True for a code point with the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

// The text without leading and trailing Unicode white space (valid UTF-8 in).
std::string_view trim_unicode_space(std::string_view text);

// The non-empty pieces between runs of Unicode white space (valid UTF-8 in).
std::vector<std::string_view> split_unicode_space(std::string_view text);

}  // namespace zephrin::health
