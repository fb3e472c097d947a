/*
 * Checks the JSON record, digest, number list, enum and UUID readers by comparing their results
 * with exact expected text. For records, read_pair folds success and failure into one string, so a
 * single comparison covers the values, the error wording and the reported line and column. The
 * same helper can feed a text from memory or in small pieces, which lets one test demand identical
 * results from both routes. The remaining tests build their readers directly over short literals
 * or call the UUID parser on plain text.
 */
#include "engine/json/json_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/json/json_test_support.h"
#include "engine/json/json_writer.h"

namespace kld::engine {
namespace {

// A closed record of two members, for the rules every record shares.
struct Pair {
  std::uint32_t a = 0;
  // Starts true so that a member left out shows as "true" and can't be mistaken for one read as
  // false.
  bool b = true;  // default
  bool operator==(const Pair&) const = default;
};
// The order of entries is also the order of the array form: in [1,false] the first element goes to
// a and the second to b. One required and one defaulted entry give the "1 to 2 elements" of the
// length errors.
constexpr std::array<FieldSpec<Pair>, 2> PAIR_FIELDS = {{
    KLD_FIELD(Pair, a, Required, json_read_u32),
    KLD_FIELD(Pair, b, Default, json_read_bool),
}};

// Reads a Pair whole from memory (chunk 0) or through a stream `chunk` bytes
// at a time (1: no member name is ever whole in the bytes at hand).
std::string read_pair(const std::string& text, RecordKind kind, std::size_t chunk = 0) {
  return testing::with_reader(text, chunk, [&](JsonReader& r) -> std::string {
    Pair p;
    auto v = read_record(r, PAIR_FIELDS, p, kind, "struct Pair");
    // Checks the end of the text only after a good read, so an error from the record itself is the
    // one reported.
    if (v) v = r.finish();
    if (!v) return v.error().message();
    return "ok " + std::to_string(p.a) + (p.b ? " true" : " false");
  });
}

TEST(JsonRecords, ObjectAndArrayFormsClosedAndOpen) {
  EXPECT_EQ(read_pair(R"({"a":1})", RecordKind::Closed), "ok 1 true");
  EXPECT_EQ(read_pair(R"({"b":false,"a":1})", RecordKind::Closed), "ok 1 false");
  EXPECT_EQ(read_pair(R"([1])", RecordKind::Closed), "ok 1 true");
  EXPECT_EQ(read_pair(R"([1,false])", RecordKind::Closed), "ok 1 false");
  // A wrong length is reported at the closing bracket: column 2 here, column 10 for the three
  // elements below, where the message gives the full count.
  EXPECT_EQ(read_pair(R"([])", RecordKind::Closed),
            "invalid length 0, expected struct Pair with 1 to 2 elements at line 1 column 2");
  EXPECT_EQ(read_pair(R"([1,true,3])", RecordKind::Closed),
            "invalid length 3, expected struct Pair with 1 to 2 elements at line 1 column 10");
  // Name errors point at the colon after the name. Here the quoted x fills columns 8 to 10, so the
  // colon is column 11.
  EXPECT_EQ(read_pair(R"({"a":1,"x":{}})", RecordKind::Closed),
            "unknown field `x`, expected one of `a`, `b` at line 1 column 11");
  // An open record skips the unknown member with its whole nested value, yet the next cases show
  // it still refuses repeats and missing required members.
  EXPECT_EQ(read_pair(R"({"a":1,"x":{"y":[1,{}]}})", RecordKind::Open), "ok 1 true");
  EXPECT_EQ(read_pair(R"({"a":1,"a":1})", RecordKind::Open),
            "duplicate field `a` at line 1 column 11");
  EXPECT_EQ(read_pair(R"({"b":true})", RecordKind::Open), "missing field `a` at line 1 column 10");
  // A default covers an absent member only; an explicit null is a type error, placed at the last
  // letter of null.
  EXPECT_EQ(read_pair(R"({"b":null,"a":1})", RecordKind::Open),
            "invalid type: null, expected a boolean at line 1 column 9");
  // Names are case-sensitive: A is skipped as unknown, which leaves a missing.
  EXPECT_EQ(read_pair(R"({"A":1})", RecordKind::Open), "missing field `a` at line 1 column 7");
  EXPECT_EQ(read_pair(R"({"\u0061":7})", RecordKind::Closed), "ok 7 true");
  EXPECT_EQ(read_pair(R"("a")", RecordKind::Open),
            "invalid type: string `a`, expected struct Pair at line 1 column 3");
}

// Member names matched where they lie and names read whole give one result:
// spacing, escapes, a longer name, repeats and cut texts.
TEST(JsonRecords, NamesMatchedInPlaceOrReadWholeAgree) {
  struct Case {
    const char* text;
    RecordKind kind;
    const char* expect;  // null: only the agreement is checked
  };
  // The escaped zero is six plain characters in the raw literal, so it does not end the C string.
  // Decoded, that name is b plus a zero byte and must not match b, which therefore keeps its
  // default.
  const Case cases[] = {
      {R"({ "a" : 1 , "b" : false })", RecordKind::Closed, "ok 1 false"},
      {R"({"a":1,"\u0062":false})", RecordKind::Closed, "ok 1 false"},
      {R"({"a":1,"b\u0000":false})", RecordKind::Open, "ok 1 true"},
      {R"({"ab":1})", RecordKind::Closed,
       "unknown field `ab`, expected one of `a`, `b` at line 1 column 6"},
      {R"({"a:":1})", RecordKind::Closed,
       "unknown field `a:`, expected one of `a`, `b` at line 1 column 6"},
      {R"({"a":1,"b:":false})", RecordKind::Open, "ok 1 true"},
      {R"({"b":true,"a":1,"b":false})", RecordKind::Open,
       "duplicate field `b` at line 1 column 20"},
      {R"({"a":1,"b":false,"a":2})", RecordKind::Open, "duplicate field `a` at line 1 column 21"},
      {R"({"a":1,"b":false,})", RecordKind::Open, nullptr},
      {R"({"a":1,"b")", RecordKind::Open, nullptr},
      {R"({"a":1,"b":)", RecordKind::Open, nullptr},
      {R"({"a":1,"b"x)", RecordKind::Open, nullptr},
      {R"({"a":1;"b":true})", RecordKind::Open, nullptr},
      {R"({"a")", RecordKind::Open, nullptr},
  };
  for (const auto& c : cases) {
    // The in-memory result is the baseline that every chunked run below must equal, error position
    // included.
    const std::string whole = read_pair(c.text, c.kind);
    if (c.expect) {
      EXPECT_EQ(whole, c.expect) << c.text;
    }
    EXPECT_FALSE(whole.empty()) << c.text;
    // The sizes cut names at different places. For a text starting {"a":1,"b" a three-byte piece
    // ends before the closing quote of a, and a nine-byte piece before that of b.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{9}})
      EXPECT_EQ(read_pair(c.text, c.kind, chunk), whole) << c.text << " chunk " << chunk;
  }
}

TEST(JsonValues, DigestsSetsAndEnums) {
  auto hex = [](const std::string& text) {
    JsonReader r(text);
    auto d = read_sha256_hex(r);
    return d ? std::string("ok") : d.error().message();
  };
  EXPECT_EQ(hex("\"" + std::string(64, 'A') + "\""), "ok");
  // Both texts hold 64 digits and differ only in letter case, so they must give the same digest.
  const std::string upper_text = "\"" + std::string(62, 'A') + "0f\"";
  const std::string lower_text = "\"" + std::string(62, 'a') + "0F\"";
  JsonReader up(upper_text);
  JsonReader lo(lower_text);
  EXPECT_EQ(*read_sha256_hex(up), *read_sha256_hex(lo));
  // The error sits at the closing quote: 63 digits and two quotes give column 65. The two-byte
  // letter case below ends at column 66, so columns count bytes, not characters.
  EXPECT_EQ(hex("\"" + std::string(63, 'a') + "\""), "invalid SHA-256 hex at line 1 column 65");
  EXPECT_EQ(hex("\"" + std::string(65, 'a') + "\""), "invalid SHA-256 hex at line 1 column 67");
  EXPECT_EQ(hex("\"" + std::string(63, 'a') + "g\""), "invalid SHA-256 hex at line 1 column 66");
  // 62 digits and a two-byte letter make 64 bytes.
  EXPECT_EQ(hex("\"" + std::string(62, 'a') + "\xc3\xa9\""),
            "invalid SHA-256 hex at line 1 column 66");
  EXPECT_EQ(hex("null"), "invalid type: null, expected a string at line 1 column 4");
  std::array<std::uint8_t, 32> d{};
  // Marking only the first and last bytes checks the byte order and the kept leading zero of 01;
  // the 30 zero bytes between them give the 60 zeros.
  d[0] = 0xAB;
  d[31] = 0x01;
  EXPECT_EQ(*json_text([&](JsonOut& o) { write_sha256_hex(o, d); }),
            "\"ab" + std::string(60, '0') + "01\"");

  // The list is read as a set: sorted, with the repeated 3 kept once.
  JsonReader set("[3,1,3,2]");
  EXPECT_EQ(*json_read_u32_list(set), (std::vector<std::uint32_t>{1, 2, 3}));
  JsonReader bad_set("[1,-1]");
  EXPECT_EQ(json_read_u32_list(bad_set).error().message(),
            "invalid value: integer `-1`, expected u32 at line 1 column 5");

  // Gives the enum's number, or -1 when the text is refused.
  auto status = [](const std::string& text) {
    JsonReader r(text);
    auto s = read_disk_health_status(r);
    return s ? static_cast<int>(*s) : -1;
  };
  EXPECT_EQ(status("\"Healthy\""), 0);
  EXPECT_EQ(status("\"Warning\""), 1);
  // A name may also come as the single key of an object with a null value.
  EXPECT_EQ(status("{\"Unhealthy\":null}"), 2);
  EXPECT_EQ(status("\"healthy\""), -1);
}

TEST(JsonUuidText, FormsAndRefusals) {
  const std::string canonical = "0123abcd-4567-89ef-a0b1-c2d3e4f5a6b7";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {canonical, true},
      {"0123ABCD-4567-89EF-A0B1-C2D3E4F5A6B7", true},
      {"{" + canonical + "}", true},
      {"urn:uuid:" + canonical, true},
      {"URN:UUID:" + canonical, true},
      {"0123abcd456789efa0b1c2d3e4f5a6b7", true},
      {"0123abcd-4567-89ef-a0b1-c2d3e4f5a6b", false},    // short
      {"0123abcd-4567-89ef-a0b1-c2d3e4f5a6b77", false},  // long
      {"0123abc-d4567-89ef-a0b1-c2d3e4f5a6b7", false},   // hyphen moved
      {"0123abcd-4567-89ef-a0b1-c2d3e4f5a6bg", false},   // not a digit
      {"0123abcd_4567_89ef_a0b1_c2d3e4f5a6b7", false},   // not hyphens
      {"{0123abcd456789efa0b1c2d3e4f5a6b7}", false},     // braces need hyphens
      {"urn:uuid:0123abcd456789efa0b1c2d3e4f5a6b7", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const auto u = parse_uuid_text(c.text);
    EXPECT_EQ(u.has_value(), c.ok) << c.text;
    // A text accepted by mistake has already failed the check above; its value is compared only
    // when acceptance was expected.
    if (u && c.ok) {
      // Upper case, braces, the prefix and missing hyphens leave no trace: each accepted form
      // prints as the same lowercase hyphenated text.
      EXPECT_EQ(u->to_string(), canonical) << c.text;
    }
  }
}

}  // namespace
}  // namespace kld::engine
