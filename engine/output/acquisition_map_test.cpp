/*
 * Checks how the map's header is written, parsed and validated, how checkpoints change the map in
 * memory, and how they are appended to the image and map files. Most tests run a table of cases,
 * each starting from a fresh header, map or pair of files, so no case depends on another. The
 * apply tests pass their own digests and lengths and touch no file. The append tests follow the
 * fixed order of a checkpoint: check the entries, ask the fence, write the image bytes, ask the
 * fence again, write the record, and change the map in memory once that has succeeded.
 */
#include "engine/output/acquisition_map.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "engine/output/acquisition_map_test_support.h"

namespace kld::engine {
namespace {

using testing::bad;
using testing::filled;
using testing::map_invariant_error;
using testing::MapPair;
using testing::pending;
using testing::read_file;
using testing::rescued;
using testing::TempDir;
using testing::test_header;

// Owned strings, because the case tables hold their expected texts as std::string.
const std::string INVALID(INVALID_MAP_TEXT);
const std::string OPTIONS(INVALID_OPTIONS_TEXT);

TEST(acquisition_map_header, WritesTheKeysInOrderCompactlyAndReadsThemBack) {
  Header h = test_header();
  h.alignment = 8;
  h.options.retry = false;
  auto text = acquisition_header_text(h);
  ASSERT_TRUE(text) << text.error();
  // Pins the exact bytes: key order, no spaces, digests as lists of numbers. The header digest is
  // taken over this text, so another spelling of the same values would give another digest and
  // another chain.
  const std::string key_list =
      "{\"version\":1,\"source_key\":[90,90,90,90,90,90,90,90,90,90,90,90,90,90,90,90,90,90,90,"
      "90,90,90,90,90,90,90,90,90,90,90,90,90],\"source_size\":65536,\"logical\":512,"
      "\"physical\":4096,\"alignment\":8,\"start\":0,\"length\":32768,\"samples\":[{\"offset\":0,"
      "\"len\":512,\"digest\":[17,17,17,17,17,17,17,17,17,17,17,17,17,17,17,17,17,17,17,17,17,"
      "17,17,17,17,17,17,17,17,17,17,17]},{\"offset\":32768,\"len\":512,\"digest\":[34,34,34,34,"
      "34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34]}],"
      "\"output_id\":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1],"
      "\"map_id\":[2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2],"
      "\"options\":{\"block_bytes\":4096,\"retry\":false,\"sector_attempts\":2,"
      "\"retry_bytes\":536870912,\"max_seconds\":28800}}";
  EXPECT_EQ(*text, key_list);
  auto back = parse_acquisition_header(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, h);
  // An absent value is written as null and the key stays, because the reader refuses a header that
  // lacks it.
  h.physical.reset();
  h.alignment.reset();
  auto nulls = acquisition_header_text(h);
  ASSERT_TRUE(nulls);
  EXPECT_NE(nulls->find("\"physical\":null,\"alignment\":null"), std::string::npos);
  EXPECT_EQ(*parse_acquisition_header(*nulls), h);
}

// Replaces the first occurrence of `from` in the written header.
std::string edited_header(const std::string& from, const std::string& to) {
  std::string text = *acquisition_header_text(test_header());
  const auto at = text.find(from);
  // Returns a marker instead of the unedited header. The case loop looks for it, so an edit that
  // no longer matches fails by name and does not test a good header by mistake.
  if (at == std::string::npos) return "edit not found: " + from;
  return text.replace(at, from.size(), to);
}

TEST(acquisition_map_header, ReadsStrictly) {
  const std::string good = *acquisition_header_text(test_header());
  // "version" moved to the end.
  std::string reordered = edited_header("{\"version\":1,", "{");
  // Inserts before the last character, the closing brace of the object.
  reordered.insert(reordered.size() - 1, ",\"version\":1");
  // The first sample in the array form of a record.
  std::string sample_array = edited_header("{\"offset\":0,\"len\":512,\"digest\":", "[0,512,");
  // The edit above removed the sample's opening brace, so its closing one has to become a bracket.
  // The first "]},{" in the text ends the first sample, as the source key before it is followed by
  // a comma.
  sample_array.replace(sample_array.find("]},{"), 4, "]],{");
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
    std::string error_part;  // in the JSON reader's text
  };
  // The numbers too large for their type are chosen so that cutting them to size would give back
  // the good value: 4294967808 is 2^32 + 512, 258 is 256 + 2 and 346 is 256 + 90. A reader that
  // truncated would accept all three. Removing "90," from the source key leaves 31 bytes.
  const std::vector<Case> cases = {
      {"keys in another order", reordered, true, ""},
      {"whitespace after the object", good + " \n\t\r ", true, ""},
      {"text after the object", good + " x", false, "trailing characters"},
      {"a second object", good + "{}", false, "trailing characters"},
      {"a key missing", edited_header(",\"start\":0", ""), false, "missing field `start`"},
      {"null physical key missing", edited_header(",\"physical\":4096", ""), false,
       "missing field `physical`"},
      {"a key twice", edited_header("\"start\":0", "\"start\":0,\"start\":0"), false,
       "duplicate field `start`"},
      {"an unknown key", edited_header("\"start\":0", "\"start\":0,\"extra\":1"), false,
       "unknown field `extra`"},
      {"an unknown option", edited_header("\"max_seconds\"", "\"other\":1,\"max_seconds\""), false,
       "unknown field `other`"},
      {"an unknown sample key", edited_header("\"len\":512", "\"len\":512,\"x\":0"), false,
       "unknown field `x`"},
      {"the header as an array", "[1]", false, "struct Header"},
      {"a sample as an array", sample_array, false, "struct Sample"},
      {"options as a string", edited_header("\"options\":{", "\"options\":\"x\",\"y\":{"), false,
       "struct Options"},
      {"a number as text", edited_header("\"start\":0", "\"start\":\"0\""), false, "u64"},
      {"a float", edited_header("\"start\":0", "\"start\":0.0"), false, "u64"},
      {"logical beyond u32", edited_header("\"logical\":512", "\"logical\":4294967808"), false,
       "u32"},
      {"attempts beyond u8", edited_header("\"sector_attempts\":2", "\"sector_attempts\":258"),
       false, "u8"},
      {"a digest byte beyond 255", edited_header("[90,", "[346,"), false, "u8"},
      {"a short digest", edited_header("[90,", "["), false, "32"},
      {"retry as a number", edited_header("\"retry\":true", "\"retry\":1"), false, "boolean"},
      {"version negative", edited_header("\"version\":1", "\"version\":-1"), false, "u32"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.text.starts_with("edit not found")) << c.name << ": " << c.text;
    auto h = parse_acquisition_header(c.text);
    EXPECT_EQ(h.has_value(), c.accepted) << c.name << ": " << c.text;
    // Accepted cases have no error to look at. The others are matched on a part of the text, so
    // the position or wording around it may vary.
    if (!h && !c.error_part.empty()) {
      EXPECT_NE(h.error().find(c.error_part), std::string::npos) << c.name << ": " << h.error();
    }
  }
}

TEST(acquisition_map_header, ValidatesEveryRuleWithItsText) {
  using Edit = std::function<void(Header&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string expected;  // empty: valid
  };
  // An image of `n` one-sector copy blocks.
  const auto copy_blocks = [](std::uint64_t n) -> Edit {
    return [n](Header& h) {
      // With blocks as small as a sector, n is the number of copy blocks: a million of them make
      // 512,000,000 bytes. The source shrinks or grows to the same size, so the range still ends
      // within it and the block count alone decides.
      h.options.block_bytes = 512;
      h.length = n * 512;
      h.source_size = h.length;
      h.samples = {Sample{0, 512, filled(1)}, Sample{512, 512, filled(2)}};
    };
  };
  // Each case breaks one rule and keeps the others. The block above 16 MiB, for example, adds 512
  // so that it stays a whole number of sectors. Where a limit is inclusive, a neighbouring case
  // sits exactly on it. For the overflowing end, the start is 2^64 - 512, and adding the length
  // 32768 wraps to 32256, which would look like an end inside the 65536-byte source if the sum
  // were not checked.
  const std::vector<Case> cases = {
      {"valid", [](Header&) {}, ""},
      {"version 2", [](Header& h) { h.version = 2; }, INVALID},
      {"zero source key", [](Header& h) { h.source_key = {}; }, INVALID},
      {"zero source size", [](Header& h) { h.source_size = 0; }, INVALID},
      {"source size off sector", [](Header& h) { h.source_size += 1; }, INVALID},
      {"logical 1024", [](Header& h) { h.logical = 1024; }, INVALID},
      {"logical 4096",
       [](Header& h) {
         h.logical = 4096;
         // The default samples are 512 bytes long and would be off sector with 4096-byte sectors,
         // so they are replaced along with the size.
         h.samples = {Sample{0, 4096, filled(1)}, Sample{8192, 4096, filled(2)}};
       },
       ""},
      {"physical not a power of two", [](Header& h) { h.physical = 3072; }, INVALID},
      {"physical below logical", [](Header& h) { h.physical = 256; }, INVALID},
      {"physical above 64 KiB", [](Header& h) { h.physical = 131072; }, INVALID},
      {"physical 64 KiB", [](Header& h) { h.physical = 65536; }, ""},
      {"alignment zero", [](Header& h) { h.alignment = 0; }, INVALID},
      {"alignment not a power of two", [](Header& h) { h.alignment = 6; }, INVALID},
      {"start off sector", [](Header& h) { h.start = 100; }, INVALID},
      {"zero length", [](Header& h) { h.length = 0; }, INVALID},
      {"length off sector", [](Header& h) { h.length += 1; }, INVALID},
      {"range past the source", [](Header& h) { h.start = h.source_size - 512; }, INVALID},
      {"range end overflows", [](Header& h) { h.start = ~std::uint64_t{0} - 511; }, INVALID},
      {"range ends at the source end", [](Header& h) { h.start = h.source_size - h.length; }, ""},
      {"one sample", [](Header& h) { h.samples.resize(1); }, INVALID},
      {"six samples",
       [](Header& h) {
         h.samples.clear();
         // The six samples are disjoint, aligned and inside the source, so their number is what
         // gets them refused; five of the same kind pass below.
         for (int i = 0; i < 6; ++i) h.samples.push_back(Sample{512u * i, 512, filled(9)});
       },
       INVALID},
      {"five samples",
       [](Header& h) {
         h.samples.clear();
         for (int i = 0; i < 5; ++i) h.samples.push_back(Sample{512u * i, 512, filled(9)});
       },
       ""},
      {"zero output id", [](Header& h) { h.output_id = {}; }, INVALID},
      {"zero map id", [](Header& h) { h.map_id = {}; }, INVALID},
      {"map id equals output id", [](Header& h) { h.map_id = h.output_id; }, INVALID},
      {"block below logical", [](Header& h) { h.options.block_bytes = 256; }, OPTIONS},
      {"block above 16 MiB", [](Header& h) { h.options.block_bytes = 16'777'216 + 512; }, OPTIONS},
      {"block 16 MiB", [](Header& h) { h.options.block_bytes = 16'777'216; }, ""},
      {"block off sector", [](Header& h) { h.options.block_bytes = 1000; }, OPTIONS},
      {"attempts 0", [](Header& h) { h.options.sector_attempts = 0; }, OPTIONS},
      {"attempts 4", [](Header& h) { h.options.sector_attempts = 4; }, OPTIONS},
      {"attempts 3", [](Header& h) { h.options.sector_attempts = 3; }, ""},
      {"retry bytes above 2 GiB", [](Header& h) { h.options.retry_bytes = 2'147'483'649; },
       OPTIONS},
      {"retry bytes 2 GiB", [](Header& h) { h.options.retry_bytes = 2'147'483'648; }, ""},
      {"zero seconds", [](Header& h) { h.options.max_seconds = 0; }, OPTIONS},
      {"seconds above 48 hours", [](Header& h) { h.options.max_seconds = 172'801; }, OPTIONS},
      {"a million and one copy blocks", copy_blocks(1'000'001), OPTIONS},
      {"a million copy blocks", copy_blocks(1'000'000), ""},
      {"sample off sector", [](Header& h) { h.samples[1].offset += 1; }, INVALID},
      {"samples overlap", [](Header& h) { h.samples[1].offset = 0; }, INVALID},
      {"samples touch", [](Header& h) { h.samples[1].offset = 512; }, ""},
      {"zero sample length", [](Header& h) { h.samples[1].len = 0; }, INVALID},
      {"sample above 64 KiB", [](Header& h) { h.samples[0].len = 65536 + 512; }, INVALID},
      {"sample length off sector", [](Header& h) { h.samples[0].len = 500; }, INVALID},
      {"sample past the source", [](Header& h) { h.samples[1].offset = h.source_size; }, INVALID},
      {"zero sample digest", [](Header& h) { h.samples[0].digest = {}; }, INVALID},
      // Fields before options, options before samples.
      {"bad field and bad option",
       [](Header& h) {
         // Both errors are present at once, so the text shows which check runs first. Callers can
         // tell the two kinds apart by the text alone.
         h.version = 0;
         h.options.max_seconds = 0;
       },
       INVALID},
      {"bad option and bad sample",
       [](Header& h) {
         h.options.max_seconds = 0;
         h.samples[0].digest = {};
       },
       OPTIONS},
  };
  for (const auto& c : cases) {
    // A fresh header for each case, so that one edit does not carry over into the next.
    Header h = test_header();
    c.edit(h);
    auto ok = validate_acquisition_header(h);
    if (c.expected.empty()) {
      EXPECT_TRUE(ok) << c.name << ": " << ok.error();
    } else {
      ASSERT_FALSE(ok) << c.name;
      EXPECT_EQ(ok.error(), c.expected) << c.name;
    }
  }
}

TEST(acquisition_map_header, TheWriterValidatesBeforeWriting) {
  TempDir dir;
  const std::string path = dir.file("m.kldmap");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  Header h = test_header();
  // Above the largest number of attempts allowed, 3.
  h.options.sector_attempts = 9;
  auto made = encode_acquisition_map_header(fd, h);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), OPTIONS);
  // The refusal comes before the first write, so no partial header is left in the new file.
  EXPECT_TRUE(read_file(path).empty());
  ::close(fd);
}

TEST(acquisition_map_header, ANewMapIsOneUntriedRange) {
  MapPair pair(test_header());
  ASSERT_TRUE(pair.ok()) << pair.error();
  const auto& m = pair.map();
  const auto text = *acquisition_header_text(test_header());
  // 44 is the 8-byte magic, the 4-byte text length and the 32-byte digest. With no records yet,
  // the valid length equals the file size.
  EXPECT_EQ(m.map_file_length, 44 + text.size());
  EXPECT_EQ(read_file(pair.map_path()).size(), m.map_file_length);
  EXPECT_EQ(m.record_count, 0u);
  EXPECT_EQ(m.progress.phase, "copy");
  EXPECT_EQ(m.progress.untried, 32768u);
  ASSERT_EQ(m.ranges.size(), 1u);
  EXPECT_EQ(m.ranges.begin()->second, (MapRange{0, 32768, RangeState::Untried, 0, 0, {}}));
  const auto file = read_file(pair.map_path());
  // The digest covers the magic, the length and the text, 12 + text bytes, but not itself. It is
  // the first link of the chain, so the first record depends on the whole header.
  const auto d = kld::base::sha256(std::span<const std::uint8_t>(file).first(12 + text.size()));
  EXPECT_EQ(m.chain_digest, d);
  EXPECT_EQ(map_invariant_error(m), "");
}

// A fresh map of 64 sectors, blocks of 8 sectors, 2 sector attempts.
AcquisitionMap fresh() {
  // Built in memory without a file, so the header digest is an arbitrary value. The layout gives
  // copy blocks of 4096 bytes, an image of 32768 and a limit of 2 attempts, which the cases below
  // rely on.
  const Header h = test_header();
  const std::string text = *acquisition_header_text(h);
  return new_acquisition_map(h, filled(0xab), text.size());
}

std::expected<void, std::string> apply(AcquisitionMap& m, std::vector<MapRangeEntry> entries) {
  // The digest is the record's number repeated and the length follows from the number of entries,
  // so a test can work out both: after the sixth record the chain digest is filled(6).
  return apply_map_checkpoint(m, entries, filled(static_cast<std::uint8_t>(m.record_count + 1)),
                              map_record_bytes(entries.size()));
}

TEST(acquisition_map_apply, RefusesWhatDoesNotFitAndChangesNothing) {
  using Steps = std::vector<std::vector<MapRangeEntry>>;
  struct Case {
    std::string name;
    Steps before;                        // applied first, must succeed
    std::vector<MapRangeEntry> refused;  // then refused
  };
  // An entry must start at the start of a pending or untried range and end within it, so
  // pending(0, 1536) is refused once [0, 1024) is a range of its own, although all its bytes are
  // still open. Bad needs a pending sector one attempt below the limit of 2. A pending entry may
  // not raise the retry unit or lower the attempts. In the overflow case, 2^64 - 512 + 1024 wraps
  // to 512, a small end that must not be believed.
  const std::vector<Case> cases = {
      {"two entries, first pending", {}, {pending(0, 512, 512), pending(512, 512, 512)}},
      {"two entries, pending then rescued", {}, {pending(0, 512, 512), rescued(512, 512)}},
      {"two entries not adjacent", {}, {rescued(0, 512), pending(1024, 512, 512)}},
      {"two entries overlapping", {}, {rescued(0, 1024), pending(512, 512, 512)}},
      {"two rescued entries", {}, {rescued(0, 512), rescued(512, 512)}},
      {"no entries", {}, {}},
      {"three entries", {}, {rescued(0, 512), pending(512, 512, 512), pending(1024, 512, 512)}},
      {"bad over untried", {}, {bad(0, 512, 2)}},
      {"bad with attempts 1 after 1", {{pending(0, 512, 512, 1)}}, {bad(0, 512, 1)}},
      {"bad with attempts 2 after 0", {{pending(0, 512, 512, 0)}}, {bad(0, 512, 2)}},
      {"bad longer than a sector", {{pending(0, 1024, 512, 1)}}, {bad(0, 1024, 2)}},
      {"bad with a digest",
       {{pending(0, 512, 512, 1)}},
       {MapRangeEntry{0, 512, RangeState::Bad, 2, 0, filled(1)}}},
      {"end past the length", {}, {pending(32768 - 512, 1024, 512)}},
      {"start at the length", {}, {pending(32768, 512, 512)}},
      {"end overflows", {}, {pending(~std::uint64_t{0} - 511, 1024, 512)}},
      {"length above block_bytes", {}, {pending(0, 4096 + 512, 512)}},
      {"zero length", {}, {pending(0, 0, 512)}},
      {"start off sector", {}, {pending(100, 512, 512)}},
      {"length off sector", {}, {pending(0, 600, 512)}},
      {"not at a range start", {}, {pending(512, 512, 512)}},
      {"past the holding range", {{pending(0, 1024, 512)}}, {pending(0, 1536, 512)}},
      {"over a rescued range", {{rescued(0, 512)}}, {pending(0, 512, 512)}},
      {"over a bad range", {{pending(0, 512, 512, 1)}, {bad(0, 512, 2)}}, {pending(0, 512, 512)}},
      {"rescued with a zero digest", {}, {MapRangeEntry{0, 512, RangeState::Rescued, 0, 0, {}}}},
      {"rescued with a retry unit",
       {},
       {MapRangeEntry{0, 512, RangeState::Rescued, 0, 512, filled(1)}}},
      {"rescued with attempts", {}, {MapRangeEntry{0, 512, RangeState::Rescued, 1, 0, filled(1)}}},
      {"pending with a digest",
       {},
       {MapRangeEntry{0, 512, RangeState::Pending, 0, 512, filled(1)}}},
      {"pending unit zero", {}, {pending(0, 512, 0)}},
      {"pending unit off sector", {}, {pending(0, 1024, 700)}},
      {"pending unit above block_bytes", {}, {pending(0, 1024, 8192)}},
      {"pending attempts at the limit", {}, {pending(0, 512, 512, 2)}},
      {"pending unit grows", {{pending(0, 1024, 512)}}, {pending(0, 512, 1024)}},
      {"pending attempts shrink", {{pending(0, 512, 512, 1)}}, {pending(0, 512, 512, 0)}},
      {"untried state", {}, {MapRangeEntry{0, 512, RangeState::Untried, 0, 0, {}}}},
      {"state 4", {}, {MapRangeEntry{0, 512, static_cast<RangeState>(4), 0, 0, {}}}},
      // All or nothing: the first entry alone would fit.
      {"second entry bad unit", {}, {rescued(0, 512), pending(512, 512, 0)}},
      {"second entry past the range",
       {{pending(0, 1024, 512)}},
       {rescued(0, 512), pending(512, 1024, 512)}},
  };
  for (const auto& c : cases) {
    AcquisitionMap m = fresh();
    bool setup = true;
    // Once a step fails, the && skips the rest, and the assertion below reports a broken setup
    // instead of a wrong refusal.
    for (const auto& step : c.before) setup = setup && apply(m, step).has_value();
    ASSERT_TRUE(setup) << c.name;
    // Copies taken before the refused call. Comparing them afterwards shows that a pair whose
    // first entry fits is not half applied when its second does not.
    const auto ranges = m.ranges;
    const auto progress = m.progress;
    const auto digest = m.chain_digest;
    const auto length = m.map_file_length;
    auto r = apply(m, c.refused);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), INVALID) << c.name;
    EXPECT_EQ(m.ranges, ranges) << c.name;
    EXPECT_EQ(m.progress, progress) << c.name;
    EXPECT_EQ(m.chain_digest, digest) << c.name;
    EXPECT_EQ(m.map_file_length, length) << c.name;
    EXPECT_EQ(map_invariant_error(m), "") << c.name;
  }
}

TEST(acquisition_map_apply, ReplacesTheFrontAndKeepsTheRest) {
  AcquisitionMap m = fresh();
  const auto start_length = m.map_file_length;
  // A copy block that failed: its 8 sectors wait with retry unit 4096.
  ASSERT_TRUE(apply(m, {pending(0, 4096, 4096, 1)}));
  // A rescued front of the pending range leaves its rest's unit and attempts.
  ASSERT_TRUE(apply(m, {rescued(0, 512)}));
  EXPECT_EQ(m.ranges.at(0).state, RangeState::Rescued);
  // The rest keeps what the failed block recorded, one attempt and a retry unit of 4096; only its
  // start and length change, to 512 and 4096 - 512 = 3584.
  EXPECT_EQ(m.ranges.at(512), (MapRange{512, 3584, RangeState::Pending, 1, 4096, {}}));
  EXPECT_EQ(m.progress.pending, 3584u);
  EXPECT_EQ(m.progress.rescued, 512u);
  // The set holds the start offsets of pending ranges, so cutting the front off a range has to
  // move its key from 0 to 512.
  EXPECT_EQ(m.pending, (std::set<std::uint64_t>{512}));
  // The retry pass halves the unit; the next failure there becomes bad.
  ASSERT_TRUE(apply(m, {pending(512, 512, 512, 1)}));
  ASSERT_TRUE(apply(m, {bad(512, 512, 2)}));
  EXPECT_EQ(m.progress.bad, 512u);
  // A rescued block with the failing sector after it, in one record.
  ASSERT_TRUE(apply(m, {rescued(4096, 3584), pending(7680, 512, 512)}));
  EXPECT_EQ(m.ranges.at(7680).state, RangeState::Pending);
  EXPECT_EQ(m.ranges.at(8192).state, RangeState::Untried);
  // The pair took [4096, 8192), so the untried range now begins at 8192 and its key moves with it.
  EXPECT_EQ(m.untried, (std::set<std::uint64_t>{8192}));
  // The second entry may take a whole untried range after the first.
  ASSERT_TRUE(apply(m, {rescued(8192, 4096), pending(12288, 512, 512)}));
  EXPECT_EQ(m.record_count, 6u);
  EXPECT_EQ(m.progress.checkpoints, 6u);
  // Four records had one entry and two had a pair: 4 * 89 + 2 * 145 = 646 bytes.
  EXPECT_EQ(m.map_file_length, start_length + 4 * 89 + 2 * 145);
  EXPECT_EQ(m.chain_digest, filled(6));
  EXPECT_EQ(map_invariant_error(m), "");
  // The four totals divide the image without gaps: 8192 rescued, 512 bad, 3072 + 512 + 512 = 4096
  // pending and 19968 untried make 32768.
  EXPECT_EQ(m.progress.rescued + m.progress.bad + m.progress.pending + m.progress.untried, 32768u);
}

TEST(acquisition_map_apply, TheLastSectorAndTheWholeImage) {
  AcquisitionMap m = fresh();
  // Rescues the first seven blocks, up to 28672, and leaves the eighth for the pair below.
  for (std::uint64_t at = 0; at < 32768 - 4096; at += 4096)
    ASSERT_TRUE(apply(m, {rescued(at, 4096)}));
  // The last block fails at its last sector, which is retried and rescued.
  ASSERT_TRUE(apply(m, {rescued(32768 - 4096, 3584), pending(32768 - 512, 512, 512)}));
  // The pair ends exactly at the image end, so no empty untried range may stay behind.
  EXPECT_TRUE(m.untried.empty());
  EXPECT_EQ(m.pending, (std::set<std::uint64_t>{32768 - 512}));
  // Replaces a whole range, which leaves no rest; the pending set must become empty too.
  ASSERT_TRUE(apply(m, {rescued(32768 - 512, 512)}));
  EXPECT_EQ(m.progress.rescued, 32768u);
  EXPECT_TRUE(m.pending.empty());
  EXPECT_EQ(map_invariant_error(m), "");
  // Nothing is left to replace.
  EXPECT_FALSE(apply(m, {pending(0, 512, 512)}));
}

// ---------------------------------------------------------------------------
// Appending

struct Fence {
  int calls = 0;
  // The default of -1 matches no call, because counting starts at 0.
  int refuse_at = -1;  // the call (from 0) that refuses
  MapFence fn() {
    // Captures this, so the Fence has to outlive the callable, and the test can read the number of
    // calls from it afterwards.
    return [this]() -> std::expected<void, std::string> {
      // Refuses at exactly one call and allows the calls after it, so a caller that went on after
      // a refusal would show up in the count.
      if (calls++ == refuse_at) return std::unexpected(std::string("fence moved"));
      return {};
    };
  }
};

std::vector<std::uint8_t> image_bytes_for(const MapRangeEntry& e) {
  std::vector<std::uint8_t> b(e.length);
  // Each byte depends on its offset in the image and not in the buffer, so data written at the
  // wrong place does not compare equal.
  for (std::uint64_t i = 0; i < e.length; ++i) b[i] = testing::image_byte(e.start + i);
  return b;
}

TEST(acquisition_map_append, WritesTheImageThenTheRecordAndReadsBack) {
  MapPair pair(test_header());
  ASSERT_TRUE(pair.ok()) << pair.error();
  const auto header_length = pair.map().map_file_length;
  ASSERT_TRUE(pair.append({rescued(0, 4096)}));
  ASSERT_TRUE(pair.append({rescued(4096, 1024), pending(5120, 512, 512)}));
  ASSERT_TRUE(pair.append({pending(5120, 512, 512, 1)}));
  // A one-entry, a two-entry and another one-entry record: 89 + 145 + 89 = 323 bytes after the
  // header.
  EXPECT_EQ(read_file(pair.map_path()).size(), header_length + 89 + 145 + 89);
  EXPECT_EQ(pair.map().map_file_length, header_length + 89 + 145 + 89);
  const auto image = read_file(pair.image_path());
  ASSERT_EQ(image.size(), 32768u);
  for (std::uint64_t i = 0; i < 5120; ++i) ASSERT_EQ(image[i], testing::image_byte(i)) << i;
  // The sector at 5120 is pending. Its bytes were not written, and the image still holds zero
  // there at its full size.
  EXPECT_EQ(image[5120], 0);
  auto back = pair.read_back();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->ranges, pair.map().ranges);
  EXPECT_EQ(back->chain_digest, pair.map().chain_digest);
  EXPECT_EQ(back->progress, pair.map().progress);
  EXPECT_EQ(back->map_file_length, pair.map().map_file_length);
}

TEST(acquisition_map_append, RefusesBeforeAnyWrite) {
  struct Case {
    std::string name;
    std::vector<MapRangeEntry> entries;
    std::uint64_t records;  // the map's record count beforehand
    std::string expected;
  };
  const std::vector<Case> cases = {
      // The count seam: the map claims a full chain already.
      {"the 2,000,001st record", {rescued(0, 512)}, 2'000'000, std::string(CHECKPOINT_LIMIT_TEXT)},
      {"no entries", {}, 0, std::string(CHECKPOINT_LIMIT_TEXT)},
      {"three entries",
       {rescued(0, 512), pending(512, 512, 512), pending(1024, 512, 512)},
       0,
       std::string(CHECKPOINT_LIMIT_TEXT)},
      {"an inconsistent entry", {bad(0, 512, 2)}, 0, INVALID},
      {"an inconsistent second entry", {rescued(0, 512), pending(1024, 512, 512)}, 0, INVALID},
  };
  for (const auto& c : cases) {
    MapPair pair(test_header());
    ASSERT_TRUE(pair.ok()) << pair.error();
    // Sets the count directly, as writing two million records first would take far too long. The
    // limit is checked against this field.
    pair.map().record_count = c.records;
    const auto map_before = read_file(pair.map_path());
    const auto image_before = read_file(pair.image_path());
    const auto ranges = pair.map().ranges;
    Fence fence;
    // Unlike the zeros of the new image, so a stray write would show in the comparison below.
    std::vector<std::uint8_t> bytes(512, 0xee);
    auto r = append_map_checkpoint(pair.map(), c.entries, ImageBytes{0, bytes}, pair.image_fd(),
                                   pair.map_fd(), fence.fn());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
    // The fence is not asked at all: the entries are checked before the first step that could lead
    // to a write.
    EXPECT_EQ(fence.calls, 0) << c.name;
    EXPECT_EQ(read_file(pair.map_path()), map_before) << c.name;
    EXPECT_EQ(read_file(pair.image_path()), image_before) << c.name;
    EXPECT_EQ(pair.map().ranges, ranges) << c.name;
  }
}

TEST(acquisition_map_append, RefusesImageBytesOutsideTheImage) {
  MapPair pair(test_header());
  ASSERT_TRUE(pair.ok()) << pair.error();
  const auto e = rescued(32768 - 512, 512);
  // The entry itself fits, but 1024 bytes from 32256 would end at 33280, 512 past the image, and
  // writing them would make the file grow.
  std::vector<std::uint8_t> bytes(1024, 1);
  Fence fence;
  auto r = append_map_checkpoint(pair.map(), std::vector{e}, ImageBytes{32768 - 512, bytes},
                                 pair.image_fd(), pair.map_fd(), fence.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), INVALID);
  EXPECT_EQ(read_file(pair.image_path()).size(), 32768u);
  EXPECT_EQ(fence.calls, 0);
}

TEST(acquisition_map_append, TheFenceStopsEachWrite) {
  // An append with image bytes asks the fence twice, before the image write and before the record
  // write; each round refuses at one of them.
  for (int refuse_at : {0, 1}) {
    MapPair pair(test_header());
    ASSERT_TRUE(pair.ok()) << pair.error();
    const auto map_before = read_file(pair.map_path());
    const auto e = rescued(0, 4096);
    const auto bytes = image_bytes_for(e);
    Fence fence{0, refuse_at};
    auto r = append_map_checkpoint(pair.map(), std::vector{e}, ImageBytes{0, bytes},
                                   pair.image_fd(), pair.map_fd(), fence.fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "fence moved");
    // The append stops at the refusal, so there is one call when the first is refused and two when
    // the second is.
    EXPECT_EQ(fence.calls, refuse_at + 1);
    EXPECT_EQ(read_file(pair.map_path()), map_before);
    // Before the image write nothing is stored; after it the bytes are there
    // but no record declares them.
    const auto image = read_file(pair.image_path());
    EXPECT_EQ(image[0], refuse_at == 0 ? 0 : bytes[0]);
    // The map in memory follows the record and not the image, so bytes that were written without a
    // record still count as untried.
    EXPECT_EQ(pair.map().record_count, 0u);
    EXPECT_EQ(pair.map().progress.rescued, 0u);
  }
}

TEST(acquisition_map_append, TakesTheRescuedDigestFromTheImageBytes) {
  constexpr std::uint64_t MIB = 1 << 20;
  struct Case {
    std::string name;
    std::uint64_t sectors;  // of 512 bytes; one copy block covers them all
    std::uint64_t entry_length;
    std::uint64_t bytes_offset, bytes_length;  // of the image bytes handed over
    int refuse_at;                             // the fence call that refuses, or -1
    std::string expected;                      // empty: the record is stored
  };
  const std::vector<Case> cases = {
      {"a sector run hashed in line", 64, 4096, 0, 4096, -1, ""},
      {"a copy block hashed beside the write", 8192, 4 * MIB, 0, 4 * MIB, -1, ""},
      {"bytes off the entry's start", 64, 4096, 512, 4096, -1, INVALID},
      {"bytes shorter than the entry", 8192, 4 * MIB, 0, 2 * MIB, -1, INVALID},
      {"the fence moves after the image write", 8192, 4 * MIB, 0, 4 * MIB, 1, "fence moved"},
  };
  for (const auto& c : cases) {
    // The block size is set to the whole image, 32768 bytes or 4 MiB, because an entry may not be
    // longer than a block.
    MapPair pair(test_header(c.sectors, 512, static_cast<std::uint32_t>(c.sectors * 512)));
    ASSERT_TRUE(pair.ok()) << c.name << ": " << pair.error();
    const auto map_before = read_file(pair.map_path());
    const MapRangeEntry expected_entry = rescued(0, c.entry_length);
    MapRangeEntry e = expected_entry;
    // A rescued entry with a zero digest is refused by the map, so the record can only be stored
    // if the append fills the digest in from the image bytes.
    e.digest = {};
    const auto bytes =
        image_bytes_for(MapRangeEntry{c.bytes_offset, c.bytes_length, RangeState::Rescued});
    Fence fence{0, c.refuse_at};
    auto r = append_map_checkpoint(pair.map(), std::vector{e}, ImageBytes{c.bytes_offset, bytes},
                                   pair.image_fd(), pair.map_fd(), fence.fn(),
                                   RescuedDigest::OfImageBytes);
    if (!c.expected.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.expected) << c.name;
      EXPECT_EQ(read_file(pair.map_path()), map_before) << c.name;
      EXPECT_EQ(pair.map().record_count, 0u) << c.name;
      EXPECT_EQ(pair.map().progress.rescued, 0u) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    // The stored digest must equal the one the expected entry was made with, so hashing during the
    // append gives the same result as hashing beforehand.
    EXPECT_EQ(pair.map().ranges.at(0), expected_entry) << c.name;
    auto back = pair.read_back();
    ASSERT_TRUE(back) << c.name << ": " << back.error();
    EXPECT_EQ(back->ranges, pair.map().ranges) << c.name;
    // The independent reader hashes the image bytes itself.
    auto line = testing::oracle_map_line(pair.image_path());
    ASSERT_TRUE(line) << c.name << ": kldmap_check.py refused or did not run";
    EXPECT_TRUE(line->starts_with(testing::map_line_front(*back))) << c.name << ": " << *line;
  }
}

TEST(acquisition_map_append, AWriteFailureGivesTheSystemTextAndLeavesTheMap) {
  MapPair pair(test_header());
  ASSERT_TRUE(pair.ok()) << pair.error();
  // Writing through a descriptor opened for reading fails with EBADF, which gives a real system
  // error without filling a disk.
  const int read_only = ::open(pair.map_path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  const auto ranges = pair.map().ranges;
  // A pending entry brings no image bytes, so nullopt is passed and the record is the first thing
  // written.
  auto r = append_map_checkpoint(pair.map(), std::vector{pending(0, 512, 512)}, std::nullopt,
                                 pair.image_fd(), read_only,
                                 []() -> std::expected<void, std::string> { return {}; });
  ::close(read_only);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::strerror(EBADF));
  // The map in memory changes after the record is stored. If it changed earlier, a failed write
  // would leave it ahead of the file.
  EXPECT_EQ(pair.map().ranges, ranges);
  EXPECT_EQ(pair.map().record_count, 0u);
}

TEST(acquisition_map_append, ANewRecordOverwritesATornTail) {
  MapPair pair(test_header());
  ASSERT_TRUE(pair.ok()) << pair.error();
  ASSERT_TRUE(pair.append({rescued(0, 4096)}));
  // A crash left 50 bytes of a one-entry record behind.
  auto file = read_file(pair.map_path());
  const auto valid = file.size();
  file.push_back(1);
  // The count byte 1 announces 89 bytes, and only 50 are there, so the reader takes the tail for a
  // torn record and ends the valid length before it.
  file.resize(valid + 50, 0x77);
  testing::write_file(pair.map_path(), file);
  auto torn = pair.read_back();
  ASSERT_TRUE(torn) << torn.error();
  EXPECT_EQ(torn->map_file_length, valid);
  EXPECT_EQ(torn->record_count, 1u);
  // The resumed run appends at the valid length.
  pair.map() = std::move(*torn);
  ASSERT_TRUE(pair.append({rescued(4096, 4096), pending(8192, 512, 512)}));
  // The new record of 145 bytes starts where the torn one did and covers its 50 bytes, so the file
  // ends with the record.
  EXPECT_EQ(read_file(pair.map_path()).size(), valid + 145);
  auto back = pair.read_back();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->record_count, 2u);
  EXPECT_EQ(back->ranges, pair.map().ranges);
  auto line = testing::oracle_map_line(pair.image_path());
  ASSERT_TRUE(line) << "kldmap_check.py refused or did not run";
  EXPECT_TRUE(line->starts_with(testing::map_line_front(*back))) << *line;
}

}  // namespace
}  // namespace kld::engine
