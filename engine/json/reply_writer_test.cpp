/*
 * Checks replies byte for byte: member layout, floats, ill-formed text and failures. Tables of
 * members and expected objects run through expect_goldens, which compares our text with the table
 * and then has Python read and dump it again. Bulk tests generate doubles and texts from fixed
 * seeds and take the expected answers from the oracle. Where replies and the cache writer differ,
 * the same call is made through encode_reply and json_text and both results are checked.
 */
#include "engine/json/reply_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/utf16.h"
#include "engine/json/json_test_support.h"
#include "engine/json/json_value.h"

namespace kld::engine {
namespace {

using testing::python_canonical;
using testing::run_oracle;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// One object written member by member into a reply.
std::string object_text(const std::function<void(ObjectWriter&)>& members) {
  // The lambdas in members may ignore their statuses: end() closes the object and returns the
  // first error, which encode_reply passes on.
  auto t = encode_reply([&](JsonOut& o) {
    ObjectWriter w(o);
    members(w);
    return w.end();
  });
  return t ? *t : "error: " + t.error().message();
}

// The members function fills an object that object_text has already opened, while text is the
// whole object with both braces. The label in what is printed on a mismatch.
struct Golden {
  const char* what;
  std::function<void(ObjectWriter&)> members;
  std::string text;
};

// Every golden is also Python's strict reading of our bytes, dumped again in
// the same compact form: the two must be the very same bytes.
void expect_goldens(const std::vector<Golden>& goldens) {
  std::vector<std::string> texts;
  for (const Golden& g : goldens) {
    texts.push_back(object_text(g.members));
    EXPECT_EQ(texts.back(), g.text) << g.what;
  }
  // Python gets all texts in one call and answers by index, so the sizes must agree before
  // python[i] is read.
  const auto python = python_canonical(texts);
  ASSERT_EQ(python.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(python[i], "ok " + texts[i]) << goldens[i].what;
  }
}

TEST(ReplyWriter, TextsIntegersAndAbsentValues) {
  // The lambdas below hold these lists by reference and run inside expect_goldens, while the lists
  // are still alive.
  const std::vector<std::string> texts = {"a", "b"};
  const std::vector<std::string> none;
  const std::vector<std::uint32_t> numbers = {0, 4294967295u};
  expect_goldens({
      {"controls lower-case, slash DEL and accents unchanged",
       [](ObjectWriter& w) { write_string_field(w, "t", "\x01\x1f\t\n\r\b\f\"\\/\x7f\xc3\xa9"); },
       "{\"t\":\"\\u0001\\u001f\\t\\n\\r\\b\\f\\\"\\\\/\x7f\xc3\xa9\"}"},
      {"empty text (also one that points nowhere), list and count map",
       [&](ObjectWriter& w) {
         write_string_field(w, "s", "");
         // A default string_view has a null pointer and length 0. It must come out as an empty
         // text, not as null, which is kept for absent optionals.
         write_string_field(w, "n", std::string_view());
         write_string_list_field(w, "l", none);
         write_count_map_field(w, "m", {});
       },
       "{\"s\":\"\",\"n\":\"\",\"l\":[],\"m\":{}}"},
      {"largest and smallest 64-bit value, as number and as text",
       [](ObjectWriter& w) {
         // 2^64 - 1 is more than a double can hold exactly, so both forms must carry all 20
         // digits.
         write_u64_field(w, "n", U64_MAX);
         write_u64_text_field(w, "t", U64_MAX);
         write_u64_field(w, "z", 0);
         write_u64_text_field(w, "zt", 0);
       },
       "{\"n\":18446744073709551615,\"t\":\"18446744073709551615\",\"z\":0,\"zt\":\"0\"}"},
      {"narrow integers and their optional forms",
       [](ObjectWriter& w) {
         // Each value is the top of its type's range. An 8-bit integer is a character type in C++,
         // so 255 also shows that it is written as digits.
         write_u8_field(w, "a", 255);
         write_u16_field(w, "b", 65535);
         write_u32_field(w, "c", 4294967295u);
         write_optional_u8_field(w, "d", std::nullopt);
         write_optional_u16_field(w, "e", std::uint16_t{7});
         write_optional_u32_field(w, "f", std::nullopt);
       },
       "{\"a\":255,\"b\":65535,\"c\":4294967295,\"d\":null,\"e\":7,\"f\":null}"},
      {"optional text and boolean absent are null",
       [](ObjectWriter& w) {
         write_optional_string_field(w, "s", std::nullopt);
         write_optional_bool_field(w, "b", std::nullopt);
         // An engaged optional that holds false must not turn into null, which is what testing the
         // value in place of its presence would give.
         write_optional_bool_field(w, "c", false);
         write_optional_str_field(w, "d", "x");
       },
       "{\"s\":null,\"b\":null,\"c\":false,\"d\":\"x\"}"},
      {"a member left out keeps one comma between its neighbours",
       [](ObjectWriter& w) {
         const std::optional<std::string> absent;
         write_bool_field(w, "a", true);
         // Leaving a member out means not calling its writer at all, as the call would write null.
         // The comma flag changes only in member(), so b still gets exactly one comma.
         if (absent) write_optional_string_field(w, "gone", absent);
         write_bool_field(w, "b", false);
       },
       "{\"a\":true,\"b\":false}"},
      {"nested objects start their own comma rule",
       [](ObjectWriter& w) {
         write_u64_field(w, "a", 1);
         // The constructor writes the opening brace right behind the outer key. The outer flag was
         // cleared by that member() call, so b gets its comma later.
         ObjectWriter inner(w.member("in"));
         write_u64_field(inner, "x", 2);
         write_u64_field(inner, "y", 3);
         // The inner object must be closed before the next outer member, or b would land inside
         // it.
         inner.end();
         write_u64_field(w, "b", 4);
       },
       "{\"a\":1,\"in\":{\"x\":2,\"y\":3},\"b\":4}"},
      {"lists, pairs and ranges",
       [&](ObjectWriter& w) {
         write_string_list_field(w, "l", texts);
         write_optional_string_list_field(w, "o", std::nullopt);
         // An empty list that is present is written as brackets, while the absent one above is
         // null.
         write_optional_string_list_field(w, "e", std::vector<std::string>{});
         write_u32_list_field(w, "u", numbers);
         write_text_pair_field(w, "p", {"x", "y"});
         write_extent_pair_field(w, "x", {JsonExtent{1, 2}, JsonExtent{U64_MAX, 0}});
         write_range_field(w, "r", JsonExtent{5, 6});
       },
       "{\"l\":[\"a\",\"b\"],\"o\":null,\"e\":[],\"u\":[0,4294967295],\"p\":[\"x\",\"y\"],"
       "\"x\":[{\"offset\":1,\"length\":2},{\"offset\":18446744073709551615,\"length\":0}],"
       "\"r\":{\"offset\":5,\"length\":6}}"},
      {"a count map comes out in byte order of its keys",
       [](ObjectWriter& w) {
         // The entries come unsorted on purpose. By byte value B is 0x42, C is 0x43 and a is 0x61,
         // so C moves ahead of a.
         const std::vector<std::pair<std::string, std::uint64_t>> counts = {
             {"B", 1}, {"a", 2}, {"C", U64_MAX}};
         write_count_map_field(w, "counts", counts);
       },
       "{\"counts\":{\"B\":1,\"C\":18446744073709551615,\"a\":2}}"},
      {"a JSON value keeps its objects in key order",
       [](ObjectWriter& w) {
         JsonValue::Object inner;
         inner["z"] = JsonValue(std::uint64_t{1});
         inner["A"] = JsonValue(nullptr);
         // This key starts with 0xc3 and so sorts after the ASCII keys; its value must keep the
         // sign of negative zero.
         inner["\xc3\xa9"] = JsonValue(-0.0);
         // The NaN sits inside an array inside an object and must still come out as null.
         inner["m"] =
             JsonValue(JsonValue::Array{JsonValue(true), JsonValue("t\n"),
                                        JsonValue(std::int64_t{-3}), JsonValue(std::nan(""))});
         write_json_value_field(w, "progress", JsonValue(std::move(inner)));
         write_json_value_field(w, "n", JsonValue(nullptr));
       },
       "{\"progress\":{\"A\":null,\"m\":[true,\"t\\n\",-3,null],\"z\":1,\"\xc3\xa9\":-0.0},"
       "\"n\":null}"},
  });
}

TEST(ReplyWriter, DoublesInTheReplyLayout) {
  // 0.00001 is the last power of ten written out, as 1e-6 takes an exponent; at the top 1e15 is
  // written out and 1e16 is not. 0.00012 and 120.0 fill in zeros on either side of the same
  // digits.
  const std::pair<double, const char*> cases[] = {
      {0.5, "0.5"},
      {5.0, "5.0"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e-7, "1.5e-7"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.00012, "0.00012"},
      {120.0, "120.0"},
      {12.34, "12.34"},
      {2.5e300, "2.5e+300"},
      {std::nan(""), "null"},
      {HUGE_VAL, "null"},
      {-HUGE_VAL, "null"},
  };
  std::vector<Golden> goldens;
  for (const auto& [v, text] : cases) {
    // The value is captured by copy because the lambda runs after the loop has ended. The label
    // may stay a plain pointer, as it points to a string literal.
    goldens.push_back({text, [v](ObjectWriter& w) { write_f64_field(w, "v", v); },
                       std::string("{\"v\":") + text + "}"});
  }
  goldens.push_back({"absent optional",
                     [](ObjectWriter& w) { write_optional_f64_field(w, "v", std::nullopt); },
                     "{\"v\":null}"});
  // A present infinity and an absent value give the same null, so a reader cannot tell them apart.
  goldens.push_back({"optional infinity",
                     [](ObjectWriter& w) { write_optional_f64_field(w, "v", -HUGE_VAL); },
                     "{\"v\":null}"});
  expect_goldens(goldens);
}

// Random bit patterns and random decimals: Python reads each of our texts
// back to the very same bits, and lays out repr's digits exactly as we do.
TEST(ReplyWriter, RandomDoublesReadBackWithReprDigits) {
  std::mt19937_64 rng(20261228);
  std::uniform_int_distribution<int> exponent(-30, 30);
  std::vector<double> values;
  // A value that is not finite leaves the size unchanged, so the same kind is drawn again. That
  // gives exactly 50,000 bit patterns and 50,000 decimals.
  while (values.size() < 100'000) {
    double v = 0;
    if (values.size() % 2 == 0) {
      v = std::bit_cast<double>(rng());
    } else {
      v = static_cast<double>(rng() % 10'000'000) * std::pow(10.0, exponent(rng));
    }
    if (std::isfinite(v)) values.push_back(v);
  }
  std::vector<std::string> texts;
  texts.reserve(values.size());
  for (double v : values) {
    const std::string t = object_text([v](ObjectWriter& w) { write_f64_field(w, "v", v); });
    ASSERT_TRUE(t.starts_with("{\"v\":") && t.ends_with("}")) << t;
    // Five characters come before the value and one after it: the object for 0.5 has 9 characters,
    // and 9 - 6 leaves the 3 of the number. The check above makes sure the text has this shape.
    texts.push_back(t.substr(5, t.size() - 6));
  }
  const auto back = run_oracle("readback", texts);
  ASSERT_EQ(back.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Sixteen hex digits and the terminating zero. Padding keeps the width fixed, so 0.5 reads
    // 3fe0000000000000.
    char bits[17];
    std::snprintf(bits, sizeof bits, "%016llx",
                  static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(values[i])));
    // The bits prove that the value survived, the text behind them that the digits are repr's.
    // Stopping at the first mismatch avoids up to 100,000 failure messages.
    ASSERT_EQ(back[i], std::string(bits) + " " + texts[i]) << values[i];
  }
}

// Texts from disks may hold any bytes. The reply writes each maximal
// ill-formed sequence as U+FFFD exactly as Python's replacing decoder does,
// in place and piecewise alike, and keeps valid texts byte for byte; the
// cache writer still refuses them.
TEST(ReplyWriter, IllFormedUtf8BecomesReplacementCharacters) {
  // The pieces from 0xff on are ill-formed, and they need different numbers of replacements.
  // Before a letter, the cut sequence e2 82 is one maximal part and gives one U+FFFD, while ed a0
  // 80 gives three, because a0 cannot follow ed.
  const std::vector<std::string> pieces = {"a",
                                           "/",
                                           "\x7f",
                                           "\"",
                                           "\\",
                                           "\n",
                                           "\x01",
                                           "\x1f",
                                           "\xc3\xa9",
                                           "\xe2\x82\xac",
                                           "\xf0\x9f\x98\x80",
                                           "\xff",
                                           "\xc3",
                                           "\x80",
                                           "\xed\xa0\x80",
                                           "\xf4\x90\x80\x80",
                                           "\xe0\x80\xaf",
                                           "\xe2\x82",
                                           "\xf0\x9f\x98",
                                           "\xc0\xaf",
                                           "\xfe"};
  // The first text must stay first: its reply is checked by hand at the end as replies[0].
  std::vector<std::string> texts = {"\xff\xc3", "\xff\xc3 name.jpg", "plain",
                                    "\xe6\x97\xa5\xe6\x9c\xac"};
  std::mt19937 rng(11);
  for (int i = 0; i < 800; ++i) {
    std::string t;
    const int n = static_cast<int>(rng() % 30);
    for (int k = 0; k < n; ++k) {
      t += rng() % 3 ? std::string(1, static_cast<char>('a' + rng() % 26))
                     : pieces[rng() % pieces.size()];
    }
    texts.push_back(std::move(t));
  }
  const auto expected = run_oracle("lossy", texts);
  ASSERT_EQ(expected.size(), texts.size());
  // After 4,090 bytes the escaped bound no longer fits the 4,096-byte buffer.
  const std::string prefix(4'090, 'x');
  std::vector<std::string> replies;
  std::size_t replaced = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    auto direct = encode_reply([&](JsonOut& o) { o.string(t); });
    auto piecewise = encode_reply([&](JsonOut& o) { o.raw(prefix).string(t); });
    // Reply mode replaces bad bytes and does not refuse the text, so both writes must succeed. The
    // check also guards the dereferences below.
    ASSERT_TRUE(direct && piecewise);
    ASSERT_TRUE(piecewise->starts_with(prefix));
    EXPECT_EQ(*direct, expected[i]) << kld::base::utf8_lossy(t);
    // The direct form was just compared with Python's, so matching it is enough for the piecewise
    // form.
    EXPECT_EQ(piecewise->substr(prefix.size()), *direct);
    // The same string() call without reply mode: valid text must give the same bytes, ill-formed
    // text an error.
    auto cache = json_text([&](JsonOut& o) { o.string(t); });
    if (kld::base::is_valid_utf8(t)) {
      ASSERT_TRUE(cache);
      EXPECT_EQ(*cache, *direct);
    } else {
      ++replaced;
      ASSERT_FALSE(cache);
      EXPECT_EQ(cache.error().message(), "text contains invalid UTF-8 characters");
      // A path follows the same two rules. The cache refuses it with a message of its own, and a
      // reply writes it just as string() would.
      auto path = json_text([&](JsonOut& o) { o.path(t); });
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().message(), "path contains invalid UTF-8 characters");
      EXPECT_EQ(*encode_reply([&](JsonOut& o) { o.path(t); }), *direct);
    }
    replies.push_back(*direct);
  }
  // Makes sure the random texts reached the ill-formed branch often enough for the test to mean
  // something.
  EXPECT_GT(replaced, 200u);
  // 0xff cannot start a sequence and 0xc3 lacks its second byte, so each becomes a U+FFFD of its
  // own, which is ef bf bd in UTF-8.
  EXPECT_EQ(replies[0], "\"\xef\xbf\xbd\xef\xbf\xbd\"");
  const auto python = python_canonical(replies);
  ASSERT_EQ(python.size(), replies.size());
  for (std::size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(python[i], "ok " + replies[i]);
}

// A required float that the cache stores as 0.0 is null in a reply.
TEST(ReplyWriter, RequiredFloatIsNullInAReplyAndZeroInTheCache) {
  for (const double v : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    // The call is the same on both lines; the mode of the JsonOut decides. encode_reply sets the
    // reply mode, json_text does not.
    EXPECT_EQ(*encode_reply([&](JsonOut& o) { o.f64_required(v); }), "null");
    EXPECT_EQ(*json_text([&](JsonOut& o) { o.f64_required(v); }), "0.0");
  }
  EXPECT_EQ(*encode_reply([](JsonOut& o) { o.f64_required(2.5); }), "2.5");
}

// A nested writer's failure stops the encoder: no text leaves, and the
// error is the nested writer's own.
TEST(ReplyWriter, NestedFailureDropsTheReply) {
  auto t = encode_reply([](JsonOut& o) {
    ObjectWriter w(o);
    write_u64_field(w, "a", 1);
    // The record is a plain 0 that the writer ignores. The lambda returns void, so write_with
    // takes the status from the JsonOut, where fail() has left the error.
    auto r = write_record_field(w, "bad", 0, [](JsonOut& out, const int&) {
      out.fail(CacheStreamError::with_message("refused"));
    });
    EXPECT_FALSE(r);
    // This write has no effect after the failure and its status is ignored on purpose: end() must
    // still report the first error.
    write_u64_field(w, "b", 2);
    return w.end();
  });
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "refused");
  // The kind is Stream because reply_status wraps the JsonOut's error with JsonError::stream, and
  // the message passes through unchanged.
  EXPECT_EQ(t.error().kind(), JsonError::Kind::Stream);
}

}  // namespace
}  // namespace kld::engine
