/*
 * Turns raw bytes into valid UTF-8, and trims or splits text at Unicode white space. Trimming and
 * splitting share a decoder that does not check sequences, so bytes of unknown origin have to go
 * through the lossy conversion first. Both return views into the caller's text, which must outlive
 * them.
 */
#include "zephrin/health/text.h"

namespace zephrin::health {

namespace {

// Decodes one scalar at text[i] of valid UTF-8; sets len.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(text[i]);
  // A lead byte at the very end comes back as itself with length 1, so a scan still advances and
  // reads nothing past the text.
  if (b < 0x80 || i + 1 >= text.size()) {
    len = 1;
    return b;
  }
  auto c = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]) & 0x3Fu; };
  // C2 A0 gives (2 << 6) | 0x20 = 0xA0, the no-break space.
  if (b < 0xE0) {
    len = 2;
    return static_cast<char32_t>(((b & 0x1Fu) << 6) | c(1));
  }
  if (b < 0xF0 && i + 2 < text.size()) {
    len = 3;
    return static_cast<char32_t>(((b & 0x0Fu) << 12) | (c(1) << 6) | c(2));
  }
  if (i + 3 < text.size()) {
    len = 4;
    return static_cast<char32_t>(((b & 0x07u) << 18) | (c(1) << 12) | (c(2) << 6) | c(3));
  }
  len = 1;
  return b;
}

}  // namespace

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Expected length and the allowed range of the second byte (rejects
    // overlongs and surrogates as the maximal-subpart rule requires).
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // Lone tail bytes, C0, C1 and F5 upward reach this point with no length and are replaced one
    // at a time.
    if (need == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t k = 1;
    bool ok = true;
    for (; k < need; ++k) {
      if (i + k >= n) {
        ok = false;
        break;
      }
      std::uint8_t c = bytes[i + k];
      // Only the second byte has a narrowed range. ED A0 80 fails at k = 1, so one byte is
      // consumed and the two tails are then replaced singly.
      std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), need);  // bytes are chars
      i += need;
    } else {
      out += "\xEF\xBF\xBD";
      i += k;  // the maximal valid prefix is replaced as one unit
    }
  }
  return out;
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t len = 1;
    if (!is_unicode_space(decode_at(text, start, len))) break;
    start += len;
  }
  // The end moves only past scalars that are not space, so inner spaces stay: "a b " ends at 3.
  // Text of spaces alone leaves start and end equal and gives an empty view.
  std::size_t end = start;
  std::size_t i = start;
  while (i < text.size()) {
    std::size_t len = 1;
    char32_t cp = decode_at(text, i, len);
    i += len;
    if (!is_unicode_space(cp)) end = i;
  }
  return text.substr(start, end - start);
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  // While no piece is open the marker is npos, which is why a run of spaces adds nothing.
  std::size_t i = 0, piece = std::string_view::npos;
  while (i < text.size()) {
    std::size_t len = 1;
    char32_t cp = decode_at(text, i, len);
    if (is_unicode_space(cp)) {
      if (piece != std::string_view::npos) pieces.push_back(text.substr(piece, i - piece));
      piece = std::string_view::npos;
    } else if (piece == std::string_view::npos) {
      piece = i;
    }
    i += len;
  }
  if (piece != std::string_view::npos) pieces.push_back(text.substr(piece));
  return pieces;
}

}  // namespace zephrin::health
