// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks): the form
// image and media bytes travel in replies.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kld::base {

// Characters of the text of `n` bytes.
constexpr std::size_t base64_length(std::size_t n) { return (n / 3 + (n % 3 != 0 ? 1 : 0)) * 4; }

// Writes the base64_length(bytes.size()) characters of `bytes` at `text` (no
// NUL after them). A long input may go through in pieces, each written where
// the last ended: every piece but the last must hold whole 3-byte groups,
// since the last one alone is padded.
void encode_base64_to(std::span<const std::uint8_t> bytes, char* text);

// The encoded text of `bytes`.
std::string encode_base64(std::span<const std::uint8_t> bytes);

// The same, taking the bytes: they are released before the text is returned,
// so a large payload is not held twice for longer than the encoding takes.
std::string encode_base64_bytes(std::vector<std::uint8_t>&& bytes);

}  // namespace kld::base
