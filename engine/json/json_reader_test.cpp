/*
 * Runs JSON texts through the pull reader and checks both the decoded values and the wording and
 * position of the errors. Helpers open a reader with with_reader and fold the outcome into one
 * string, "ok " and the value or the error message, so a table row is checked by plain equality.
 * Most tables are repeated over several chunkings, which moves the places where the reader must
 * refill without changing what is expected. Two tests also compare with run_oracle, which takes a
 * whole batch of texts and answers by index.
 */
#include "engine/json/json_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/json/json_number.h"
#include "engine/json/json_test_support.h"
#include "engine/json/json_values.h"

namespace kld::engine {
namespace {

using testing::canonical;
using testing::run_oracle;
using testing::with_reader;

// Chunk sizes the streaming reader is run with; 0 stands for the in-memory
// reader. Every result must be the same whatever the chunking.
constexpr std::size_t CHUNKINGS[] = {0, 1, 2, 3, 7, 4096};

// Reads one member kind over the whole text: "ok <value>" or the message.
std::string read_kind(const std::string& kind, const std::string& text, std::size_t chunk) {
  // The kinds are compared as text and exclude each other, so at most one of the reads below runs.
  // The reader must then stand at the end of the text for the result to be "ok".
  return with_reader(text, chunk, [&](JsonReader& r) -> std::string {
    std::string value;
    std::optional<JsonError> err;
    // Generic in both arguments because each read returns a different value type; show turns that
    // type into text. An error is kept as a JsonError here and becomes a message only at the end.
    auto take = [&](auto res, auto show) {
      if (res) {
        value = show(*res);
      } else {
        err = res.error();
      }
    };
    auto num = [](auto v) { return std::to_string(v); };
    if (kind == "u8") take(json_read_u8(r), num);
    if (kind == "u16") take(json_read_u16(r), num);
    if (kind == "u32") take(json_read_u32(r), num);
    if (kind == "u64") take(json_read_u64(r), num);
    if (kind == "i64") take(json_read_i64(r), num);
    // Shown through json_f64_text rather than to_string, so that `3` comes out as 3.0, -0.0 keeps
    // its sign and small or large exponents are not lost to fixed decimals.
    if (kind == "f64") take(json_read_f64(r), [](double v) { return json_f64_text(v); });
    if (kind == "bool")
      take(json_read_bool(r), [](bool v) { return std::string(v ? "true" : "false"); });
    if (kind == "string") take(json_read_string(r), [](std::string v) { return v; });
    // An empty optional is shown as "none", which keeps a JSON null apart from the number 0.
    if (kind == "opt_u64") {
      take(deserialize_option_u64(r), [](std::optional<std::uint64_t> v) {
        return v ? std::to_string(*v) : std::string("none");
      });
    }
    // finish() is asked only after a good read, so the first error wins. For `0x10` the number
    // ends after the 0, the read succeeds, and it is finish() that reports the x at column 2; the
    // blanks after `  7  ` pass.
    if (!err) {
      if (auto f = r.finish(); !f) err = f.error();
    }
    return err ? err->message() : "ok " + value;
  });
}

// One row: which read to run, the input, and the complete string read_kind must give. The input
// becomes a std::string from a char pointer, so a row cannot hold a zero byte.
struct KindCase {
  const char* kind;
  const char* text;
  const char* expect;
};

// The rows sit on both sides of each limit. For 18446744073709551616, number_slow holds
// 1844674407370955161 after 19 digits; with d = 6 the guard gives (max - 6) / 10 =
// 1844674407370955160, which is less, so the value overflows and is converted as a float. With a
// last digit of 5 the guard gives 1844674407370955161 and the integer still fits. A number with no
// byte at hand after it skips the fast path, and so does one of 20 digits.
TEST(JsonNumbers, ClassesAndLimitsOfEachWidth) {
  const KindCase cases[] = {
      {"u8", "255", "ok 255"},
      {"u8", "256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"u16", "65535", "ok 65535"},
      {"u16", "65536", "invalid value: integer `65536`, expected u16 at line 1 column 5"},
      {"u32", "4294967295", "ok 4294967295"},
      {"u32", "4294967296",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"u32", "-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"u32", "1.0", "invalid type: floating point `1.0`, expected u32 at line 1 column 3"},
      {"u32", "1e2", "invalid type: floating point `100.0`, expected u32 at line 1 column 3"},
      {"u32", "-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
      {"u32", "\"5\"", "invalid type: string `5`, expected u32 at line 1 column 3"},
      {"u32", "null", "invalid type: null, expected u32 at line 1 column 4"},
      {"u32", "true", "invalid type: boolean `true`, expected u32 at line 1 column 4"},
      {"u32", "[5]", "invalid type: sequence, expected u32 at line 1 column 1"},
      {"u32", "  7  ", "ok 7"},
      {"u64", "18446744073709551615", "ok 18446744073709551615"},
      {"u64", "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 20"},
      {"u64", "0", "ok 0"},
      {"i64", "-9223372036854775808", "ok -9223372036854775808"},
      {"i64", "9223372036854775807", "ok 9223372036854775807"},
      {"i64", "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"i64", "-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e+18`, expected i64 at line 1 column 20"},
      {"i64", "-1", "ok -1"},
      {"f64", "3", "ok 3.0"},
      {"f64", "-3", "ok -3.0"},
      {"f64", "0.5", "ok 0.5"},
      {"f64", "1e300", "ok 1e+300"},
      {"f64", "-0", "ok -0.0"},
      {"f64", "1E-2", "ok 0.01"},
      {"f64", "18446744073709551616", "ok 1.8446744073709552e+19"},
      {"f64", "1e-400", "ok 0.0"},
      {"f64", "-1e-400", "ok -0.0"},
      {"f64", "1e400", "number out of range at line 1 column 5"},
      {"f64", "null", "invalid type: null, expected f64 at line 1 column 4"},
      {"opt_u64", "null", "ok none"},
      {"opt_u64", "12", "ok 12"},
      {"opt_u64", "nul", "EOF while parsing a value at line 1 column 3"},
      {"opt_u64", "nulx", "expected ident at line 1 column 4"},
      // Malformed numbers.
      {"u64", "01", "invalid number at line 1 column 2"},
      {"u64", "-", "EOF while parsing a value at line 1 column 1"},
      {"u64", "-a", "invalid number at line 1 column 2"},
      {"f64", "1.", "EOF while parsing a value at line 1 column 2"},
      {"f64", "1.x", "invalid number at line 1 column 3"},
      {"f64", "1e", "EOF while parsing a value at line 1 column 2"},
      {"f64", "1e+", "EOF while parsing a value at line 1 column 3"},
      {"f64", "1e+x", "invalid number at line 1 column 4"},
      {"u64", "+1", "expected value at line 1 column 1"},
      {"u64", ".5", "expected value at line 1 column 1"},
      {"u64", "0x10", "trailing characters at line 1 column 2"},
      {"u64", "", "EOF while parsing a value at line 1 column 0"},
      {"bool", "true", "ok true"},
      {"bool", "0", "invalid type: integer `0`, expected a boolean at line 1 column 1"},
      {"bool", "\"true\"", "invalid type: string `true`, expected a boolean at line 1 column 6"},
      {"bool", "tru", "EOF while parsing a value at line 1 column 3"},
      {"bool", "True", "expected value at line 1 column 1"},
  };
  // The chunking is the outer loop and is printed with a failure, since a row that fails under one
  // chunk size alone points at the refill handling and not at the grammar.
  for (std::size_t chunk : CHUNKINGS) {
    for (const auto& c : cases) {
      const std::string got = read_kind(c.kind, c.text, chunk);
      EXPECT_EQ(got, c.expect) << c.kind << " `" << c.text << "` chunk " << chunk;
    }
  }
}

TEST(JsonStrings, EscapesUtf8AndSurrogates) {
  const KindCase cases[] = {
      {"string", R"("a\"b\\c\/d\b\f\n\r\t")", "ok a\"b\\c/d\b\f\n\r\t"},
      {"string", R"("\u00e9\u00E9")", "ok \xc3\xa9\xc3\xa9"},
      {"string", R"("\ud83d\ude00")", "ok \xf0\x9f\x98\x80"},
      {"string", "\"caf\xc3\xa9 \x7f \xe2\x82\xac \xf4\x8f\xbf\xbf\"",
       "ok caf\xc3\xa9 \x7f \xe2\x82\xac \xf4\x8f\xbf\xbf"},
      {"string", R"("\ud83d")", "lone surrogate in hex escape at line 1 column 8"},
      {"string", R"("\ude00")", "lone surrogate in hex escape at line 1 column 7"},
      {"string", R"("\ud83dx")", "lone surrogate in hex escape at line 1 column 8"},
      {"string", R"("\ud83d\u0041")", "lone surrogate in hex escape at line 1 column 13"},
      {"string", R"("\x")", "invalid escape at line 1 column 3"},
      {"string", R"("\u12G4")", "invalid escape at line 1 column 6"},
      {"string", "\"a\x01b\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"string", "\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"string", "\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
      {"string", "\"\xc3\"", "invalid UTF-8 in string at line 1 column 3"},
      {"string", "\"\xc0\xaf\"", "invalid UTF-8 in string at line 1 column 2"},
      {"string", "\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 3"},
      {"string", "\"\xf4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 3"},
      {"string", "\"\xe2\x82", "EOF while parsing a string at line 1 column 3"},
      {"string", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"string", "\"\\", "EOF while parsing a string at line 1 column 2"},
      {"string", "'a'", "expected value at line 1 column 1"},
  };
  // Small chunks split escapes, surrogate pairs and UTF-8 sequences between refills, so read_hex4,
  // read_escape and read_utf8_tail have to carry on across them.
  for (std::size_t chunk : CHUNKINGS) {
    for (const auto& c : cases) {
      EXPECT_EQ(read_kind(c.kind, c.text, chunk), c.expect) << c.text << " chunk " << chunk;
    }
  }
}

// Takes a value of any type, where read_kind needs to be told the kind. No finish() is called
// here: canonical itself has to refuse what follows the value, as the row `[1]x` expects. Its
// error is already text and is passed on unchanged.
std::string canonical_of(const std::string& text, std::size_t chunk) {
  return with_reader(text, chunk, [](JsonReader& r) {
    auto c = canonical(r);
    return c ? "ok " + *c : c.error();
  });
}

// Strings longer than one scanning step with one sequence of interest put at
// every position: the decoding agrees with Python's, a fault is reported at
// the byte it lies at, and the chunking changes nothing.
TEST(JsonStrings, EachSequenceAtEveryPositionOfLongStrings) {
  // decoded chooses how the expectation is built. When it is set, fault and message go unused;
  // when it is null, both are needed, and fault counts the inserted bytes from 1, so the bad
  // letter of `\q` is 2.
  struct Insert {
    const char* bytes;
    const char* decoded;  // null: refused at the inserted sequence's `fault`-th byte
    std::size_t fault;
    const char* message;
  };
  const Insert inserts[] = {
      {"\\n", "\n", 0, nullptr},
      {"\\\\", "\\", 0, nullptr},
      {"\\u00e9", "\xc3\xa9", 0, nullptr},
      {"\xc3\xa9", "\xc3\xa9", 0, nullptr},
      {"\x7f", "\x7f", 0, nullptr},
      {"\x01", nullptr, 1, "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xff", nullptr, 1, "invalid UTF-8 in string"},
      {"\\q", nullptr, 2, "invalid escape"},
  };
  std::vector<std::string> texts;
  std::vector<std::string> expects;
  // plain_end steps sixteen bytes at a time where SSE2 is there and finishes byte by byte. Lengths
  // just below, at and above multiples of 16 put the insert in each place of a block, on both
  // sides of a block's edge and in the tail. The lengths add up to 192, which with eight inserts
  // makes 1536 texts.
  for (const std::size_t length : {15, 16, 17, 31, 32, 33, 48}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const auto& in : inserts) {
        std::string plain;
        // Cycling letters make a lost, doubled or moved byte visible in the comparison, which a
        // run of one letter would not, and none of them needs an escape.
        for (std::size_t i = 0; i < length; ++i) plain.push_back(static_cast<char>('A' + i % 26));
        const std::string text = "\"" + plain.substr(0, at) + in.bytes + plain.substr(at) + "\"";
        texts.push_back(text);
        // A refused row's column is 1 + at + fault. With 16 letters before `\q`, the opening mark
        // is column 1, the letters are 2 to 17, the backslash is 18 and the q is 19.
        if (in.decoded) {
          expects.push_back("ok " + plain.substr(0, at) + in.decoded + plain.substr(at));
        } else {
          // Columns count from 1; the opening quotation mark is the first.
          expects.push_back(std::string(in.message) + " at line 1 column " +
                            std::to_string(1 + at + in.fault));
        }
      }
    }
  }
  // All texts go to the oracle in one call. The size check has to come first and be an ASSERT,
  // because the loop indexes ref with the positions of texts.
  const auto ref = run_oracle("validate", texts);
  ASSERT_EQ(ref.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Whether the text is valid is taken from the hand-built expectation and held against the
    // oracle first, so a mistake in the expectation itself also shows up.
    const bool valid = expects[i].starts_with("ok ");
    EXPECT_EQ(ref[i] != "err", valid) << texts[i];
    // A chunk of 16 is as long as one scanning step, and 7 does not divide it, so refills fall
    // both in line with the steps and across them.
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{16}}) {
      EXPECT_EQ(read_kind("string", texts[i], chunk), expects[i]) << texts[i] << " chunk " << chunk;
      if (valid) {
        EXPECT_EQ(canonical_of(texts[i], chunk), ref[i]) << texts[i];
      }
    }
  }
}

// The decoded text cut to at most `max` bytes before a lead byte, and
// whether nothing was cut.
std::pair<std::string, bool> cut_at(const std::string& text, std::size_t max) {
  // Past this line text[max] exists, as the text is longer than max. It is the first byte left
  // out, and the loop below moves the cut back while that byte continues a sequence. Three euro
  // signs cut at 4: text[4] is 0x82, text[3] is the lead 0xe2, so one whole sign of 3 bytes stays.
  // Cut at 2, the loop runs down to 0 and the prefix is empty.
  if (text.size() <= max) return {text, true};
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return {text.substr(0, n), false};
}

// The last string is far longer than the largest chunk, and a bound of 5001 falls right after its
// decoded tab. string_slow then holds exactly 5001 bytes, which is not yet over the bound, adds
// one y as a sign that there was more, and goes on without storing. A bound of 0 still counts the
// empty string as whole.
TEST(JsonStrings, APrefixKeepsItsBoundAndTheWholeStringIsRead) {
  const std::pair<std::string, std::string> strings[] = {
      {R"("")", ""},
      {R"("plain words")", "plain words"},
      {R"("a\nb\u00e9c\"d")",
       "a\nb\xc3\xa9"
       "c\"d"},
      {"\"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\"", "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"},
      {"\"" + std::string(5000, 'x') + "\\t" + std::string(70000, 'y') + "\"",
       std::string(5000, 'x') + "\t" + std::string(70000, 'y')},
  };
  for (const auto& [json, decoded] : strings) {
    for (const std::size_t max : {0, 1, 2, 4, 7, 5001, 100000}) {
      const auto [want, whole] = cut_at(decoded, max);
      for (const std::size_t chunk : CHUNKINGS) {
        const std::string got = with_reader(json + " ", chunk, [&](JsonReader& r) -> std::string {
          // read_string_prefix steps over one byte without looking at it, so the token must have
          // been peeked and be a string before the call.
          if (auto t = r.peek_token(); !t || *t != JsonToken::String) return "no string";
          bool was_whole = false;
          auto prefix = r.read_string_prefix(max, was_whole);
          if (!prefix) return prefix.error().message();
          // This proves that the string was read to its closing mark even when the prefix was cut:
          // anything left unread would be refused as trailing characters.
          if (auto f = r.finish(); !f) return f.error().message();
          return (was_whole ? "whole " : "cut ") + std::string(*prefix);
        });
        EXPECT_EQ(got, (whole ? "whole " : "cut ") + want)
            << json.substr(0, 40) << " max " << max << " chunk " << chunk;
      }
    }
  }
  // A bad byte past the bound is still found.
  EXPECT_EQ(with_reader("\"" + std::string(100, 'x') + "\x01\"", 7,
                        [](JsonReader& r) -> std::string {
                          // string_slow stores up to 11 bytes for a bound of 10, sees that it is
                          // over, and hands the rest to its form that stores nothing. That form
                          // still goes through the same checks, so it stops at the control byte.
                          bool whole = false;
                          (void)r.peek_token();
                          auto prefix = r.read_string_prefix(10, whole);
                          // text() is compared instead of message(), as the expected string has no
                          // line and column.
                          return prefix ? "read" : prefix.error().text();
                        }),
            "control character (\\u0000-\\u001F) found while parsing a string");
}

// The key is ASCII, so no character straddles the cap and the cut falls at exactly 1024. The
// second member shows that the rest of the long key was consumed and that a short key comes
// through unchanged.
TEST(JsonReader, CappedKeysAreHandedOutCut) {
  const std::string key(3000, 'k');
  for (const std::size_t chunk : CHUNKINGS) {
    const std::string got =
        with_reader("{\"" + key + "\":1,\"a\":2}", chunk, [](JsonReader& r) -> std::string {
          // The cap is set before the object is opened, so it holds for its first key.
          r.cap_keys(1024);
          std::string out;
          if (!r.begin_object()) return "no object";
          bool first = true;
          for (;;) {
            // The result has two layers: an error, or an optional that is empty once the object
            // has ended. The loop hands `first` over on each turn and never writes it itself.
            auto k = r.next_key(first);
            if (!k) return k.error().message();
            if (!*k) break;
            out += std::to_string((*k)->size()) + " ";
            // The value has to be consumed before the next key is asked for, or the reader would
            // still stand in front of it.
            if (!r.skip_value()) return "bad value";
          }
          return out;
        });
    EXPECT_EQ(got, "1024 1 ") << "chunk " << chunk;
  }
}

// A wrong byte is reported at its own column, such as the bracket at column 6 of `[1,2,]`; at the
// end of the input the column is that of the last byte, 3 for `[1,`. A line feed starts a new line
// and the columns count again from 1. Repeated keys are valid and both are kept, in their order,
// while a byte order mark and comments are refused.
TEST(JsonSyntax, MalformedTextsGiveTheirErrorAndPosition) {
  const std::pair<const char*, const char*> cases[] = {
      {"[1,2,]", "trailing comma at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"trux", "expected ident at line 1 column 4"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {"[1] \n\t ", "ok [1]"},
      {"{\n  \"a\": 1,\n  \"b\": x\n}", "expected value at line 3 column 8"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"// c\n{}", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"-Infinity", "invalid number at line 1 column 2"},
      {"\x0c{}", "expected value at line 1 column 1"},
      {"{\"a\":1,\"a\":2}", "ok {\"a\":1,\"a\":2}"},
      {" {\"\\u0073ession\" : [ true , false , null , -0 , 1.5E3 ] } ",
       "ok {\"session\":[true,false,null,-0.0,1500.0]}"},
  };
  for (std::size_t chunk : CHUNKINGS) {
    for (const auto& [text, expect] : cases) {
      EXPECT_EQ(canonical_of(text, chunk), expect) << text << " chunk " << chunk;
    }
  }
}

// 127 open containers are accepted and the 128th is refused at the byte that opens it. A scalar
// takes no level of its own, which is why the innermost 1 still fits.
TEST(JsonSyntax, NestingStopsAtTheHundredTwentyEighthLevel) {
  for (std::size_t chunk : CHUNKINGS) {
    const std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_EQ(canonical_of(ok, chunk), "ok " + ok);
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(canonical_of(deep, chunk), "recursion limit exceeded at line 1 column 128");
    // Skipping counts the same levels.
    std::string objs;
    for (int i = 0; i < 127; ++i) objs += "{\"k\":";
    objs += "1" + std::string(127, '}');
    EXPECT_EQ(with_reader(objs, chunk,
                          [](JsonReader& r) {
                            auto s = r.skip_value();
                            return s ? std::string("ok") : s.error().message();
                          }),
              "ok");
    // The outer bracket is level 1 at column 1, and the first object is level 2 at column 2. Each
    // `{"k":` is five bytes, so the 127th object, level 128, opens at column 2 + 126 * 5 = 632.
    const std::string too_deep = "[" + objs + "]";
    EXPECT_EQ(with_reader(too_deep, chunk,
                          [](JsonReader& r) {
                            auto s = r.skip_value();
                            return s ? std::string("ok") : s.error().message();
                          }),
              "recursion limit exceeded at line 1 column " + std::to_string(2 + 126 * 5));
  }
}

TEST(JsonReader, BoundEndsReadingAtItsPosition) {
  // A bound of 5 bytes from position 1 lets "[1,2" through and stops at ']'.
  for (std::size_t chunk : CHUNKINGS) {
    // peek() comes first to step over the blank, so that the bound counts from the opening
    // bracket. From there `[1,2]` takes five bytes: four run out before the closing bracket, five
    // are just enough.
    std::string got = with_reader(" [1,2] ", chunk, [](JsonReader& r) {
      (void)r.peek();
      r.arm_bound(4);
      auto s = r.skip_value();
      return s ? std::string("ok") : s.error().message();
    });
    // This message has no line and column, unlike the syntax errors above.
    EXPECT_EQ(got, "Cache record or header field exceeds size limit") << chunk;
    got = with_reader(" [1,2] ", chunk, [](JsonReader& r) {
      (void)r.peek();
      r.arm_bound(5);
      auto s = r.skip_value();
      // The blank after the value lies beyond the five bytes, so the bound must be lifted before
      // finish() reads on to the end.
      r.disarm_bound();
      if (s) s = r.finish();
      return s ? std::string("ok") : s.error().message();
    });
    EXPECT_EQ(got, "ok") << chunk;
  }
}

// ---------------------------------------------------------------------------
// Python's json as the reference of what is valid and what it decodes to.

std::string random_string(std::mt19937_64& rng) {
  // Each piece is complete in itself, with both halves of a surrogate pair in one, so any sequence
  // of them makes a valid string. The escaped zero makes decoded text with a zero byte in it,
  // which has to be handled by length and not as a C string.
  static const char* pieces[] = {"a",
                                 "Z",
                                 " ",
                                 "\\\"",
                                 "\\\\",
                                 "\\/",
                                 "\\n",
                                 "\\t",
                                 "\\u0041",
                                 "\\u00e9",
                                 "\\ud83d\\ude00",
                                 "\xc3\xa9",
                                 "\xe2\x82\xac",
                                 "\xf0\x9f\x98\x80",
                                 "\x7f",
                                 "/",
                                 "key",
                                 "\\u0000",
                                 "\\b"};
  std::string s = "\"";
  const int n = static_cast<int>(rng() % 6);
  for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
  return s + "\"";
}

std::string random_value(std::mt19937_64& rng, int depth) {
  // The numbers stand at the edges where the type changes: the last unsigned integer and the one
  // after it, the lowest signed one and the one below, negative zero, and the smallest double
  // above zero.
  static const char* numbers[] = {"0",
                                  "-0",
                                  "1",
                                  "-1",
                                  "1.5",
                                  "-2.25e3",
                                  "1E2",
                                  "0.1e-2",
                                  "18446744073709551615",
                                  "18446744073709551616",
                                  "-9223372036854775808",
                                  "-9223372036854775809",
                                  "123456789",
                                  "1e300",
                                  "4.9e-324",
                                  "0.000012",
                                  "12345678901234567890123"};
  // Picks 5 and 6 open containers and are left out once depth is above 4. They can open at depths
  // 0 to 4, so a value nests at most five levels and the recursion ends, far from the reader's own
  // limit.
  const int pick = static_cast<int>(rng() % (depth > 4 ? 5 : 7));
  switch (pick) {
    case 0:
      return numbers[rng() % std::size(numbers)];
    case 1:
      return random_string(rng);
    case 2:
      return rng() % 2 ? "true" : "false";
    case 3:
      return "null";
    case 4:
      return random_string(rng);
    case 5: {
      std::string s = "[";
      const int n = static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) s += (i ? "," : "") + random_value(rng, depth + 1);
      return s + "]";
    }
    default: {
      std::string s = "{";
      const int n = static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) {
        // The blanks and the line feed after the colon give the reader whitespace to skip around
        // each token. Keys are drawn at random and may repeat within one object, an empty one for
        // instance.
        s += (i ? ", " : " ") + random_string(rng) + " :\n" + random_value(rng, depth + 1);
      }
      return s + "}";
    }
  }
}

TEST(JsonReader, AgreesWithPythonOnValidityAndDecoding) {
  // The fixed seed lets a failing text come up again on the next run.
  std::mt19937_64 rng(7);
  std::vector<std::string> texts;
  for (int i = 0; i < 1500; ++i) texts.push_back(random_value(rng, 0));
  // Mutations of valid texts: a byte dropped, replaced or inserted.
  const std::string alphabet = "{}[],:\"\\ -.e0123456789tfnulx\x01\x80\xc3\xff\n";
  // A changed text is not always invalid: a digit may replace a digit, or a blank may land between
  // tokens. That is why the oracle, and not the way a text was made, decides what is expected.
  for (int i = 0; i < 3000; ++i) {
    std::string t = random_value(rng, 0);
    // The position is always that of an existing byte, so an insert goes in front of a byte and
    // never after the last. Dropping the one byte of `0` leaves an empty text, which is tested
    // too.
    const std::size_t at = t.empty() ? 0 : rng() % t.size();
    switch (rng() % 3) {
      case 0:
        if (!t.empty()) t.erase(at, 1);
        break;
      case 1:
        if (!t.empty()) t[at] = alphabet[rng() % alphabet.size()];
        break;
      default:
        t.insert(at, 1, alphabet[rng() % alphabet.size()]);
        break;
    }
    texts.push_back(t);
  }
  const auto ref = run_oracle("validate", texts);
  ASSERT_EQ(ref.size(), texts.size());
  std::size_t valid = 0, invalid = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (std::size_t chunk : {std::size_t{0}, std::size_t{3}}) {
      const std::string ours = canonical_of(texts[i], chunk);
      // For refused texts just the refusal is compared, since the messages are the reader's own;
      // the tables above check their wording.
      if (ref[i] == "err") {
        EXPECT_FALSE(ours.starts_with("ok ")) << texts[i] << " -> " << ours;
        ++invalid;
        continue;
      }
      // Python takes unpaired surrogate escapes and huge exponents; we refuse
      // both.
      if (ref[i] == "surrogate") {
        EXPECT_TRUE(ours.starts_with("lone surrogate")) << texts[i] << " -> " << ours;
        continue;
      }
      // A number beyond the range of a double, such as 1e300 grown to 1e3000 by an inserted 0, is
      // left out of both counts.
      if (ours.starts_with("number out of range")) continue;
      EXPECT_EQ(ours, ref[i]) << texts[i];
      ++valid;
    }
  }
  // The counts are per text and chunking, up to 9000 in all. The floors keep the test from passing
  // without having compared much, as it would if the oracle refused everything.
  EXPECT_GT(valid, 1000u);
  EXPECT_GT(invalid, 1000u);
}

}  // namespace
}  // namespace kld::engine
