// For the preview and thumbnail tests: the bytes a preview's Base64 data
// carries, decoded here apart from the encoder under test.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kld::engine::preview_test {

inline std::vector<std::uint8_t> base64_bytes(std::string_view text) {
  static constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    acc = (acc << 6) | static_cast<std::uint32_t>(ALPHABET.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

}  // namespace kld::engine::preview_test
