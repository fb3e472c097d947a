/*
 * Checks the bytes the JSON writer produces for strings, integers and floats, and the errors it
 * gives for ill-formed text. Most tests run a small lambda on a JsonOut through written(), which
 * folds success and failure into one string, so a single comparison covers both. Tables pin exact
 * layouts, while random values from fixed seeds are compared with what Python gives for the same
 * input. The budget test builds its own output, limited writer and JsonOut, since it must choose
 * the limit and look at what is left after a failure.
 */
#include "engine/json/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/utf16.h"
#include "engine/json/json_io.h"
#include "engine/json/json_number.h"
#include "engine/json/json_reader.h"
#include "engine/json/json_test_support.h"
#include "engine/json/json_values.h"

namespace kld::engine {
namespace {

using testing::python_canonical;
using testing::run_oracle;

// A failed write yields the word error and the message, so a test that expected JSON shows the
// reason in its mismatch. The partial text of a failed write cannot be seen through this helper.
std::string written(const std::function<void(JsonOut&)>& fn) {
  auto t = json_text(fn);
  return t ? *t : "error: " + t.error().message();
}

TEST(JsonWriter, EscapesOnlyWhatMustBeEscaped) {
  // Slash, DEL (0x7f) and the two bytes of é pass unchanged. 0x01 and 0x1f have no short escape,
  // so they take the four-digit form with lower-case hex.
  EXPECT_EQ(written([](JsonOut& o) { o.string("q\"b\\t\tc\x01/\x7f\xc3\xa9\n\r\b\f\x1f"); }),
            "\"q\\\"b\\\\t\\tc\\u0001/\x7f\xc3\xa9\\n\\r\\b\\f\\u001f\"");
  // A text that is not UTF-8 could not be read back: the write fails.
  EXPECT_EQ(written([](JsonOut& o) { o.string("a\xff"); }),
            "error: text contains invalid UTF-8 characters");
  // These three bytes have the shape of a three-byte sequence but decode to the surrogate U+D800,
  // which UTF-8 forbids, so checking lead and continuation bytes alone would let them through.
  EXPECT_EQ(written([](JsonOut& o) { o.path("/a/\xed\xa0\x80"); }),
            "error: path contains invalid UTF-8 characters");
  // The unsigned value is 2^64 - 1; passing through a signed type would print it as -1.
  EXPECT_EQ(written([](JsonOut& o) { o.i64(-5).raw(",").u64(18446744073709551615ULL); }),
            "-5,18446744073709551615");
}

TEST(JsonWriter, NonFiniteFloats) {
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  EXPECT_EQ(written([&](JsonOut& o) { o.f64_or_null(nan).raw(",").f64_or_null(-inf); }),
            "null,null");
  // A required float must stay readable: it is stored as 0.0.
  EXPECT_EQ(written([&](JsonOut& o) { o.f64_required(nan).raw(",").f64_required(inf); }),
            "0.0,0.0");
  // A finite value keeps its digits: the zero replaces non-finite values only.
  EXPECT_EQ(written([&](JsonOut& o) { o.f64_required(2.5); }), "2.5");
}

TEST(JsonWriter, FloatForms) {
  // The rows sit on both sides of each layout switch: 1e-5 is written out but 1.5e-7 takes an
  // exponent, and 9999999999999998.0 is written out but 1e16 is not. Whole numbers keep a .0, and
  // positive exponents carry a plus sign. 5e-324 is the smallest subnormal double and the value
  // near 1.8e308 the largest finite one.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {3.0, "3.0"},
      {0.5, "0.5"},
      {1.0, "1.0"},
      {250.0, "250.0"},
      {0.1, "0.1"},
      {1e-5, "0.00001"},
      {1.5e-7, "1.5e-7"},
      {1e16, "1e+16"},
      {2.5e21, "2.5e+21"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1e-7, "-1e-7"},
      {100000000.0, "100000000.0"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(json_f64_text(v), text) << v;
}

// Python's repr gives the shortest digits; where its layout is the same as
// ours (magnitudes of 1e-4 and up) the texts must be equal, below that the
// decimal values must be.
TEST(JsonWriter, FloatsAgreeWithPythonRepr) {
  // 1e-4 and 9.999e-5 lie on either side of the limit that picks the comparison below.
  // 9007199254740993 is 2^53 + 1, which no double holds, so it rounds to 9007199254740992.
  // 2.2250738585072014e-308 is the smallest normal double and 1e-323 a subnormal.
  std::vector<double> values = {0.1,
                                0.2,
                                0.3,
                                1.0 / 3,
                                2.0 / 3,
                                1e-4,
                                9.999e-5,
                                1e15,
                                1e16,
                                1e17,
                                4.35e-6,
                                123e-20,
                                6.02214076e23,
                                0.5,
                                1e22,
                                1e23,
                                9007199254740993.0,
                                2.2250738585072014e-308,
                                1e-323};
  std::mt19937_64 rng(42);
  for (int i = 0; i < 4000; ++i) {
    // Taking random bits as a double spreads the values over the whole exponent range. Patterns
    // with all exponent bits set are infinities or NaN, about 1 in 2048, and are dropped.
    const double v = std::bit_cast<double>(rng());
    if (std::isfinite(v)) values.push_back(v);
  }
  std::uniform_int_distribution<int> exp(-12, 20);
  for (int i = 0; i < 4000; ++i) {
    // Integers below a million times a power of ten give everyday sizes, such as 123456 scaled by
    // 10^-3. Zero can come up here too.
    values.push_back(static_cast<double>(rng() % 1000000) * std::pow(10.0, exp(rng)));
  }
  std::vector<std::string> lines;
  for (double v : values) {
    std::string bytes(8, '\0');
    const auto bits = std::bit_cast<std::uint64_t>(v);
    // The oracle receives the double's eight bytes, highest first: the shift is 56 for b = 0 and 0
    // for b = 7. Sending bits keeps our own decimal conversion out of the reference.
    for (int b = 0; b < 8; ++b) bytes[b] = static_cast<char>(bits >> (56 - 8 * b));
    lines.push_back(bytes);
  }
  const auto reprs = run_oracle("floats", lines);
  // Results are matched by index, so a short answer must end the test before reprs[i] is read.
  ASSERT_EQ(reprs.size(), values.size());
  std::size_t compared_exactly = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    const std::string ours = json_f64_text(v);
    // Our text reads back to the very same value.
    JsonReader r(ours);
    auto back = json_read_f64(r);
    ASSERT_TRUE(back) << ours;
    // Comparing bits tells -0.0 from 0.0, which a comparison of the doubles would call equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(v)) << ours;
    // Zero is named separately because its magnitude fails the first condition although both
    // layouts agree on it.
    if (std::fabs(v) >= 1e-4 || v == 0.0) {
      EXPECT_EQ(ours, reprs[i]);
      ++compared_exactly;
    } else {
      // Same digits, other layout: both texts denote the same decimal.
      auto digits = [](const std::string& t) {
        // Reduces a text to its sign, its digits without outer zeros and a power of ten. For
        // 0.00001 the joined digits are 000001 with e = -5, which gives 1e-5; 1e-05 gives the
        // same.
        std::string m;
        long long e = 0;
        std::size_t p = t.find_first_of("eE");
        std::string mant = t.substr(0, p);
        if (p != std::string::npos) e = std::stoll(t.substr(p + 1));
        std::size_t dot = mant.find('.');
        std::string ip = mant.substr(0, dot),
                    fp = dot == std::string::npos ? "" : mant.substr(dot + 1);
        if (!ip.empty() && ip[0] == '-') {
          m = "-";
          ip = ip.substr(1);
        }
        std::string all = ip + fp;
        // Joining the fraction to the integer part shifts the point right, so the exponent drops
        // by the fraction's length: 4.35e-6 becomes 435 with e = -8.
        e -= static_cast<long long>(fp.size());
        // A nonzero digit must exist, or substr would throw; zero values took the other branch.
        const std::size_t nz = all.find_first_not_of('0');
        all = all.substr(nz);
        // Each dropped zero raises the exponent, so 10 with e = -8 equals 1 with e = -7.
        while (all.size() > 1 && all.back() == '0') {
          all.pop_back();
          ++e;
        }
        return m + all + "e" + std::to_string(e);
      };
      EXPECT_EQ(digits(ours), digits(reprs[i])) << ours << " vs " << reprs[i];
    }
  }
  EXPECT_GT(compared_exactly, 3000u);
}

// A string is written in place when the buffer has room for its longest
// escaped form, else piece by piece: a prefix that leaves a few bytes of the
// 4,096-byte buffer forces the second way. Both must give the bytes Python's
// json gives, and fail alike on a text that is not UTF-8.
TEST(JsonWriter, StringsInPlaceAndPiecewiseAgreeWithPython) {
  // The last five pieces are ill-formed: a lone continuation byte, a cut two-byte sequence, a
  // surrogate, a code point above U+10FFFF and an overlong slash. Neighbours can combine, as 0xc3
  // followed by 0x80 is a valid À, so validity is judged on the finished text.
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           "/",
                                           " ",
                                           "~",
                                           "\x7f",
                                           "\"",
                                           "\\",
                                           "\n",
                                           "\r",
                                           "\t",
                                           "\b",
                                           "\f",
                                           "\x01",
                                           "\x1f",
                                           "\x00",
                                           "\xc3\xa9",
                                           "\xe2\x82\xac",
                                           "\xf0\x9f\x98\x80",
                                           "\x80",
                                           "\xc3",
                                           "\xed\xa0\x80",
                                           "\xf4\x90\x80\x80",
                                           "\xe0\x80\xaf"};
  std::mt19937 rng(7);
  std::vector<std::string> texts = {"", "plain ascii run of more than eight bytes"};
  for (int i = 0; i < 600; ++i) {
    std::string t;
    const int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) {
      // Mostly plain bytes, so special ones fall at every offset of a word.
      if (rng() % 3 != 0) {
        t.push_back(static_cast<char>('a' + rng() % 26));
      } else {
        t += pieces[rng() % pieces.size()];
      }
    }
    texts.push_back(std::move(t));
  }
  const std::string prefix(4'090, 'x');
  std::vector<std::string> valid;
  for (const std::string& t : texts) {
    const std::string direct = written([&](JsonOut& o) { o.string(t); });
    std::string piecewise = written([&](JsonOut& o) { o.raw(prefix).string(t); });
    // An error text carries no prefix, so the erase is conditional and two errors compare as they
    // are.
    if (piecewise.starts_with(prefix)) piecewise.erase(0, prefix.size());
    EXPECT_EQ(direct, piecewise) << kld::base::to_hex(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
    // Only valid texts go to Python. For the others both ways were just compared, so checking the
    // direct result is enough.
    if (kld::base::is_valid_utf8(t)) {
      valid.push_back(direct);
    } else {
      EXPECT_EQ(direct, "error: text contains invalid UTF-8 characters");
    }
  }
  ASSERT_GT(valid.size(), 100u);
  const auto python = python_canonical(valid);
  ASSERT_EQ(python.size(), valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) EXPECT_EQ(python[i], "ok " + valid[i]);
}

// A text that is not UTF-8 leaves no byte behind, in place or piecewise, and
// the writer stays usable; a UTF-8 one is the string's own form.
TEST(JsonWriter, StringIfUtf8WritesAllOrNothing) {
  // With 0xff behind 600 letters, writing while checking would already have let good bytes out;
  // with 0xff in front the refusal comes at once.
  const std::string long_plain(600, 'n');
  const std::vector<std::string> texts = {"",
                                          "plain",
                                          "quote \" and \\",
                                          "caf\xc3\xa9",
                                          "\xf0\x9f\x98\x80 end",
                                          "lone \x80",
                                          "cut \xc3",
                                          "surrogate \xed\xa0\x80",
                                          "overlong \xe0\x80\xaf",
                                          "past \xf4\x90\x80\x80",
                                          long_plain,
                                          long_plain + "\x01\"",
                                          long_plain + "\xff",
                                          "\xff" + long_plain};
  // After 4,090 bytes no string's escaped bound fits the buffer: piecewise.
  const std::string prefix(4'090, 'x');
  for (const std::string& t : texts) {
    for (const bool piecewise : {false, true}) {
      bool taken = false;
      std::string got = written([&](JsonOut& o) {
        if (piecewise) o.raw(prefix);
        taken = o.string_if_utf8(t);
        // The bar proves the writer still accepts bytes after a refusal, and a refused text must
        // leave nothing before it.
        o.raw("|");
      });
      if (piecewise) {
        // A refusal is no error, so the prefix must be there even then.
        ASSERT_TRUE(got.starts_with(prefix)) << t;
        got.erase(0, prefix.size());
      }
      EXPECT_EQ(taken, kld::base::is_valid_utf8(t)) << t;
      const std::string expected = taken ? written([&](JsonOut& o) { o.string(t); }) + "|" : "|";
      EXPECT_EQ(got, expected) << t << (piecewise ? " (piecewise)" : " (in place)");
    }
  }
}

// The in-place writes never take a byte past a value's budget, and a budget
// that holds the text exactly still takes it.
TEST(JsonWriter, InPlaceWritesKeepTheBudget) {
  struct Case {
    std::function<void(JsonOut&)> write;
    std::string text;
  };
  // 0x0a separates the two forms: hex keeps the leading zero, the number array writes 10.
  const std::uint8_t digest[3] = {0x0a, 0xff, 0x10};
  const Case cases[] = {
      {[](JsonOut& o) { o.string("ab\"c"); }, "\"ab\\\"c\""},
      {[](JsonOut& o) { o.u64(18446744073709551615ULL); }, "18446744073709551615"},
      {[](JsonOut& o) { o.i64(-9223372036854775807LL - 1); }, "-9223372036854775808"},
      {[](JsonOut& o) { o.u64(7); }, "7"},
      {[&](JsonOut& o) { o.hex_string(digest, 3); }, "\"0aff10\""},
      {[&](JsonOut& o) { o.byte_array(digest, 3); }, "[10,255,16]"},
  };
  for (const Case& c : cases) {
    // The second budget is one byte short; for the text 7 that is a budget of 0.
    for (const std::size_t budget : {c.text.size(), c.text.size() - 1}) {
      // Each budget gets fresh objects, because a failure sticks to its JsonOut.
      StringOutput out;
      CacheValueWriter w(out, budget);
      JsonOut o(w);
      c.write(o);
      if (budget == c.text.size()) {
        EXPECT_TRUE(o.ok()) << c.text;
        EXPECT_EQ(out.text(), c.text);
      } else {
        EXPECT_FALSE(o.ok()) << c.text;
        // A refused value may leave part of its text behind, so just the length is checked.
        EXPECT_LE(out.text().size(), budget) << c.text;
      }
    }
  }
}

}  // namespace
}  // namespace kld::engine
