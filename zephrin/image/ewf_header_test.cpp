/*
 * Exercises the steps that turn raw header-section bytes into an acquisition record: decoding to
 * UTF-8, parsing the main category and rewriting dates. Each stage is checked on its own, and a
 * few cases pass the decoder's output to the parser, because that is the order in which the two
 * depend on each other. Most checks are tables of input and expected output, with non-ASCII
 * results written as UTF-8 byte escapes so that they are compared byte for byte. The tests share
 * no state, only two helpers that build input bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zephrin/image/ewf_header_text.h"

namespace zephrin::image {
namespace {

// The length comes from the view, not from a terminator, so NUL bytes inside the text survive.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Writes each code unit low byte first after FF FE: U+00E9 becomes E9 00. Units are not checked,
// so a lone surrogate would pass through as given.
std::vector<std::uint8_t> utf16_with_bom(std::u16string_view s) {
  std::vector<std::uint8_t> b{0xFF, 0xFE};
  for (char16_t c : s) {
    b.push_back(static_cast<std::uint8_t>(c & 0xFF));
    b.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return b;
}

TEST(EwfHeaderText, DecodesByByteOrderMark) {
  auto text = decode_acquisition_header_text(utf16_with_bom(u"1\nmain\nc\tn\nCase \u00e9\tX\n"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "1\nmain\nc\tn\nCase \xc3\xa9\tX\n");

  // A bare mark is a valid empty text, not an error. The parser then finds no lines in it and
  // returns nothing.
  auto empty = decode_acquisition_header_text(std::vector<std::uint8_t>{0xFF, 0xFE});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(parse_acquisition_header(*empty));

  // Once the mark is seen there is no fallback to UTF-8. 00 D8 is the unit D800, which needs a low
  // surrogate next but meets 0061.
  const std::vector<std::vector<std::uint8_t>> refused = {
      {0xFF, 0xFE, 'a', 0, 'b'},         // odd byte count
      {0xFF, 0xFE, 0x00, 0xD8, 'a', 0},  // high surrogate without its low half
      {0xFF, 0xFE, 0x00, 0xDC},          // lone low surrogate
  };
  for (const auto& b : refused) {
    auto r = decode_acquisition_header_text(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "malformed EWF image: invalid UTF-16 acquisition header");
  }
}

TEST(EwfHeaderText, Utf8WithoutMarkIsReadLossily) {
  // EF BF BD is U+FFFD. F0 9F 98 could still have become a valid character, so it collapses into
  // one replacement, while C0 can never start one and the 80 after it counts separately. In E2 82
  // x the x ends the broken sequence and is kept.
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xffz", "a\xef\xbf\xbdz"},
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},                          // truncated 4-byte form: one
      {"\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong: each byte
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: each byte
      {"\xe2\x82x", "\xef\xbf\xbdx"},
      // A UTF-16 text without its mark is not UTF-16 here.
      {std::string_view("m\0a\0", 4), std::string_view("m\0a\0", 4)},
  };
  for (const auto& c : cases) {
    auto r = decode_acquisition_header_text(bytes_of(c.in));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.out) << c.in;
  }
  // A replaced byte stays inside its own value: the tab after it still separates the fields, so
  // the examiner is unaffected.
  auto parsed = parse_acquisition_header(
      *decode_acquisition_header_text(bytes_of("main\nc\te\ncase \xff\tbob\n")));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->case_number, "case \xef\xbf\xbd");
  EXPECT_EQ(parsed->examiner, "bob");
}

TEST(EwfHeaderText, ParsesTheMainCategory) {
  {
    // The values "e" and "m" are also key names, yet they are read as values because a line's role
    // depends only on its distance from "main". The key "a" has no third value.
    auto h = parse_acquisition_header("1\nmain\nc\tn\ta\ne\tm\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->case_number, "e");
    EXPECT_EQ(h->evidence_number, "m");
    EXPECT_FALSE(h->description);
  }
  {
    // Carriage returns before line feeds, and several after "main".
    auto h = parse_acquisition_header("1\r\nmain\r\r\nc\tav\r\nX\t7.1\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->case_number, "X");
    EXPECT_EQ(h->acquisition_software, "7.1");
  }
  {
    // All eleven keys, values trimmed; unknown keys and extra values ignored.
    auto h = parse_acquisition_header(
        "main\nc\tn\ta\te\tt\tm\tu\tav\tov\tmd\tsn\tp\tzz\n"
        " c1 \tn1\ta1\te1\tt1\t2024 3 7 9 5 0\t86400\tav1\tov1\tmd1\tsn1\t0\tq\textra\n");
    // There are 13 keys and 14 values, so "extra" has no key to pair with.
    ASSERT_TRUE(h);
    EwfAcquisitionHeader want;
    want.case_number = "c1";
    want.evidence_number = "n1";
    want.description = "a1";
    want.examiner = "e1";
    want.notes = "t1";
    want.acquisition_date = "2024-03-07T09:05:00Z";
    // 86400 seconds is one day after the epoch. A Unix time gains a fraction, unlike the six-part
    // date above.
    want.system_date = "1970-01-02T00:00:00.000000Z";
    want.acquisition_software = "av1";
    want.acquisition_platform = "ov1";
    want.model = "md1";
    want.serial_number = "sn1";
    // Comparing whole records also catches a value that landed in the wrong member.
    EXPECT_EQ(*h, want);
    EXPECT_TRUE(has_any_field(*h));
  }
  {
    // Only spaces, a repeat with an empty value, and case-sensitive keys.
    auto h =
        parse_acquisition_header("main\nc\tn\tn\tC\tAV\te\n   \tfirst\t\tX\tY\t\u3000ok\u3000\n");
    // The second "n" has an empty value and clears the "first" stored before it. U+3000 around
    // "ok" is trimmed, so white space is not limited to ASCII.
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->case_number);
    EXPECT_FALSE(h->evidence_number);
    EXPECT_FALSE(h->acquisition_software);
    EXPECT_EQ(h->examiner, "ok");
  }
  {
    // Fewer values than keys: the keys without a value stay absent.
    auto h = parse_acquisition_header("main\nc\tn\ta\none\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->case_number, "one");
    EXPECT_FALSE(h->evidence_number);
  }
  // The value line is a single tab, which splits into two empty values. Parsing succeeds but fills
  // nothing, so callers need has_any_field to tell this from a useful header.
  auto empty = parse_acquisition_header("main\nc\tn\n\t\n");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(has_any_field(*empty));

  // "main\nc\n" fails because the final line feed does not open a third line. " main" fails
  // because the category line is compared untrimmed.
  for (std::string_view text : {"", "1\nc\tn\nx\ty\n", "Main\nc\nx\n", "main\nc\tn", "main\n",
                                "main\nc\n", " main\nc\nx\n"})
    EXPECT_FALSE(parse_acquisition_header(text)) << text;
}

TEST(EwfHeaderText, NormalizesDates) {
  // 253402300799 is the last second of year 9999, so one more is returned unchanged, as are 0 and
  // -1. Six parts with one that is not a number fall through to the single-number test, where the
  // spaces make them fail too.
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"2024 3 7 9 5 0", "2024-03-07T09:05:00Z"},
      {"2024\t3  7 9 5 0", "2024-03-07T09:05:00Z"},
      {"99 13 40 25 61 99", "0099-13-40T25:61:99Z"},  // no calendar range
      {"-5 1 1 0 0 0", "-005-01-01T00:00:00Z"},       // the sign counts toward the width
      {"+2024 +3 7 9 5 0", "2024-03-07T09:05:00Z"},
      {"12345 123 1 1 1 1", "12345-123-01T01:01:01Z"},
      {"86400", "1970-01-02T00:00:00.000000Z"},
      {"+5", "1970-01-01T00:00:05.000000Z"},
      {"1", "1970-01-01T00:00:01.000000Z"},
      {"253402300799", "9999-12-31T23:59:59.000000Z"},
      {"1797835114", "2026-12-21T06:38:34.000000Z"},
      {"0", "0"},
      {"-1", "-1"},
      {"253402300800", "253402300800"},
      {"Thu Mar 7 2024", "Thu Mar 7 2024"},
      {"2024 3 7 9 5", "2024 3 7 9 5"},          // five parts
      {"2024 3 7 9 5 0 1", "2024 3 7 9 5 0 1"},  // seven parts
      {"2024 3 7 9 5 x", "2024 3 7 9 5 x"},
      {"2024 3 7 9 5 99999999999999999999", "2024 3 7 9 5 99999999999999999999"},
      {"1e5", "1e5"},
      {"+", "+"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_header_date(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zephrin::image
