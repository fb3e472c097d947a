/*
 * Turns the first bytes of some content into displayable text or a hex dump. decode_preview_text
 * picks the encoding from a leading mark, decodes to code points, and gives nothing if decoding
 * fails or too many of them are controls. Going through code points lets the control rule count
 * characters, not bytes, before the result is returned as UTF-8. render_hex_preview is independent
 * of this and accepts any bytes.
 */
#include "engine/preview/text_preview.h"

#include <algorithm>
#include <vector>

#include "base/utf16.h"

namespace kld::engine {
namespace {

// Length of the UTF-8 sequence a lead byte opens; 0 for a continuation byte
// or a byte no sequence starts with.
std::size_t utf8_sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  // C0 and C1 could only open overlong forms, and bytes above F4 would pass U+10FFFF, so they end
  // up at 0.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The bytes without an incomplete sequence at their very end.
std::span<const std::uint8_t> drop_cut_utf8(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  // An incomplete sequence has at most 3 bytes. For 61 62 E2 82 the loop skips 82, finds E2 two
  // from the end needing 3, and keeps 61 62. A byte with length 0, such as FF, is left in place
  // for the decoder to reject.
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, n); ++back) {
    const std::uint8_t b = bytes[n - back];
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = utf8_sequence_length(b);
    return need > back ? bytes.first(n - back) : bytes;
  }
  return bytes;
}

// Code points of well-formed UTF-8; nothing on any fault.
std::optional<std::u32string> decode_utf8(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The loop below relies on this check: an invalid lead would give len 0 and never advance, and a
  // short sequence would be read past the end.
  if (!base::is_valid_utf8(text)) return std::nullopt;
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::uint8_t lead = bytes[i];
    const std::size_t len = utf8_sequence_length(lead);
    // The mask keeps the payload bits of the lead, 0x1F for two bytes. D0 9F gives 0x10, then 0x10
    // << 6 | 0x1F = U+041F.
    char32_t cp = len == 1 ? lead : lead & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (bytes[i + k] & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::optional<std::u32string> decode_utf16(std::span<const std::uint8_t> bytes, bool little,
                                           bool cut) {
  const base::Utf16Units stored(bytes, little);
  std::vector<char16_t> units;
  units.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) units.push_back(stored[i]);
  // Only a cut head may lose its last unit; in a whole text the loop rejects a lone high
  // surrogate.
  if (cut && !units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
  std::u32string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    // A low surrogate seen here has no partner, as the pair branch steps over its second unit.
    if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
        return std::nullopt;
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      out.push_back(0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{units[i + 1]} - 0xDC00));
      ++i;
    } else {
      out.push_back(u);
    }
  }
  return out;
}

bool counts_as_control(char32_t cp) {
  if (cp == U'\t' || cp == U'\n' || cp == U'\r') return false;
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

}  // namespace

std::optional<std::string> decode_preview_text(std::span<const std::uint8_t> head, bool cut) {
  std::optional<std::u32string> chars;
  if (head.size() >= 2 &&
      ((head[0] == 0xFF && head[1] == 0xFE) || (head[0] == 0xFE && head[1] == 0xFF))) {
    chars = decode_utf16(head.subspan(2), head[0] == 0xFF, cut);
  } else {
    auto body = head;
    // The mark goes first, so it is never counted as a character.
    if (body.size() >= 3 && body[0] == 0xEF && body[1] == 0xBB && body[2] == 0xBF)
      body = body.subspan(3);
    chars = decode_utf8(cut ? drop_cut_utf8(body) : body);
  }
  if (!chars) return std::nullopt;
  std::string text;
  text.reserve(chars->size());
  for (char32_t cp : *chars) base::append_utf8(text, cp);
  // Must come before n - 1, which would wrap for n = 0.
  if (chars->empty()) return text;
  const std::uint64_t n = chars->size();
  const std::uint64_t c =
      static_cast<std::uint64_t>(std::count_if(chars->begin(), chars->end(), counts_as_control));
  // One control needs at least 101 characters: 100 - 1 is below 100, 101 - 1 is not.
  if (n - 1 >= 100 * c) return text;
  return std::nullopt;
}

std::string render_hex_preview(std::span<const std::uint8_t> head) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  const auto bytes = head.first(std::min(head.size(), HEX_PREVIEW_BYTES));
  std::string out;
  // A full line takes 8 + 2 + 48 + 1 + 16 + 1 = 76 characters, so 78 per line is enough to avoid
  // regrowth.
  out.reserve((bytes.size() / 16 + 1) * 78);
  for (std::size_t line = 0; line < bytes.size(); line += 16) {
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(DIGITS[(line >> shift) & 0xF]);
    out += "  ";
    for (std::size_t k = 0; k < 16; ++k) {
      if (line + k < bytes.size()) {
        out.push_back(DIGITS[bytes[line + k] >> 4]);
        out.push_back(DIGITS[bytes[line + k] & 0xF]);
        out.push_back(' ');
      } else {
        // Blanks as wide as a byte keep the text column of a short last line aligned.
        out += "   ";
      }
    }
    out.push_back(' ');
    for (std::size_t k = 0; k < 16 && line + k < bytes.size(); ++k) {
      const std::uint8_t b = bytes[line + k];
      // Line feeds and other controls become dots, so content cannot break the layout.
      out.push_back(b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.');
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace kld::engine
