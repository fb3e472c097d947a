/*
 * Runs decode_preview_text over a table of encodings, cuts and control counts, and compares
 * render_hex_preview with dumps spelled out character by character. The small builders make the
 * input bytes, including malformed ones such as lone surrogates. Several inputs appear in pairs on
 * either side of a rule, so a limit that moves by one shows up.
 */
#include "engine/preview/text_preview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kld::engine {
namespace {

// A literal is measured up to its first NUL when it becomes a string_view, so it cannot carry NUL
// bytes; utf16 is used for those.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> utf16(std::u16string_view s, bool little, bool mark) {
  std::vector<std::uint8_t> out;
  if (mark)
    out = little ? std::vector<std::uint8_t>{0xFF, 0xFE} : std::vector<std::uint8_t>{0xFE, 0xFF};
  for (char16_t u : s) {
    // Shifts make the byte order depend on little alone, not on the machine running the test.
    const auto lo = static_cast<std::uint8_t>(u), hi = static_cast<std::uint8_t>(u >> 8);
    out.push_back(little ? lo : hi);
    out.push_back(little ? hi : lo);
  }
  return out;
}

// n characters of which `controls` are BEL.
std::string with_controls(std::size_t n, std::size_t controls) {
  // controls must not exceed n, or the subtraction wraps.
  std::string s(n - controls, 'a');
  s.append(controls, '\a');
  return s;
}

TEST(TextPreview, EncodingsMarksAndTheControlRule) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> head;
    bool cut;
    // nullopt means not shown as text, while an empty string is an accepted empty text.
    std::optional<std::string> text;
  };
  // The added 41 is half a unit, which must not spoil the two whole ones before it.
  auto odd = utf16(u"Hi", true, true);
  odd.push_back(0x41);
  auto cut_surrogate = utf16(u"ab\xD83D", true, true);
  // Without a mark, the 10 letters of the UTF-16 text read as 20 characters with 10 NULs, far
  // above the limit. U+0085 is one control in 51 characters, also too many.
  const Case cases[] = {
      {"empty", {}, false, ""},
      {"ASCII with tab, CR and LF", bytes_of("a\tb\r\nc"), false, "a\tb\r\nc"},
      {"UTF-8 mark skipped", bytes_of("\xEF\xBB\xBFhello"), false, "hello"},
      {"UTF-16 LE with mark", utf16(u"Привет", true, true), false, "Привет"},
      {"UTF-16 BE with mark", utf16(u"Hello", false, true), false, "Hello"},
      {"UTF-16 odd last byte ignored", odd, false, "Hi"},
      {"UTF-16 LE without mark reads as UTF-8 with NULs", utf16(u"Hello text", true, false), false,
       std::nullopt},
      {"unpaired low surrogate", utf16(u"a\xDC00", true, true), false, std::nullopt},
      {"lone high surrogate cut by the head", cut_surrogate, true, "ab"},
      {"lone high surrogate in a whole text", cut_surrogate, false, std::nullopt},
      {"invalid UTF-8", bytes_of("ab\xC3\x28"), false, std::nullopt},
      {"a character cut by the head", bytes_of("ab\xD0"), true, "ab"},
      {"a three-byte character cut after two", bytes_of("ab\xE2\x82"), true, "ab"},
      {"an incomplete last sequence of a whole text", bytes_of("ab\xD0"), false, std::nullopt},
      {"a bad byte is not forgiven by the cut", bytes_of("ab\xFF"), true, std::nullopt},
      {"1 control in 100 characters", bytes_of(with_controls(100, 1)), false, std::nullopt},
      {"1 control in 101 characters", bytes_of(with_controls(101, 1)), false,
       with_controls(101, 1)},
      {"a C1 control counts", bytes_of(std::string(50, 'a') + "\xC2\x85"), false, std::nullopt},
      {"DEL counts", bytes_of("abc\x7F"), false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_preview_text(c.head, c.cut), c.text) << c.what;
}

TEST(HexPreview, LinesColumnsAndTheFourKibCap) {
  std::vector<std::uint8_t> twenty;
  // The bytes run from 1E to 31, so the text column crosses from unprintable to printable at 20.
  for (std::uint8_t i = 0; i < 20; ++i) twenty.push_back(static_cast<std::uint8_t>(0x1E + i));
  const std::string want =
      "00000000  1E 1F 20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D  .. !\"#$%&'()*+,-\n"
      "00000010  2E 2F 30 31 " +
      std::string(12 * 3, ' ') + " ./01\n";
  EXPECT_EQ(render_hex_preview(twenty), want);
  EXPECT_EQ(render_hex_preview({}), "");
  std::vector<std::uint8_t> big(5000, 0xFF);
  const std::string dump = render_hex_preview(big);
  // 5000 bytes are capped at 4096, and 4096 / 16 = 256 lines. The last one starts at 4080, or FF0.
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 256);
  std::string last = "00000FF0  ";
  for (int i = 0; i < 16; ++i) last += "FF ";
  last += " " + std::string(16, '.') + "\n";
  EXPECT_TRUE(dump.ends_with(last));
}

}  // namespace
}  // namespace kld::engine
