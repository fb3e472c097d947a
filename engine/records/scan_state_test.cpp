/*
 * Pins the JSON form of the scan state and of the checkpoint and target records inside it, down to
 * exact bytes and error texts. Most tests start from DEFAULT_TEXT or busy_state, change one member
 * and read the result back, so a failure points at that member. Further tests cover the header
 * budget, the rules for resuming from a checkpoint and the parsing of decimal counters. A change
 * to a member's name, place or default has to be repeated in the literals here.
 */
#include "engine/records/scan_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/json/json_test_support.h"

namespace kld::engine {
namespace {

using testing::error_of;
using testing::read_all;
using testing::text_of;

// The 32 members a default state writes, in their written order. The four that are left out by
// default are recovery_progress, source_verifying, usn_journal and usn_reconnectable.
const std::string DEFAULT_TEXT =
    "{\"session\":0,\"state\":\"idle\",\"phase\":\"idle\",\"scanned\":\"0\",\"total\":\"0\","
    "\"found\":0,\"available\":0,\"candidate_revision\":0,\"speed\":0.0,\"read_rate\":0.0,"
    "\"elapsed\":0,\"bytes_read\":\"0\",\"read_requests\":0,\"records\":0,\"message\":\"\","
    "\"unreadable\":\"0\",\"progress\":null,\"errors\":0,\"recovering\":false,\"cached\":false,"
    "\"source_blocked\":false,\"cache_status\":\"\",\"cache_state\":\"not_saved\","
    "\"cache_identity\":\"unknown\",\"cache_busy\":false,\"source\":null,\"mode\":\"quick\","
    "\"formats\":[],\"performance_profile\":\"balanced\",\"checkpoint\":null,\"operation\":\"\","
    "\"target_report\":null}";

// Works on a copy and removes the first match only. The member must be given with one neighbouring
// comma, such as "\"session\":0,", or the remaining text is no longer valid JSON and the test
// would meet a syntax error instead of a missing field.
std::string without(std::string text, const std::string& member) {
  const auto at = text.find(member);
  EXPECT_NE(at, std::string::npos) << member;
  text.erase(at, member.size());
  return text;
}

// Stands at window 3 of 10 in the plan used by ResumeAcceptance: the three windows before it hold
// 3 * 256 = 768 bytes, and all ten hold 768 + 3 * 64 = 960.
DeepCheckpoint checkpoint_768() {
  return DeepCheckpoint{std::string(64, 'c'), 3, 10, 0, 0, "768", "960"};
}

// Every member set, every left-out member present.
ScanState busy_state() {
  ScanState s;
  s.session = 7;
  s.state = "scanning";
  s.phase = "search";
  // The largest 64-bit value, which a double cannot hold exactly. It survives the round trip
  // because it is text.
  s.scanned = "18446744073709551615";
  s.total = "18446744073709551615";
  s.found = 12;
  s.available = 12;
  s.candidate_revision = 3;
  s.speed = 1.5e9;
  s.read_rate = 0.25;
  s.elapsed = 99;
  s.bytes_read = "123";
  s.read_requests = 4;
  s.records = 5;
  // The ellipsis is one character but three bytes in UTF-8. The writer is expected to put those
  // bytes out as they are, not as an escape.
  s.message = "Saving scan cache\u2026";
  s.unreadable = "512";
  s.progress = 0.5;
  s.errors = 1;
  s.recovering = true;
  s.recovery_progress = RecoveryProgress{"req-1", 5, 12};
  s.cached = true;
  s.source_blocked = true;
  // Holds a real tab, which JSON allows in a string only as an escape, so this checks the writer's
  // escaping.
  s.cache_status = "tab\there";
  s.cache_state = CacheState::Saved;
  s.cache_identity = CacheIdentityKind::VirtualBacking;
  s.cache_busy = true;
  s.source_verifying = true;
  s.source = Source{"image-1", "a.img", "Disk image", "4096", std::nullopt, "image", true};
  s.mode = "deep";
  s.formats = {"jpeg", "png"};
  s.performance_profile = "gentle";
  s.usn_journal = true;
  s.usn_reconnectable = true;
  s.checkpoint = checkpoint_768();
  s.operation = "";
  s.target_report = TargetReport{"scope",
                                 "strategy",
                                 1,
                                 2,
                                 3,
                                 4,
                                 true,
                                 false,
                                 5,
                                 {"note"},
                                 {{"i", "n", "r", "s", "t", true}},
                                 {{"i", "n", "t", "r", 9}}};
  return s;
}

// Pins the text in both directions: the default state must give DEFAULT_TEXT byte for byte, and
// reading that text must give the default state, with the left-out members restored from their
// rules.
TEST(ScanState, DefaultStateTextIsExact) {
  EXPECT_EQ(text_of(default_scan_state()), DEFAULT_TEXT);
  EXPECT_EQ(read_all(DEFAULT_TEXT, deserialize_scan_state, 9), default_scan_state());
  EXPECT_EQ(testing::python_canonical({DEFAULT_TEXT}),
            std::vector<std::string>{"ok " + DEFAULT_TEXT});
  // The written form is the state's header value.
  StringOutput out;
  ASSERT_TRUE(write_cache_scan_state(out, default_scan_state()));
  EXPECT_EQ(out.text(), DEFAULT_TEXT);
}

TEST(ScanState, MissingOptionalAndRequiredMembers) {
  std::string t = DEFAULT_TEXT;
  // The four removals add up in t, so the final read has all of these members missing at once and
  // must still equal the default state.
  for (const char* m : {",\"progress\":null", ",\"source\":null", ",\"checkpoint\":null",
                        ",\"target_report\":null"}) {
    t = without(t, m);
  }
  EXPECT_EQ(read_all(t, deserialize_scan_state), default_scan_state());
  // An empty text is still a required member: having the same value as the initial one does not
  // excuse its absence.
  EXPECT_EQ(error_of(without(DEFAULT_TEXT, ",\"cache_status\":\"\""), deserialize_scan_state),
            "missing field `cache_status`");
  EXPECT_EQ(error_of(without(DEFAULT_TEXT, "\"session\":0,"), deserialize_scan_state),
            "missing field `session`");
  // Keys that are not members are skipped whatever their value.
  for (const char* v : {"{\"a\":[1,{\"b\":null}]}", "[1,2,[3]]", "5", "\"x\""}) {
    std::string u = DEFAULT_TEXT;
    // Position 1 is just after the opening brace, so the unknown key comes before every known one
    // and its whole value has to be skipped, nested or not.
    u.insert(1, std::string("\"future\":") + v + ",");
    EXPECT_EQ(read_all(u, deserialize_scan_state), default_scan_state()) << v;
  }
  // The inserted errors member comes first and the original one is then the duplicate. It is
  // refused although both hold 0.
  std::string twice = DEFAULT_TEXT;
  twice.insert(1, "\"errors\":0,");
  EXPECT_EQ(error_of(twice, deserialize_scan_state), "duplicate field `errors`");
}

TEST(ScanState, EnumerationsAndNumbers) {
  // Replaces the first match in a fresh copy of DEFAULT_TEXT. The quotes in the search text keep a
  // name from matching inside a longer one.
  auto with = [](const std::string& from, const std::string& to) {
    std::string t = DEFAULT_TEXT;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::string saved = "\"cache_state\":\"saved\"";
  EXPECT_EQ(
      read_all(with("\"cache_state\":\"not_saved\"", saved), deserialize_scan_state)->cache_state,
      CacheState::Saved);
  // The one-key object with a null value is a second accepted spelling of the same enumeration
  // value.
  EXPECT_EQ(read_all(with("\"cache_state\":\"not_saved\"", "\"cache_state\":{\"saved\":null}"),
                     deserialize_scan_state)
                ->cache_state,
            CacheState::Saved);
  // Matching is by exact case, and the error lists the accepted texts in table order.
  EXPECT_EQ(error_of(with("\"cache_state\":\"not_saved\"", "\"cache_state\":\"Saved\""),
                     deserialize_scan_state),
            "unknown variant `Saved`, expected one of `not_saved`, `saved`, `restored`, "
            "`metadata_only`, `disabled`, `failed`");
  EXPECT_EQ(
      read_all(with("\"cache_identity\":\"unknown\"", "\"cache_identity\":\"virtual_backing\""),
               deserialize_scan_state)
          ->cache_identity,
      CacheIdentityKind::VirtualBacking);
  // Ties the number to the text's place in the table. Inserting an enumerator without its text at
  // the same index would shift the names after it, which the loop below would show.
  EXPECT_EQ(static_cast<int>(CacheIdentityKind::VirtualBacking), 8);
  for (std::size_t i = 0; i < CACHE_IDENTITY_KIND_TEXTS.size(); ++i) {
    EXPECT_EQ(visit_cache_identity_kind(CACHE_IDENTITY_KIND_TEXTS[i]),
              static_cast<CacheIdentityKind>(i));
  }
  // An integer is accepted where a double is expected. The reverse does not hold: 1.5 is refused
  // for found below.
  EXPECT_EQ(read_all(with("\"speed\":0.0", "\"speed\":5"), deserialize_scan_state)->speed, 5.0);
  EXPECT_EQ(error_of(with("\"speed\":0.0", "\"speed\":null"), deserialize_scan_state),
            "invalid type: null, expected f64");
  EXPECT_EQ(read_all(with("\"progress\":null", "\"progress\":1"), deserialize_scan_state)->progress,
            1.0);
  EXPECT_EQ(error_of(with("\"found\":0", "\"found\":-1"), deserialize_scan_state),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(error_of(with("\"found\":0", "\"found\":1.5"), deserialize_scan_state),
            "invalid type: floating point `1.5`, expected u64");
  // The decimal counters must be quoted. A bare 0 is refused even though the number itself would
  // fit.
  EXPECT_EQ(error_of(with("\"scanned\":\"0\"", "\"scanned\":0"), deserialize_scan_state),
            "invalid type: integer `0`, expected a string");
  EXPECT_EQ(error_of(with("\"formats\":[]", "\"formats\":[1]"), deserialize_scan_state),
            "invalid type: integer `1`, expected a string");
}

// Checks where the left-out members appear once they are set, by matching each together with its
// neighbours, and then that the object, array and reversed forms all read to the same state.
TEST(ScanState, LeftOutMembersAndTheirPlaces) {
  const ScanState s = busy_state();
  const std::string t = text_of(s);
  EXPECT_NE(t.find("\"cache_busy\":true,\"source_verifying\":true,\"source\":{"),
            std::string::npos);
  EXPECT_NE(t.find("\"performance_profile\":\"gentle\",\"usn_journal\":true,"
                   "\"usn_reconnectable\":true,\"checkpoint\":{"),
            std::string::npos);
  EXPECT_NE(t.find("\"recovering\":true,\"recovery_progress\":{\"request\":\"req-1\","
                   "\"processed\":5,\"total\":12},\"cached\":true"),
            std::string::npos);
  EXPECT_NE(t.find("\"message\":\"Saving scan cache\xE2\x80\xA6\""), std::string::npos);
  EXPECT_NE(t.find("\"cache_status\":\"tab\\there\""), std::string::npos);
  // Object, array (36 elements) and reversed object read the same state.
  const auto forms = testing::run_oracle("forms", {t});
  ASSERT_EQ(forms.size(), 3u);
  EXPECT_EQ(forms[0], t);
  for (const auto& f : forms) {
    auto back = read_all(f, deserialize_scan_state, 13);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
  }
  // With no target report the array ends in null, which is easy to drop.
  ScanState no_report = s;
  no_report.target_report.reset();
  const auto array = testing::run_oracle("forms", {text_of(no_report)}).at(1);
  ASSERT_TRUE(array.ends_with(",null]"));
  EXPECT_EQ(read_all(array, deserialize_scan_state), no_report);
  // Dropping the six characters of ",null]" and closing the array again leaves 35 elements. An
  // Optional last member may be missing from an object but not from an array.
  EXPECT_EQ(error_of(array.substr(0, array.size() - 6) + "]", deserialize_scan_state),
            "invalid length 35, expected struct ScanState with 36 elements");
  // Dropping only the bracket and adding ",1]" gives 37 elements, so a surplus is refused as well.
  EXPECT_EQ(error_of(array.substr(0, array.size() - 1) + ",1]", deserialize_scan_state),
            "invalid length 37, expected struct ScanState with 36 elements");
  // The default state has 32 members; all four left-out ones make 36.
  auto count_keys = [](const std::string& x) {
    int n = 0;
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const char c = x[i];
      if (in_string) {
        // Steps over the escaped character as well, so that an escaped quote does not end the
        // string early.
        if (c == '\\')
          ++i;
        else if (c == '"')
          in_string = false;
        continue;
      }
      if (c == '"') in_string = true;
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      if (c == ':' && depth == 1) ++n;
    }
    return n;
  };
  EXPECT_EQ(count_keys(DEFAULT_TEXT), 32);
  EXPECT_EQ(count_keys(t), 36);
}

TEST(ScanState, RatesThatAreNotFiniteStillReadBack) {
  ScanState s;
  s.speed = std::numeric_limits<double>::quiet_NaN();
  s.read_rate = std::numeric_limits<double>::infinity();
  s.progress = std::numeric_limits<double>::quiet_NaN();
  const std::string t = text_of(s);
  EXPECT_NE(t.find("\"speed\":0.0,\"read_rate\":0.0"), std::string::npos);
  EXPECT_NE(t.find("\"progress\":null"), std::string::npos);
  // Checks only that the text reads. Comparing with s could not succeed, because the stored rates
  // are 0.0 and a NaN is not equal even to itself.
  EXPECT_TRUE(read_all(t, deserialize_scan_state));
}

TEST(ScanState, HeaderBudgetIsExact) {
  ScanState s;
  const std::size_t base = text_of(s).size();
  // base already counts the two quotes of the empty message, and each 'm' adds one byte without
  // escaping, so the text comes out at exactly the budget.
  s.message = std::string(CACHE_HEADER_VALUE_BUDGET - base, 'm');
  {
    StringOutput out;
    ASSERT_TRUE(write_cache_scan_state(out, s));
    EXPECT_EQ(out.text().size(), CACHE_HEADER_VALUE_BUDGET);
  }
  // One byte over the budget must fail. The inner block above gives each write its own output.
  s.message.push_back('m');
  StringOutput out;
  EXPECT_EQ(write_cache_scan_state(out, s).error().message(), "Cache exceeds size limit");
}

TEST(Checkpoint, FormsAndTexts) {
  const std::string cp = text_of(checkpoint_768());
  EXPECT_EQ(cp, "{\"plan_id\":\"" + std::string(64, 'c') +
                    "\",\"next_window\":3,\"windows\":10,\"covered_until\":0,\"hits_used\":0,"
                    "\"bytes\":\"768\",\"total\":\"960\"}");
  EXPECT_EQ(read_all(cp, read_deep_checkpoint), checkpoint_768());
  std::string number = cp;
  // The five characters replaced are the digits 768 with both quotes, which turns the text into a
  // number.
  number.replace(number.find("\"768\""), 5, "768");
  EXPECT_EQ(error_of(number, read_deep_checkpoint),
            "invalid type: integer `768`, expected a string");
  std::string window = cp;
  window.replace(window.find("\"next_window\":3"), 15, "\"next_window\":\"3\"");
  EXPECT_EQ(error_of(window, read_deep_checkpoint), "invalid type: string `3`, expected u64");
  EXPECT_EQ(error_of(without(cp, ",\"total\":\"960\""), read_deep_checkpoint),
            "missing field `total`");

  EXPECT_EQ(read_all("[\"req\",5,12]", read_recovery_progress), (RecoveryProgress{"req", 5, 12}));
  TargetReport empty;
  EXPECT_NE(text_of(empty).find("\"notes\":[],\"checks\":[],\"matches\":[]"), std::string::npos);
  EXPECT_EQ(read_all(text_of(empty), read_target_report), empty);
  // 4294967295 is 2^32 - 1, the largest rank that fits. The next case is one higher and must be
  // refused rather than wrap to 0.
  EXPECT_EQ(
      read_all("{\"id\":\"\",\"name\":\"\",\"target\":\"\",\"reason\":\"\",\"rank\":4294967295}",
               read_target_match)
          ->rank,
      4294967295u);
  EXPECT_EQ(
      error_of("{\"id\":\"\",\"name\":\"\",\"target\":\"\",\"reason\":\"\",\"rank\":4294967296}",
               read_target_match),
      "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(error_of("[\"a\",\"b\",\"c\",\"d\",\"e\"]", read_target_check),
            "invalid length 5, expected struct TargetCheck with 6 elements");
  // Positions count from 0, so 11 is the last of the report's twelve members, and bytes is the
  // sixth of the checkpoint's seven.
  EXPECT_EQ(visit_target_report_field("matches"), 11u);
  EXPECT_EQ(visit_deep_checkpoint_field("bytes"), 5u);
}

TEST(Checkpoint, ResumeAcceptance) {
  // The sizes must agree with checkpoint_768: the first three add up to 768 and all ten to 960.
  // The zeros at the end add nothing but still count as windows.
  const std::vector<std::uint64_t> windows = {256, 256, 256, 64, 64, 64, 0, 0, 0, 0};
  const std::string plan(64, 'c');
  const DeepCheckpoint c = checkpoint_768();
  EXPECT_TRUE(checkpoint_matches_plan(c, plan, windows, 4096));
  // Applies one change to a copy of a checkpoint known to match, so a refusal can come only from
  // that change.
  auto changed = [&](auto&& f) {
    DeepCheckpoint d = c;
    f(d);
    return checkpoint_matches_plan(d, plan, windows, 4096);
  };
  // The same number as before, but the leading zero makes it a text the writers do not produce, so
  // it is refused.
  EXPECT_FALSE(changed([](DeepCheckpoint& d) { d.bytes = "0768"; }));
  EXPECT_FALSE(changed([](DeepCheckpoint& d) { d.total = "961"; }));
  EXPECT_FALSE(changed([](DeepCheckpoint& d) { d.plan_id[0] = 'd'; }));
  EXPECT_FALSE(changed([](DeepCheckpoint& d) { d.windows = 9; }));
  // next_window may not pass the ten windows of the plan, and covered_until below may not pass
  // 4096, the last argument.
  EXPECT_FALSE(changed([](DeepCheckpoint& d) { d.next_window = 11; }));
  EXPECT_FALSE(changed([](DeepCheckpoint& d) { d.covered_until = 4097; }));
  // The hit limit is inclusive: 2,000,000 still resumes and one more does not.
  EXPECT_TRUE(changed([](DeepCheckpoint& d) { d.hits_used = 2'000'000; }));
  EXPECT_FALSE(changed([](DeepCheckpoint& d) { d.hits_used = 2'000'001; }));
  // Read without complaint, refused only on resume.
  auto read = read_all(text_of(DeepCheckpoint{plan, 3, 10, 0, 2'000'001, "768", "960"}),
                       read_deep_checkpoint);
  ASSERT_TRUE(read);
  EXPECT_FALSE(checkpoint_matches_plan(*read, plan, windows, 4096));
}

TEST(ScanState, DecimalCountersParseWithoutThrowing) {
  // The two long numbers show the edge: 2^64 - 1 parses and 2^64 does not. The other refused texts
  // hold a character that is not an ASCII digit, a leading zero, or nothing at all.
  const struct {
    std::string text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"768", 768},
      {"18446744073709551615", 18'446'744'073'709'551'615u},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"0768", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"12,345", std::nullopt},
      {"\xEF\xBC\x91", std::nullopt},  // a full-width digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_counter(c.text), c.value) << c.text;
  // Whatever a file holds in these members reads and stays unparsed text.
  std::string t = DEFAULT_TEXT;
  // The reader does not check the digits, so "lots" loads without an error. Code that needs the
  // number has to handle an empty result from parse_decimal_counter.
  t.replace(t.find("\"bytes_read\":\"0\""), 16, "\"bytes_read\":\"lots\"");
  auto s = read_all(t, deserialize_scan_state);
  ASSERT_TRUE(s);
  EXPECT_EQ(parse_decimal_counter(s->bytes_read), std::nullopt);
}

}  // namespace
}  // namespace kld::engine
