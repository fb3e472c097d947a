/*
 * Checks the JSON of recovery candidates in both directions, the conversion of file times to text,
 * and the size budget of a cache value. One fixed carved candidate is the base for most tests: it
 * is compared with a golden text, then that text is edited to provoke single errors or to show
 * what the reader tolerates. Random candidates are written, passed through a Python oracle and
 * read back in three forms. The oracle also supplies the reference for the file times. Expected
 * error messages are compared word for word, so a change of wording in the reader shows up here.
 */
#include "engine/records/candidate_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/json/json_test_support.h"
#include "engine/json/json_values.h"

namespace kld::engine {
namespace {

using namespace zephrin::fs;
using testing::error_of;
using testing::read_all;
using testing::run_oracle;
using testing::text_of;

// ---------------------------------------------------------------------------
// The candidate

RecoveryCandidate carved_candidate() {
  // These values are repeated literally in the golden text and in the search strings of the
  // reading tests, so a change here has to be made there as well.
  RecoveryCandidate c;
  c.id = *parse_uuid_text("0f5e6d7c-8b9a-4a1b-8c2d-3e4f5a6b7c8d");
  c.source_id = *parse_uuid_text("11111111-2222-4333-8444-555555555555");
  c.filesystem = FileSystemKind::Ntfs;
  c.filesystem_object = CarvedObject{1048576, "jpeg", "jpg"};
  c.path_uncertain = true;
  c.logical_size = 20480;
  c.deleted = true;
  c.evidence.source = EvidenceSource::FileCarving;
  c.evidence.metadata.logical_size_available = true;
  // The size occurs twice in the JSON, at the top level and inside the evidence. Edits that
  // replace the first match reach the top-level one, because that key is written earlier.
  c.evidence.metadata.logical_size = 20480;
  c.evidence.extents.layout_start = 1048576;
  c.evidence.extents.layout_contiguous = true;
  c.evidence.extents.complete = true;
  c.evidence.extents.extent_count = 1;
  c.evidence.diagnostics.push_back(
      {DiagnosticSeverity::Info, "Carved from volume offset 1048576: JPEG signature"});
  c.health.likelihood = 72;
  c.health.confidence = 60;
  c.health.category = HealthCategory::Good;
  c.health.reasons.push_back({true, "The size was determined from the file structure"});
  return c;
}

TEST(Candidate, GoldenCarvedCandidate) {
  // Unset members mostly appear as null, false or 0, but lznt1_layout, lznt1_read_error and
  // unsupported_encoding have no key here at all. Key order and spacing are part of the
  // comparison.
  const std::string golden =
      R"({"id":"0f5e6d7c-8b9a-4a1b-8c2d-3e4f5a6b7c8d","source_id":"11111111-2222-4333-8444-555555555555","filesystem":"ntfs","filesystem_object":{"filesystem":"carved","offset":1048576,"type_id":"jpeg","extension":"jpg"},"original_name":null,"original_path":null,"path_uncertain":true,"logical_size":20480,"deleted":true,"timestamps":{"created":null,"modified":null,"accessed":null,"created_iso":null,"modified_iso":null,"accessed_iso":null},"evidence":{"metadata_only":false,"source":"file_carving","metadata":{"valid_record":false,"filename_available":false,"original_parent_available":false,"parent_reference_valid":false,"logical_size_available":true,"logical_size":20480,"timestamps_available":false},"extents":{"layout_start":1048576,"layout_contiguous":true,"resident":false,"complete":true,"extent_count":1,"total_clusters":null,"expected_clusters":null,"sparse":false,"compressed":false,"encrypted":false,"chain_known":false,"heuristic":false,"start_inferred":false,"stale":false,"unreadable_bytes":0},"allocation":{"clusters_total":0,"clusters_free":0,"clusters_allocated":0,"clusters_unknown":0,"map_available":false},"content":{"detected_type":null,"expected_type":null,"validation":null,"zero_block_ratio":null,"bytes_examined":0,"head_is_zero":false,"zero_assessment":null},"storage":{"device_kind":"unknown","rotational":null,"trim_supported":null,"trim_state_known":false},"diagnostics":[{"severity":"info","message":"Carved from volume offset 1048576: JPEG signature"}]},"health":{"likelihood":72,"confidence":60,"category":"good","reasons":[{"positive":true,"text":"The size was determined from the file structure"}]}})";
  const RecoveryCandidate c = carved_candidate();
  EXPECT_EQ(text_of(c), golden);
  // The result must not depend on the chunk size, so the same text is read under each one.
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{13}}) {
    EXPECT_EQ(read_all(golden, read_recovery_candidate, chunk), c);
  }
}

TEST(Candidate, ReadingTable) {
  const RecoveryCandidate c = carved_candidate();
  const std::string text = text_of(c);
  // Each cut runs from the comma before the key to the next comma that is followed by a quote. The
  // leading comma in the search text means the first member, id, cannot be removed this way.
  auto without = [&](std::initializer_list<const char*> keys) {
    // Drops members from the top-level object (their values hold no commas
    // at the top level for these keys).
    std::string t = text;
    for (const char* k : keys) {
      const std::string key = std::string(",\"") + k + "\":";
      const auto at = t.find(key);
      const auto end = t.find(",\"", at + key.size());
      t.erase(at, end - at);
    }
    return t;
  };
  // A missing optional key reads the same as an explicit null.
  EXPECT_EQ(
      read_all(without({"original_name", "original_path", "logical_size"}), read_recovery_candidate)
          ->logical_size,
      std::nullopt);
  EXPECT_EQ(error_of(without({"deleted"}), read_recovery_candidate), "missing field `deleted`");
  // Two required keys are gone, and the error names source_id because its row comes before deleted
  // in the field table, whatever order the keys are asked for here.
  EXPECT_EQ(error_of(without({"deleted", "source_id"}), read_recovery_candidate),
            "missing field `source_id`");
  EXPECT_EQ(error_of(without({"timestamps"}), read_recovery_candidate),
            "missing field `timestamps`");

  // Changes the first match only. The searched text must occur: otherwise find returns npos and
  // replace throws std::out_of_range.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::string id_text = "\"id\":\"0f5e6d7c-8b9a-4a1b-8c2d-3e4f5a6b7c8d\"";
  // Upper case, no hyphens, braces and the URN prefix are all accepted on input and give the same
  // UUID.
  for (const char* form : {"\"id\":\"0F5E6D7C-8B9A-4A1B-8C2D-3E4F5A6B7C8D\"",
                           "\"id\":\"0f5e6d7c8b9a4a1b8c2d3e4f5a6b7c8d\"",
                           "\"id\":\"{0f5e6d7c-8b9a-4a1b-8c2d-3e4f5a6b7c8d}\"",
                           "\"id\":\"urn:uuid:0f5e6d7c-8b9a-4a1b-8c2d-3e4f5a6b7c8d\""}) {
    auto got = read_all(replaced(id_text, form), read_recovery_candidate);
    ASSERT_TRUE(got) << form << got.error();
    EXPECT_EQ(*got, c);
    // Writing brings each accepted spelling back to the lowercase hyphenated form, so the text
    // equals the unedited one.
    EXPECT_EQ(text_of(*got), text);
  }
  // One digit short, 35 characters instead of 36: the type is right but the content is not, hence
  // "invalid value". The number 7 below fails on its type instead.
  EXPECT_EQ(error_of(replaced(id_text, "\"id\":\"0f5e6d7c-8b9a-4a1b-8c2d-3e4f5a6b7c8\""),
                     read_recovery_candidate),
            "invalid value: string `0f5e6d7c-8b9a-4a1b-8c2d-3e4f5a6b7c8`, expected a UUID string");
  EXPECT_EQ(error_of(replaced(id_text, "\"id\":7"), read_recovery_candidate),
            "invalid type: integer `7`, expected a UUID string");
  // An integer outside the range of u64 is an invalid value, while 1.5 below is already the wrong
  // type.
  EXPECT_EQ(
      error_of(replaced("\"logical_size\":20480", "\"logical_size\":-1"), read_recovery_candidate),
      "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(
      error_of(replaced("\"logical_size\":20480", "\"logical_size\":1.5"), read_recovery_candidate),
      "invalid type: floating point `1.5`, expected u64");
  // A repeated key is an error even when both values are the same.
  EXPECT_EQ(error_of(replaced("\"deleted\":true", "\"deleted\":true,\"deleted\":true"),
                     read_recovery_candidate),
            "duplicate field `deleted`");
  EXPECT_EQ(error_of(replaced("\"timestamps\":{\"created\":null",
                              "\"timestamps\":null,\"x\":{\"created\":null"),
                     read_recovery_candidate),
            "invalid type: null, expected struct CandidateTimestamps");
  // An unknown key is skipped together with its value and leaves the result unchanged.
  EXPECT_EQ(read_all(replaced("\"deleted\":true", "\"score\":5,\"deleted\":true"),
                     read_recovery_candidate),
            c);
  // Variant names are matched by exact case, and the message lists every accepted name, so adding
  // a file system kind changes this text.
  EXPECT_EQ(error_of(replaced("\"filesystem\":\"ntfs\"", "\"filesystem\":\"NTFS\""),
                     read_recovery_candidate),
            "unknown variant `NTFS`, expected one of `ntfs`, `fat12`, `fat16`, `fat32`, `ex-fat`, "
            "`ext`, `hfs`, `hfs-plus`, `apfs`, `unknown`");
  // Escaped key letters match; another case does not.
  EXPECT_EQ(read_all(replaced("\"deleted\"", "\"d\\u0065leted\""), read_recovery_candidate), c);
  // The misspelt key is itself skipped as unknown, so the failure reported is the missing required
  // one.
  EXPECT_EQ(error_of(replaced("\"deleted\"", "\"Deleted\""), read_recovery_candidate),
            "missing field `deleted`");

  auto ts = read_all(R"({})", read_candidate_timestamps);
  EXPECT_EQ(ts, CandidateTimestamps{});
  // Zero and -1 are real times and must stay distinct from an absent value, both when read and
  // when written back.
  auto ts0 =
      read_all(R"({"created":0,"created_iso":null,"modified":-1})", read_candidate_timestamps);
  ASSERT_TRUE(ts0);
  EXPECT_EQ(ts0->created, 0);
  EXPECT_EQ(ts0->modified, -1);
  EXPECT_EQ(
      text_of(*ts0),
      R"({"created":0,"modified":-1,"accessed":null,"created_iso":null,"modified_iso":null,"accessed_iso":null})");
  EXPECT_EQ(error_of(R"({"created":1.5})", read_candidate_timestamps),
            "invalid type: floating point `1.5`, expected i64");
  // In the array form position identifies the field, so five elements are too few even though each
  // field is optional in the object form.
  EXPECT_EQ(error_of(R"([null,null,null,null,null])", read_candidate_timestamps),
            "invalid length 5, expected struct CandidateTimestamps with 6 elements");
}

TEST(Candidate, UnknownKeyNestingCountsFromTheOutermostValue) {
  const std::string text = text_of(carved_candidate());
  // Removes the closing brace, appends the nested arrays under an unknown key and closes the
  // object again. Skipped values have to count toward the depth limit just like known ones.
  auto with_future = [&](int levels) {
    // The candidate is level 1; the skipped value adds `levels` more.
    return text.substr(0, text.size() - 1) + ",\"future\":" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  // With 126 arrays the deepest level is 1 + 126 = 127, which still passes. One more reaches 128
  // and is refused.
  EXPECT_EQ(error_of(with_future(126), read_recovery_candidate), "ok");
  EXPECT_EQ(error_of(with_future(127), read_recovery_candidate), "recursion limit exceeded");
}

// ---------------------------------------------------------------------------
// Round trips of generated candidates, checked against Python.

std::string random_text(std::mt19937_64& rng) {
  // The pieces cover what string escaping has to handle: quotes, backslashes, control characters,
  // and UTF-8 sequences of two, three and four bytes. Whole sequences are appended, so the joined
  // text stays valid UTF-8.
  static const char* pieces[] = {"a",
                                 "Photo",
                                 " ",
                                 "\"",
                                 "\\",
                                 "/",
                                 "\n",
                                 "\t",
                                 "\x01",
                                 "\x7f",
                                 "\xc3\xa9",
                                 "\xe2\x82\xac",
                                 "\xf0\x9f\x98\x80",
                                 ".jpg",
                                 "C:",
                                 "\\Users\\",
                                 "\x1f"};
  std::string s;
  // Zero to seven pieces, so empty strings turn up too and must not come back as null.
  const int n = static_cast<int>(rng() % 8);
  for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
  return s;
}

RecoveryCandidate random_candidate(std::mt19937_64& rng, bool all_present) {
  // Decides whether an optional member is filled. With all_present it is true without drawing from
  // rng, while flag below stays random in either mode.
  auto coin = [&] { return all_present || rng() % 2 == 0; };
  auto flag = [&] { return rng() % 2 == 0; };
  RecoveryCandidate c;
  // The ids do not come from rng, so they differ between runs even with a fixed seed.
  c.id = kld::base::uuid_v4();
  c.source_id = kld::base::uuid_v4();
  // Ten kinds, matching the ten names in the unknown-variant message. The kind is drawn
  // independently of the object below, so mismatched pairs such as Ntfs with a FatObject must
  // survive the round trip as well.
  c.filesystem = static_cast<FileSystemKind>(rng() % 10);
  switch (rng() % 5) {
    case 0:
      c.filesystem_object =
          NtfsObject{rng(), static_cast<std::uint16_t>(rng()),
                     coin() ? std::optional<std::string>(random_text(rng)) : std::nullopt};
      break;
    case 1:
      c.filesystem_object = FatObject{rng()};
      break;
    case 2:
      c.filesystem_object = ExFatObject{rng()};
      break;
    case 3:
      c.filesystem_object =
          ExtObject{static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng())};
      break;
    default:
      c.filesystem_object = CarvedObject{rng(), random_text(rng), random_text(rng)};
      break;
  }
  if (coin()) c.original_name = random_text(rng);
  if (coin()) c.original_path = random_text(rng);
  c.path_uncertain = flag();
  // The full 64-bit range is used on purpose: numbers above 2^53 would lose digits if they passed
  // through a double on the way.
  if (coin()) c.logical_size = rng();
  c.deleted = flag();
  auto time = [&](std::optional<std::int64_t>& s, std::optional<std::string>& iso) {
    if (!coin()) return;
    // Setting the lowest bit rules out zero, the input that gives no time, so the result can be
    // dereferenced without a check. Seconds and text come from the same time and are set or left
    // out together.
    auto t = candidate_time_from_file_time(rng() | 1);
    s = t->seconds;
    iso = t->iso;
  };
  time(c.timestamps.created, c.timestamps.created_iso);
  time(c.timestamps.modified, c.timestamps.modified_iso);
  time(c.timestamps.accessed, c.timestamps.accessed_iso);
  RecoveryEvidence& e = c.evidence;
  e.metadata_only = flag();
  e.source = static_cast<EvidenceSource>(rng() % 6);
  // The sixth member is the optional size and is filled separately below, so the availability flag
  // and the size can disagree. The reader has to keep such a mismatch as it is.
  e.metadata = {flag(), flag(), flag(), flag(), flag(), std::nullopt, flag()};
  if (coin()) e.metadata.logical_size = rng();
  ExtentEvidence& x = e.extents;
  if (coin()) x.layout_start = rng();
  x.layout_contiguous = flag();
  x.resident = flag();
  x.complete = flag();
  x.extent_count = static_cast<std::uint32_t>(rng());
  if (coin()) x.total_clusters = rng();
  if (coin()) x.expected_clusters = rng();
  x.sparse = flag();
  x.compressed = flag();
  if (coin()) {
    LayoutDigest d;
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    x.lznt1_layout = d;
  }
  // These two flags have no key in the golden text, where they are left unset. Forcing them on
  // with all_present makes the fullest records exercise their keys.
  x.lznt1_read_error = all_present || flag();
  x.unsupported_encoding = all_present || flag();
  x.encrypted = flag();
  x.chain_known = flag();
  x.heuristic = flag();
  x.start_inferred = flag();
  x.stale = flag();
  // About a third of the records get zero here, the rest an arbitrary 64-bit count.
  x.unreadable_bytes = rng() % 3 == 0 ? 0 : rng();
  e.allocation = {rng(), rng(), rng(), rng(), flag()};
  ContentEvidence& ct = e.content;
  if (coin())
    ct.detected_type = FileTypeDetection{random_text(rng), random_text(rng), random_text(rng)};
  if (coin()) ct.expected_type = FileTypeDetection{"jpeg", "JPEG image", "jpg"};
  if (coin()) {
    ValidationResult v{static_cast<ValidationStatus>(rng() % 5), {}};
    // Zero to two checks, so a validation with an empty list is covered as well as a missing
    // validation.
    const int n = static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) v.checks.push_back({random_text(rng), flag(), random_text(rng)});
    ct.validation = v;
  }
  if (coin()) {
    // The ratios probe number formatting: 1.0 / 3 needs many digits to come back exactly, and 1e-7
    // and 2.5e-5 are small enough for an exponent. The written text must also match Python's own
    // spelling of the number.
    static const double ratios[] = {0.0, 1.0, 0.5, 0.015625, 1.0 / 3, 1e-7, 0.1, 2.5e-5};
    // The other half are multiples of 1/64 from 0 to 1 inclusive, which a double holds exactly.
    ct.zero_block_ratio =
        rng() % 2 ? ratios[rng() % std::size(ratios)] : static_cast<double>(rng() % 65) / 64.0;
  }
  ct.bytes_examined = rng();
  ct.head_is_zero = flag();
  if (coin()) ct.zero_assessment = static_cast<ZeroAssessment>(rng() % 5);
  e.storage.device_kind = static_cast<StorageDeviceKind>(rng() % 3);
  if (coin()) e.storage.rotational = flag();
  if (coin()) e.storage.trim_supported = flag();
  e.storage.trim_state_known = flag();
  const int nd = static_cast<int>(rng() % 3);
  for (int i = 0; i < nd; ++i) {
    e.diagnostics.push_back({static_cast<DiagnosticSeverity>(rng() % 2), random_text(rng)});
  }
  // The cast keeps the low eight bits, so values from 101 to 255 occur. The JSON layer carries
  // them unchanged and does not enforce a percentage.
  c.health.likelihood = static_cast<std::uint8_t>(rng());
  c.health.confidence = static_cast<std::uint8_t>(rng());
  c.health.category = static_cast<HealthCategory>(rng() % 7);
  const int nr = static_cast<int>(rng() % 3);
  for (int i = 0; i < nr; ++i) c.health.reasons.push_back({flag(), random_text(rng)});
  return c;
}

TEST(Candidate, RoundTripsInEveryFormAgainstPython) {
  // The fixed seed repeats the same choices on each run, apart from the ids.
  std::mt19937_64 rng(2024);
  std::vector<RecoveryCandidate> cands;
  cands.push_back(carved_candidate());
  // A default-constructed candidate covers the case where nothing has been filled in.
  cands.push_back(RecoveryCandidate{});
  // Every third candidate has its optional members present, which gives 100 full records among the
  // 300.
  for (int i = 0; i < 300; ++i) cands.push_back(random_candidate(rng, i % 3 == 0));
  std::vector<std::string> texts;
  for (const auto& c : cands) texts.push_back(text_of(c));
  const auto forms = run_oracle("forms", texts);
  // The loop below reads entries 3 * i to 3 * i + 2, so a short answer from the oracle must end
  // the test before it is indexed. For 302 candidates that means 906 entries.
  ASSERT_EQ(forms.size(), 3 * texts.size());
  for (std::size_t i = 0; i < cands.size(); ++i) {
    const auto& c = cands[i];
    // Python re-dumps our text byte for byte: compact, escaped as written.
    EXPECT_EQ(forms[3 * i], texts[i]);
    for (std::size_t chunk : {std::size_t{0}, std::size_t{7}}) {
      EXPECT_EQ(read_all(texts[i], read_recovery_candidate, chunk), c) << texts[i];
      // The second and third entries spell the same candidate differently, and both must read back
      // equal to the original under either chunk size.
      auto arr = read_all(forms[3 * i + 1], read_recovery_candidate, chunk);
      ASSERT_TRUE(arr) << forms[3 * i + 1] << "\n" << arr.error();
      EXPECT_EQ(*arr, c);
      auto rev = read_all(forms[3 * i + 2], read_recovery_candidate, chunk);
      ASSERT_TRUE(rev) << forms[3 * i + 2] << "\n" << rev.error();
      EXPECT_EQ(*rev, c);
    }
  }
}

TEST(Candidate, NonFiniteRatioComesBackAsNone) {
  RecoveryCandidate c = carved_candidate();
  // JSON has no infinity, so this is a value that does not survive the round trip: it comes back
  // as absent, and the rest of the record still reads.
  c.evidence.content.zero_block_ratio = HUGE_VAL;
  auto back = read_all(text_of(c), read_recovery_candidate);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->evidence.content.zero_block_ratio, std::nullopt);
}

TEST(CandidateTime, IsoTextsAgreeWithPython) {
  // The fixed times are the edges: the smallest that gives a result, the last unit of the first
  // second, both sides of 1970, and the largest value with one nearly a second before it.
  std::vector<std::uint64_t> times = {1,
                                      9'999'999,
                                      116444735999999999ULL,
                                      116444736000000000ULL,
                                      132'000'000'000'000'000ULL,
                                      ~0ULL,
                                      ~0ULL - 9'999'999};
  std::mt19937_64 rng(5);
  // Shifting by 0 to 19 bits spreads the times over different magnitudes, so years with four and
  // with five digits both occur.
  for (int i = 0; i < 500; ++i) times.push_back(rng() >> (rng() % 20));
  std::vector<std::string> lines;
  for (std::uint64_t t : times) {
    std::string bytes(8, '\0');
    // Packs the time with its highest byte first: b = 0 shifts by 56 and b = 7 by 0, so a time of
    // 1 becomes seven zero bytes and then a byte of 1. The string is built with its length because
    // zero bytes are part of the data.
    for (int b = 0; b < 8; ++b) bytes[b] = static_cast<char>(t >> (56 - 8 * b));
    lines.push_back(bytes);
  }
  const auto ref = run_oracle("filetime", lines);
  ASSERT_EQ(ref.size(), times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    auto t = candidate_time_from_file_time(times[i]);
    // Zero is the input without a result, so the list must not contain it.
    ASSERT_TRUE(t);
    EXPECT_EQ(std::to_string(t->seconds) + " " + t->iso, ref[i]) << times[i];
  }
}

// ---------------------------------------------------------------------------
// Budgets of one session-cache value

TEST(Budgets, ValueAtTheLimitIsWrittenOneByteMoreIsNot) {
  // The same boundary is checked for both budgets a cache value can be written under.
  for (std::uint64_t budget : {CACHE_ENTRY_BUDGET, CACHE_HEADER_VALUE_BUDGET}) {
    RecoveryCandidate c = carved_candidate();
    // The name has to be a string before the size is measured, since null takes a different number
    // of bytes than quoted text.
    c.original_name = "";
    const std::size_t base = text_of(c).size();
    // The letter n needs no escape, so each one adds exactly one byte. The budget must not be
    // smaller than base, or the unsigned subtraction would wrap to a huge length.
    c.original_name = std::string(budget - base, 'n');
    {
      StringOutput out;
      CacheValueWriter w(out, budget);
      ASSERT_TRUE(serialize_recovery_candidate(c, w));
      EXPECT_EQ(out.text().size(), budget);
      // Nothing may be left over, which shows that the limit is inclusive: a value that uses the
      // last byte is still accepted.
      EXPECT_EQ(w.remaining(), 0u);
    }
    c.original_name->push_back('n');
    StringOutput out;
    // A new writer starts with the full budget again; the one above is already used up and would
    // refuse any text.
    CacheValueWriter w(out, budget);
    // The record is now budget + 1 bytes long, and the failure has to come back as an error, not
    // as a shortened value reported as success.
    auto r = serialize_recovery_candidate(c, w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Cache exceeds size limit");
  }
}

}  // namespace
}  // namespace kld::engine
