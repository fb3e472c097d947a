/*
 * Checks the lossy UTF-8 conversion and the white-space trimming and splitting against literal
 * strings whose expected results are written out in full.
 */
#include "zephrin/health/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zephrin::health {
namespace {

std::string lossy(std::string_view raw) {
  return utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

TEST(HealthText, Utf8LossyReplacesMaximalInvalidParts) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(lossy("plain"), "plain");
  EXPECT_EQ(lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  // The literal is split because a hex escape takes in every hex digit after it, and b is one.
  EXPECT_EQ(lossy("a\xFF"
                  "b"),
            "a" + r + "b");
  EXPECT_EQ(lossy("\xE2\x82"), r);  // cut three-byte sequence: one unit
  // The z that breaks the sequence is not consumed with it and survives.
  EXPECT_EQ(lossy("\xE2\x82z"), r + "z");
  EXPECT_EQ(lossy("\xC0\xAF"), r + r);                  // overlong lead, then a lone tail
  EXPECT_EQ(lossy("\xED\xA0\x80"), r + r + r);          // surrogate
  // After F4 the second byte may reach only 8F, so 90 fails at once and four bytes give four
  // marks.
  EXPECT_EQ(lossy("\xF4\x90\x80\x80"), r + r + r + r);  // above U+10FFFF
  EXPECT_EQ(lossy("\xF0\x9F\x98"), r);
}

TEST(HealthText, UnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_space(" \t%PDF-1.7\r\n"), "%PDF-1.7");
  EXPECT_EQ(trim_unicode_space("\xC2\xA0x\xE2\x80\x83"), "x");  // NBSP, EM SPACE
  EXPECT_EQ(trim_unicode_space("   "), "");
  EXPECT_EQ(split_unicode_space("  12 0\n obj  "),
            (std::vector<std::string_view>{"12", "0", "obj"}));
  EXPECT_EQ(split_unicode_space("12\xE3\x80\x80"
                                "0"),
            (std::vector<std::string_view>{"12", "0"}));
  EXPECT_TRUE(split_unicode_space("").empty());
}

}  // namespace
}  // namespace zephrin::health
