// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks): the form
// image and media bytes travel in replies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// The bytes of a canonical text: the standard alphabet, whole 4-character
// groups, "=" only as the padding of the last group and the unused bits of a
// padded group zero, so each byte string has exactly one text. Anything else
// is none.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace kld::base
