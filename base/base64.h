// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks) through
// OpenSSL's block encoder: the form image and media bytes travel in replies.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kld::base {

// The encoded text of `bytes`.
std::string encode_base64(std::span<const std::uint8_t> bytes);

// The same, taking the bytes: they are released before the text is returned,
// so a large payload is not held twice for longer than the encoding takes.
std::string encode_base64_bytes(std::vector<std::uint8_t>&& bytes);

}  // namespace kld::base
