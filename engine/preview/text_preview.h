// The plain-text reading of a candidate's head and the hex dump of the binary
// view. Both look at the head only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kld::engine {

// Bytes the hex dump shows.
inline constexpr std::size_t HEX_PREVIEW_BYTES = 4096;

// The head as text: UTF-16 after an FF FE or FE FF mark, else UTF-8 (a
// leading EF BB BF skipped), kept only when at most one character in a
// hundred is a control other than tab, line feed and carriage return. When
// `cut` is set the head ends before the content does, so an incomplete last
// UTF-8 sequence or a lone last high surrogate is dropped before decoding
// (the rest of the character lies past the head); a whole text is decoded
// unchanged.
std::optional<std::string> decode_preview_text(std::span<const std::uint8_t> head,
                                               bool cut = false);

// Lines of 16 bytes over the first 4 KiB: offset, hex columns, printable
// ASCII.
std::string render_hex_preview(std::span<const std::uint8_t> head);

}  // namespace kld::engine
