/*
 * Pins the recovery output steps: the file name derived from a selection, the checks on salvage
 * segments, the JSON bundle and the published receipt. Python's hashlib and json act as second
 * implementations for the name digest and the bundle, so those two tests need python3 on the PATH.
 * The receipt test runs in a fixed order against one prepared location: publishing nothing leaves
 * the folder empty, the first copy creates the file, and the second attempt relies on that file
 * still being there.
 */
#include "engine/ext/review/ext_recovery.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "base/digest.h"
#include "base/hex.h"
#include "engine/ext/review/ext_output_test_support.h"

namespace kld::engine::ext {
namespace {

using testing::DESTINATION_DISK;
using testing::ExtOutputFolders;

// Well formed by the request rules: 64 hex characters, and a row id that starts with
// EXT_ROW_ID_PREFIX.
const ExtPreviewSelection SELECTION{std::string(64, 'b'), "ext-evidence-v1:live:12"};
const std::string OBSERVATION(64, 'c');

// What python3 prints for a script given one argument.
std::string python(const std::string& script, const std::string& arg) {
  // Script and argument each sit between single quotes in the shell, so neither may contain one.
  // The scripts below keep to double quotes, and the JSON passed as an argument holds no single
  // quote either.
  const std::string command = "python3 -c '" + script + "' '" + arg + "'";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  // A count of 0 means end of output or a read error and ends the loop. Appending exactly n bytes
  // keeps leftovers of an earlier block out of a short last one.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // A script that raises exits non-zero, and its partial output is dropped. Callers therefore
  // assert on the result's size or emptiness before they compare it.
  if (::pclose(p) != 0) return {};
  return out;
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
  return kld::base::sha256_hex(bytes);
}

TEST(ExtRecovery, OutputNamesAreTheTaggedDigestOfTheSelection) {
  auto id = ext_output_name_id(SELECTION, OBSERVATION);
  ASSERT_TRUE(id) << id.error();
  // The doubled backslash leaves the escape for Python to decode, so the hashed tag ends in one
  // zero byte while the shell command itself holds none. The name keeps the first 24 hex
  // characters, which is 12 bytes of the digest.
  const std::string oracle = python(
      "import hashlib,sys; sys.stdout.write(hashlib.sha256(b\"KLD EXT output name v1\\x00\" + "
      "sys.argv[1].encode()).hexdigest()[:24])",
      SELECTION.evidence_digest + SELECTION.row_id + OBSERVATION);
  ASSERT_EQ(oracle.size(), 24u) << "python3 gave no digest";
  EXPECT_EQ(*id, oracle);

  // Digest and observation id in capitals must give the same name. Since the oracle hashed the
  // lowercase forms, the folding has to go to lowercase before hashing.
  ExtPreviewSelection capitals{std::string(64, 'B'), SELECTION.row_id};
  EXPECT_EQ(ext_output_name_id(capitals, std::string(64, 'C')), id);
  // The row id is hashed as written: LIVE instead of live is another row and so another file name.
  ExtPreviewSelection other_row{SELECTION.evidence_digest, "ext-evidence-v1:LIVE:12"};
  EXPECT_NE(ext_output_name_id(other_row, OBSERVATION), id);

  EXPECT_EQ(ext_output_file_name(ExtRecoveryOutcome::CurrentCopy, *id),
            "kld-ext-" + *id + "-current.bin");
  EXPECT_EQ(ext_output_file_name(ExtRecoveryOutcome::DigestMatchedCopy, *id),
            "kld-ext-" + *id + "-digest.bin");
  EXPECT_EQ(ext_output_file_name(ExtRecoveryOutcome::UnverifiedBundle, *id),
            "kld-ext-" + *id + "-unverified.kld-ext-salvage.json");
  // An outcome without content has no file, so there is no name to build.
  EXPECT_EQ(ext_output_file_name(ExtRecoveryOutcome::NoContent, *id), std::nullopt);
}

TEST(ExtRecovery, SalvageSegmentsMustBeOrderedHashedAndAccounted) {
  const std::vector<std::uint8_t> a(10, 1), b(6, 2);
  // The digest of zero bytes. It gives the empty segment below a matching digest, so its length is
  // the only thing left to refuse.
  const std::string ha = hex_of(a), hb = hex_of(b), h0 = hex_of({});
  const std::string capital_a = "A" + ha.substr(1);
  const std::string segment = "EXT recovery/session refused: invalid salvage segment";
  const std::string accounting = "EXT recovery/session refused: invalid salvage accounting";
  struct Case {
    const char* what;
    std::vector<SalvageSegmentInput> segments;
    SalvageAccounting report;
    std::string expected;  // empty: admitted
  };
  // A segment reads offset, bytes, digest, unverified flag; a report reads verified bytes,
  // unverified bytes, digest coverage. The file size passed below is 32, so six bytes at 26 end
  // exactly at 32 and are admitted, while at 27 they would end at 33. Segment a covers 0 to 9, so
  // a neighbour at 10 touches it and one at 9 overlaps.
  const Case cases[] = {
      {"touching", {{0, a, ha, true}, {10, b, hb, true}}, {0, 16, false}, ""},
      {"gap", {{0, a, ha, true}, {20, b, hb, true}}, {0, 16, false}, ""},
      {"ending at the size", {{26, b, hb, true}}, {0, 6, false}, ""},
      {"overlap by one", {{0, a, ha, true}, {9, b, hb, true}}, {0, 16, false}, segment},
      {"past the size", {{27, b, hb, true}}, {0, 6, false}, segment},
      {"empty", {{0, {}, h0, true}}, {0, 0, false}, segment},
      {"not unverified", {{0, a, ha, false}}, {0, 10, false}, segment},
      {"wrong digest", {{0, a, hb, true}}, {0, 10, false}, segment},
      {"digest in capitals", {{0, a, capital_a, true}}, {0, 10, false}, segment},
      {"verified bytes", {{0, a, ha, true}}, {5, 10, false}, accounting},
      {"digest coverage", {{0, a, ha, true}}, {0, 10, true}, accounting},
      {"sum differs", {{0, a, ha, true}}, {0, 11, false}, accounting},
      {"nothing", {}, {0, 0, false}, ""},
  };
  for (const Case& c : cases) {
    auto sum = check_salvage_segments(c.segments, 32, c.report, {});
    if (c.expected.empty()) {
      ASSERT_TRUE(sum) << c.what << ": " << sum.error();
      EXPECT_EQ(*sum, c.report.unverified_bytes) << c.what;
    } else {
      ASSERT_FALSE(sum) << c.what;
      EXPECT_EQ(sum.error(), c.expected) << c.what;
    }
  }
  int asked = 0;
  const ExtGuard budget = [&]() -> std::expected<void, std::string> {
    // Admits the first call and refuses the second, so the test fails if two segments ask the
    // guard fewer than two times. The guard's text must come back without the refusal prefix.
    if (++asked == 2) return std::unexpected(std::string("budget"));
    return {};
  };
  const std::vector<SalvageSegmentInput> two{{0, a, ha, true}, {10, b, hb, true}};
  EXPECT_EQ(check_salvage_segments(two, 32, {0, 16, false}, budget).error(), "budget");
}

TEST(ExtRecovery, TheBundleHoldsEverySegmentAsHexAndIsBounded) {
  std::vector<std::uint8_t> a(300), b(5);
  // The cast wraps after 255: the 300 bytes run 00 to FF and then 00 to 2B, so every byte value
  // passes through the hex text.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0xF0 + i);
  const std::string ha = hex_of(a), hb = hex_of(b);
  // The first segment ends at 300 and the second starts at 4096, so an offset worked out from the
  // lengths before it would show up as wrong.
  const std::vector<SalvageSegmentInput> segments{{0, a, ha, true}, {4096, b, hb, true}};
  auto bundle = write_salvage_bundle(SELECTION, OBSERVATION, "{\"r\":1}", segments);
  ASSERT_TRUE(bundle) << bundle.error();
  // python3's JSON reader as the independent parse of the document.
  const std::string parsed = python(
      "import json,sys; d=json.loads(sys.argv[1]); "
      "print(list(d), d[\"version\"], d[\"selection\"][\"row_id\"], d[\"evidence\"], "
      "[(s[\"logical_offset\"], s[\"length\"], s[\"sha256\"]) for s in d[\"segments\"]]); "
      "print(\"\".join(s[\"hex_data\"] for s in d[\"segments\"]))",
      *bundle);
  ASSERT_FALSE(parsed.empty()) << "python3 could not read the bundle";
  std::vector<std::uint8_t> joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  // Listing the keys pins their order. The offsets print in quotes and are JSON strings, while the
  // lengths are numbers; a reader that holds numbers as doubles would lose digits above 2^53. The
  // evidence text comes back as an object, so it is embedded as JSON and not as a string.
  EXPECT_EQ(parsed,
            "['format', 'version', 'selection', 'observation_id', 'evidence', "
            "'segments'] 1 ext-evidence-v1:live:12 {'r': 1} [('0', 300, '" +
                hex_of(a) + "'), ('4096', 5, '" + hex_of(b) + "')]\n" + kld::base::to_hex(joined) +
                "\n");

  // 17 MiB of segment bytes fit the limit; their hex text does not.
  const std::vector<std::uint8_t> big(17u << 20, 0x5A);
  const std::string hbig = hex_of(big);
  const std::vector<SalvageSegmentInput> large{{0, big, hbig, true}};
  // Two characters per byte turn the 17 MiB into 34 MiB of hex before any other text is added.
  auto refused = write_salvage_bundle(SELECTION, OBSERVATION, "{}", large);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "EXT recovery/session refused: salvage bundle exceeds limit");
}

TEST(ExtRecovery, TheReceiptNamesWhatWasPublishedAndNothingElse) {
  ExtOutputFolders f;
  f.write_image(std::vector<std::uint8_t>(4096, 3));
  auto spec = f.source_spec();
  ASSERT_TRUE(spec) << spec.error();
  const DiskSet destination{DESTINATION_DISK};
  auto id = ext_output_name_id(SELECTION, OBSERVATION);
  ASSERT_TRUE(id);
  const std::string name = *ext_output_file_name(ExtRecoveryOutcome::CurrentCopy, *id);
  auto location = prepare_ext_output(*spec, f.destination(name), destination, {}, f.topology());
  ASSERT_TRUE(location) << location.error();

  ExtRecoveryReceipt skeleton;
  skeleton.outcome = ExtRecoveryOutcome::NoContent;
  skeleton.selection = SELECTION;
  skeleton.observation_id = OBSERVATION;
  skeleton.mode = ExtReadMode::DigestVerified;
  skeleton.logical_bytes = 7;
  auto nothing = publish_ext_receipt(skeleton, {}, *location, destination, {}, f.topology());
  ASSERT_TRUE(nothing) << nothing.error();
  // Byte counts are quoted strings here, and path and output_sha256 are null when no file was
  // written. The whole text is compared, so a changed key order fails too.
  EXPECT_EQ(write_recovery_receipt(*nothing),
            "{\"outcome\":\"NoContent\",\"selection\":{\"evidence_digest\":\"" +
                SELECTION.evidence_digest +
                "\",\"row_id\":\"ext-evidence-v1:live:12\"},\"observation_id\":\"" + OBSERVATION +
                "\",\"mode\":\"DigestVerified\",\"logical_bytes\":\"7\",\"returned_bytes\":\"0\","
                "\"path\":null,\"stored_bytes\":\"0\",\"output_sha256\":null,\"historical\":null,"
                "\"historical_identity_proven\":false}");
  EXPECT_TRUE(std::filesystem::is_empty(f.destination_dir()));

  const std::vector<std::uint8_t> payload{1, 2, 3, 4, 5, 6, 7};
  ExtRecoveryReceipt copy = skeleton;
  copy.outcome = ExtRecoveryOutcome::CurrentCopy;
  copy.mode = ExtReadMode::Current;
  // Matches the seven bytes of payload and the logical size set in the skeleton.
  copy.returned_bytes = 7;
  auto published = publish_ext_receipt(copy, payload, *location, destination, {}, f.topology());
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(published->path, f.destination(name));
  EXPECT_EQ(published->stored_bytes, 7u);
  EXPECT_EQ(published->output_sha256, hex_of(payload));
  EXPECT_EQ(testing::read_bytes(f.destination(name)), payload);

  // The name depends on selection and observation only, so repeating the publish meets the file
  // just written. It must be refused, not overwritten.
  auto again = publish_ext_receipt(copy, payload, *location, destination, {}, f.topology());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), EXT_OUTPUT_EXISTS);

  const ExtGuard moved = [] {
    return std::expected<void, std::string>(std::unexpected("source moved"));
  };
  // Even an outcome that writes no file consults the guard, and the guard's text is passed on
  // unchanged.
  EXPECT_EQ(publish_ext_receipt(skeleton, {}, *location, destination, moved, f.topology()).error(),
            "source moved");
}

}  // namespace
}  // namespace kld::engine::ext
