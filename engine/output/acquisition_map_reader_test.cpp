/*
 * Checks the map reader against files the writer made and against files damaged in one place, then
 * the range queries and the check of the rescued image bytes. Written stores six records through a
 * MapPair; its tests read that file back, or copy its bytes, change something and read the copy.
 * Refusals are compared by text, because the reader reports broken framing, bad JSON, low memory
 * and cancellation differently. The query tests need no file: they build an AcquisitionMap with
 * apply_map_checkpoint, or fill its ranges directly, and compare totals and segments with sums
 * worked out by hand.
 */
#include "engine/output/acquisition_map_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "engine/output/acquisition_map_test_support.h"

namespace kld::engine {
namespace {

using testing::bad;
using testing::filled;
using testing::framed;
using testing::map_invariant_error;
using testing::MapPair;
using testing::pending;
using testing::read_file;
using testing::read_map_bytes;
using testing::rescued;
using testing::TempDir;
using testing::test_header;

const std::string INVALID(INVALID_MAP_TEXT);

// A map with records of every kind, written through the writer.
struct Written {
  MapPair pair{test_header()};
  std::size_t header_text = 0;
  // Leaves rescued [0, 512), bad [512, 1024), pending [1024, 4096), rescued [4096, 6144), pending
  // [6144, 6656), rescued [6656, 10752) and the rest untried. The order matters: an entry must
  // start where a replaceable range starts, and a sector turns bad only after a pending entry with
  // one attempt less. A constructor cannot use ASSERT, so a failed step leaves header_text at 0,
  // which the tests check first.
  Written() {
    header_text = acquisition_header_text(test_header())->size();
    bool ok = pair.ok();
    ok = ok && pair.append({pending(0, 4096, 4096)}).has_value();
    ok = ok && pair.append({rescued(0, 512)}).has_value();
    ok = ok && pair.append({pending(512, 512, 512, 1)}).has_value();
    ok = ok && pair.append({bad(512, 512, 2)}).has_value();
    ok = ok && pair.append({rescued(4096, 2048), pending(6144, 512, 512)}).has_value();
    ok = ok && pair.append({rescued(6656, 4096)}).has_value();
    if (!ok) header_text = 0;
  }
  std::vector<std::uint8_t> bytes() const { return read_file(pair.map_path()); }
  // The frame is 8 bytes of magic, a 4-byte text length, the text and a 32-byte digest, so the
  // first record's count byte sits at 12 + text + 32.
  std::size_t records_at() const { return 44 + header_text; }
};

TEST(acquisition_map_reader, ReadsWhatTheWriterWrote) {
  Written w;
  ASSERT_NE(w.header_text, 0u);
  auto m = w.pair.read_back();
  // The message after << is evaluated only when the assertion fails, so error() is not called on a
  // map that was read.
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->header, test_header());
  EXPECT_EQ(m->ranges, w.pair.map().ranges);
  EXPECT_EQ(m->progress, w.pair.map().progress);
  EXPECT_EQ(m->chain_digest, w.pair.map().chain_digest);
  EXPECT_EQ(m->record_count, 6u);
  EXPECT_EQ(m->map_file_length, w.bytes().size());
  // Records do not carry these three counters, so a map that was read back starts them at zero;
  // one sum covers all three.
  EXPECT_EQ(m->progress.attempts + m->progress.read_bytes + m->progress.elapsed_ms, 0u);
  EXPECT_EQ(map_invariant_error(*m), "");
}

TEST(acquisition_map_reader, TheIndependentReaderAgrees) {
  Written w;
  ASSERT_NE(w.header_text, 0u);
  auto line = testing::oracle_map_line(w.pair.image_path());
  ASSERT_TRUE(line) << "kldmap_check.py refused or did not run";
  EXPECT_TRUE(line->starts_with(testing::map_line_front(w.pair.map()))) << *line;
  // And it refuses what this reader refuses.
  auto b = w.bytes();
  // The stored digest stays as it was, so the first record no longer matches the chain.
  b[w.records_at() + 5] ^= 1;
  testing::write_file(w.pair.map_path(), b);
  EXPECT_FALSE(testing::oracle_map_line(w.pair.image_path()));
}

TEST(acquisition_map_reader, RefusesBrokenFraming) {
  TempDir dir;
  const std::string text = *acquisition_header_text(test_header());
  const auto good = framed(text);
  ASSERT_TRUE(read_map_bytes(dir, good));
  auto with_h = [&](std::uint32_t h) {
    auto b = good;
    // Overwrites the text length at byte 8 and leaves the file size alone. With the text size plus
    // one, the frame needs one byte more than the file holds.
    kld::base::put_le<std::uint32_t>(b, 8, h);
    return b;
  };
  auto bad_magic = good;
  bad_magic[7] = '2';
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"43 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 43)},
      {"H = 0", with_h(0)},
      {"H + 44 past the end", with_h(static_cast<std::uint32_t>(text.size() + 1))},
      {"H above 65,536", with_h(65'537)},
      {"bad magic", bad_magic},
      {"header cut inside the digest", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
  };
  for (const auto& c : cases) {
    auto m = read_map_bytes(dir, c.bytes);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error(), INVALID) << c.name;
  }
}

TEST(acquisition_map_reader, RefusesAFileLongerThanTheLargestMap) {
  TempDir dir;
  auto bytes = framed(*acquisition_header_text(test_header()));
  const std::string path = dir.file("big.kldmap");
  testing::write_file(path, bytes);
  // The largest parts the other tests allow are 44 bytes of framing, 65,536 of header text and
  // 2,000,000 records of 145 bytes, together 290,065,580, so this length is beyond any of them.
  // Growing the file with truncate avoids writing that much data.
  ASSERT_EQ(::truncate(path.c_str(), 290'065'601), 0);
  auto file = kld::platform::ReadOnlyFile::open(path);
  ASSERT_TRUE(file);
  // A fixed answer keeps the result independent of how much memory the test machine has free.
  auto m = read_acquisition_map(*file, nullptr, [] { return false; });
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), INVALID);
}

TEST(acquisition_map_reader, HeaderTextUpTo64KiB) {
  TempDir dir;
  const std::string text = *acquisition_header_text(test_header());
  // JSON whitespace pads the text to the size under test.
  for (std::size_t size : {std::size_t{65'536}, std::size_t{65'537}}) {
    const std::string padded = text + std::string(size - text.size(), ' ');
    auto m = read_map_bytes(dir, framed(padded));
    if (size == 65'536) {
      ASSERT_TRUE(m) << m.error();
      // No records follow the header, so the valid length is the whole file, 65,580 bytes.
      EXPECT_EQ(m->map_file_length, 44u + 65'536u);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), INVALID);
    }
  }
}

TEST(acquisition_map_reader, HeaderTextRulesAndTheirTexts) {
  TempDir dir;
  Header h = test_header();
  h.options.block_bytes = 100;
  // The text is written even though 100 is below the 512-byte sector; the refusal comes from
  // validating the parsed header. The digest and the JSON are right here, so the options text
  // shows that the reader got that far.
  auto m = read_map_bytes(dir, framed(*acquisition_header_text(h)));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), INVALID_OPTIONS_TEXT);
  h = test_header();
  h.version = 7;
  m = read_map_bytes(dir, framed(*acquisition_header_text(h)));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), INVALID);
  // A parse failure gives the JSON reader's own text.
  m = read_map_bytes(dir, framed("{\"version\":1}"));
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().find("missing field"), std::string::npos) << m.error();
  // The byte 0xff is not valid UTF-8 and stands where a key should begin, so the text fails as
  // JSON before any header rule is applied.
  m = read_map_bytes(dir, framed("{\"version\":1,\xff}"));
  ASSERT_FALSE(m);
  EXPECT_NE(m.error(), INVALID);
}

TEST(acquisition_map_reader, AnyChangedByteIsRefused) {
  Written w;
  ASSERT_NE(w.header_text, 0u);
  TempDir dir;
  const auto good = w.bytes();
  for (std::size_t i = 0; i < good.size(); ++i) {
    auto b = good;
    // Flipping the low bit turns a count byte of 1 into 0 and of 2 into 3. Neither is a valid
    // count, so a changed count cannot pass for a torn record. The other record bytes keep the
    // record whole, and its digest then fails.
    b[i] ^= 0x01;
    auto m = read_map_bytes(dir, b);
    ASSERT_FALSE(m) << "byte " << i;
    // A header byte may turn the text into another parse error; a record byte
    // must fail the chain.
    if (i >= w.records_at()) {
      EXPECT_EQ(m.error(), INVALID) << "byte " << i;
    }
  }
}

TEST(acquisition_map_reader, TornTails) {
  Written w;
  ASSERT_NE(w.header_text, 0u);
  TempDir dir;
  const auto good = w.bytes();
  struct Case {
    std::string name;
    std::vector<std::uint8_t> tail;
    bool accepted;
  };
  // A one-entry record has 1 + 56 + 32 = 89 bytes and a two-entry record 145. So 50 and 144 bytes
  // are partial, while 89 bytes form a whole record whose digest is checked and found wrong.
  std::vector<std::uint8_t> fifty(50, 0x33);
  fifty[0] = 1;
  std::vector<std::uint8_t> two_short(144, 0x44);
  two_short[0] = 2;
  std::vector<std::uint8_t> one_full(89, 0x55);
  one_full[0] = 1;
  const std::vector<Case> cases = {
      {"50 bytes of a one-entry record", fifty, true},
      {"a lone count byte 1", {1}, true},
      {"144 bytes of a two-entry record", two_short, true},
      {"a lone 0 byte", {0}, false},
      {"a lone 3 byte", {3}, false},
      {"a whole record with a wrong digest", one_full, false},
  };
  for (const auto& c : cases) {
    auto b = good;
    b.insert(b.end(), c.tail.begin(), c.tail.end());
    auto m = read_map_bytes(dir, b);
    ASSERT_EQ(m.has_value(), c.accepted) << c.name << (m ? "" : ": " + m.error());
    if (m) {
      // The torn bytes are left out of the valid length, which is where the next append has to
      // write.
      EXPECT_EQ(m->map_file_length, good.size()) << c.name;
      EXPECT_EQ(m->record_count, 6u) << c.name;
      EXPECT_EQ(m->chain_digest, w.pair.map().chain_digest) << c.name;
    } else {
      EXPECT_EQ(m.error(), INVALID) << c.name;
    }
  }
}

TEST(acquisition_map_reader, RefusesStoredFieldsEvenWithARightDigest) {
  Written w;
  ASSERT_NE(w.header_text, 0u);
  TempDir dir;
  const auto good = w.bytes();
  // Skips the count byte, so a case's offset counts from the entry's own first byte: 16 is the
  // state, 17 the attempts.
  const std::size_t first_entry = w.records_at() + 1;
  struct Case {
    std::string name;
    std::size_t offset;  // from the first record's first entry
    std::uint8_t value;
  };
  const std::vector<Case> cases = {
      {"reserved low byte", 18, 1},
      {"reserved high byte", 19, 0x80},
      {"state 0", 16, 0},
      {"state 4", 16, 4},
      // Decodes, but the map cannot take it.
      {"a pending entry with attempts at the limit", 17, 2},
  };
  for (const auto& c : cases) {
    auto b = good;
    b[first_entry + c.offset] = c.value;
    // Computes the digests again after the edit; otherwise the chain would refuse the file first
    // and the field rules would go untested.
    testing::rechain(b, w.header_text);
    auto m = read_map_bytes(dir, b);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error(), INVALID) << c.name;
  }
  // The rechaining itself keeps a good map good.
  auto same = good;
  testing::rechain(same, w.header_text);
  EXPECT_EQ(same, good);
}

// Counts its calls; says "low" from call `low_at` on.
struct MemoryProbe {
  // Shared, because std::function copies its callable; every copy then adds to the count the test
  // reads.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  int low_at = -1;
  MemoryReserveCheck fn() const {
    // With low_at below zero the && stops early and nothing is counted, so a probe that should
    // count without reporting low memory needs a large low_at such as 1000.
    return [c = calls, at = low_at] { return at >= 0 && (*c)++ >= at; };
  }
};

// A map of `n` one-sector rescued records, built in memory.
std::vector<std::uint8_t> many_records(std::size_t n) {
  // One sector more than there are records, so the last sector stays untried.
  Header h = test_header(n + 1);
  const std::string text = *acquisition_header_text(h);
  auto bytes = framed(text);
  Digest32 chain;
  // The chain starts from the header digest, the last 32 bytes of the frame; each record's digest
  // then feeds the next one.
  std::copy(bytes.end() - 32, bytes.end(), chain.begin());
  for (std::size_t i = 0; i < n; ++i) {
    const MapRangeEntry e{i * 512, 512, RangeState::Rescued, 0, 0, filled(7)};
    auto record = encode_map_record(std::vector{e}, chain);
    chain = record.digest;
    bytes.insert(bytes.end(), record.bytes.begin(), record.bytes.end());
  }
  return bytes;
}

TEST(acquisition_map_reader, ChecksMemoryAndCancellationEvery1024Records) {
  TempDir dir;
  // The last record has index 2048 = 2 * 1024, so a third check falls just before it.
  const auto bytes = many_records(2049);
  // Asked before records 0, 1024 and 2048.
  MemoryProbe counting{std::make_shared<int>(0), 1000};
  auto m = read_map_bytes(dir, bytes, counting.fn());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->record_count, 2049u);
  EXPECT_EQ(*counting.calls, 3);
  for (int low_at : {0, 2}) {
    MemoryProbe low{std::make_shared<int>(0), low_at};
    auto refused = read_map_bytes(dir, bytes, low.fn());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), MAP_MEMORY_TEXT);
  }

  const std::string path = dir.file("many.kldmap");
  testing::write_file(path, bytes);
  struct CancelAt final : zephrin::block::CancelHook {
    int at;
    // The hook's method is const, so the counter has to be mutable.
    mutable std::atomic<int> calls{0};
    explicit CancelAt(int a) : at(a) {}
    bool cancel_requested() const override { return calls++ >= at; }
  };
  // Before reading, before records 0, 1024, 2048, and at the end.
  for (int at : {0, 1, 3, 4}) {
    CancelAt hook(at);
    auto file = kld::platform::ReadOnlyFile::open(path);
    ASSERT_TRUE(file);
    auto c = read_acquisition_map(*file, &hook, [] { return false; });
    ASSERT_FALSE(c) << at;
    EXPECT_EQ(c.error(), "Source verification cancelled");
  }
  CancelAt never(100);
  auto file = kld::platform::ReadOnlyFile::open(path);
  EXPECT_TRUE(read_acquisition_map(*file, &never, [] { return false; }));
  EXPECT_EQ(never.calls.load(), 5);
}

// ---------------------------------------------------------------------------
// Queries

// 64 sectors: rescued [0, 4096), pending [4096, 4608), the rest untried.
AcquisitionMap query_map() {
  const Header h = test_header();
  // The range tests do not look at digests or file length, so the header digest and the text size
  // of 100 are arbitrary.
  AcquisitionMap m = new_acquisition_map(h, filled(1), 100);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return a map.
  EXPECT_TRUE(apply_map_checkpoint(m, std::vector{rescued(0, 4096), pending(4096, 512, 512)},
                                   filled(2), 145));
  return m;
}

TEST(acquisition_map_queries, RangeRescued) {
  const AcquisitionMap m = query_map();
  const std::uint64_t end = 32768;
  struct Case {
    std::uint64_t offset, length;
    bool rescued;
  };
  // The range at 4095 crosses into the pending sector by one byte. The one that starts at the
  // largest u64 would wrap to an end of 1, so the sum must not be taken as a small valid end. An
  // empty range at 4096 is true although that sector is pending.
  const std::vector<Case> cases = {
      {0, 4096, true},
      {100, 1, true},
      {0, 4097, false},
      {4095, 2, false},
      {4096, 512, false},
      {0, 0, true},
      {end, 0, true},
      {end + 1, 0, false},
      {end - 1, 1, false},
      {end, 1, false},
      {~std::uint64_t{0}, 2, false},
      {4096, 0, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(map_range_rescued(m, c.offset, c.length), c.rescued) << c.offset << "+" << c.length;
  AcquisitionMap all = new_acquisition_map(test_header(), filled(1), 100);
  for (std::uint64_t at = 0; at < end; at += 4096)
    ASSERT_TRUE(apply_map_checkpoint(all, std::vector{rescued(at, 4096)}, filled(2), 89));
  EXPECT_TRUE(map_range_rescued(all, 0, end));
  // Covers [1000, 31768), which starts and ends inside a block and crosses the blocks between.
  EXPECT_TRUE(map_range_rescued(all, 1000, end - 2000));
}

TEST(acquisition_map_queries, CoverageOfAlternatingSectors) {
  // 40 sectors from 512 on, alternately pending and bad.
  AcquisitionMap m = new_acquisition_map(test_header(), filled(1), 100);
  ASSERT_TRUE(apply_map_checkpoint(m, std::vector{rescued(0, 512)}, filled(2), 89));
  for (std::uint64_t i = 0; i < 40; ++i) {
    const std::uint64_t at = 512 + 512 * i;
    // Even sectors stay pending with no attempts. Odd ones get one attempt, since the bad entry
    // that follows must carry exactly one more, 2, which is also the limit.
    ASSERT_TRUE(apply_map_checkpoint(m, std::vector{pending(at, 512, 512, i % 2)}, filled(2), 89));
    if (i % 2 == 1) {
      ASSERT_TRUE(apply_map_checkpoint(m, std::vector{bad(at, 512, 2)}, filled(2), 89));
    }
  }
  const std::vector<ImageExtent> extents = {{512, 40 * 512}};
  int asked = 0;
  const MapCoverage c = summarize_map_coverage(m, extents, [&] {
    ++asked;
    return false;
  });
  EXPECT_EQ(c.pending, 20u * 512);
  EXPECT_EQ(c.bad, 20u * 512);
  EXPECT_EQ(c.rescued + c.untried + c.unknown, 0u);
  // The list stops at 32 of the 40 segments, while the totals above still count all 40 sectors.
  ASSERT_EQ(c.segments.size(), 32u);
  EXPECT_TRUE(c.details_limited);
  EXPECT_FALSE(c.limited);
  // The walk visits 40 ranges and asks at visits 0, 256 and so on, so it asks once.
  EXPECT_EQ(asked, 1);
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(c.segments[i].offset, 512 + 512 * i);
    EXPECT_EQ(c.segments[i].kind, i % 2 ? CoverageKind::Bad : CoverageKind::Pending);
  }
}

TEST(acquisition_map_queries, CoverageMergesAndCountsEveryState) {
  AcquisitionMap m = query_map();
  // R [0,4096) P [4096,4608) R [4608,8192) B [8192,8704) B [8704,9216) U after.
  const std::vector<std::vector<MapRangeEntry>> steps = {
      {rescued(4608, 3584)},        {pending(8192, 1024, 512, 1)}, {bad(8192, 512, 2)},
      {pending(8704, 512, 512, 1)}, {bad(8704, 512, 2)},
  };
  for (const auto& s : steps) ASSERT_TRUE(apply_map_checkpoint(m, s, filled(3), 89));
  // The first extent [1024, 5120) gives 3072 rescued, 512 pending and 512 rescued bytes. The
  // second, [8192, 10240), gives 1024 bad and 1024 untried. The third is neither aligned nor a
  // whole sector and adds 100 untried. Rescued bytes are counted but get no segment.
  const std::vector<ImageExtent> extents = {{1024, 4096}, {8192, 2048}, {20000, 100}};
  const MapCoverage c = summarize_map_coverage(m, extents, [] { return false; });
  EXPECT_EQ(c.rescued, 3072u + 512u);
  EXPECT_EQ(c.pending, 512u);
  EXPECT_EQ(c.bad, 1024u);
  EXPECT_EQ(c.untried, 1024u + 100u);
  EXPECT_EQ(c.unknown, 0u);
  EXPECT_FALSE(c.limited);
  EXPECT_FALSE(c.details_limited);
  // Back-to-back bad sectors merge; untried pieces of two extents do not.
  const std::vector<CoverageSegment> expected = {
      {4096, 512, CoverageKind::Pending},
      {8192, 1024, CoverageKind::Bad},
      {9216, 1024, CoverageKind::Untried},
      {20000, 100, CoverageKind::Untried},
  };
  EXPECT_EQ(c.segments, expected);
}

TEST(acquisition_map_queries, CoverageRefusesBadExtentsAndStops) {
  const AcquisitionMap m = query_map();
  const std::uint64_t max = ~std::uint64_t{0};
  struct Case {
    std::string name;
    std::vector<ImageExtent> extents;
    std::uint64_t unknown;
  };
  // One bad extent spoils the whole request: nothing is classified and the lengths go to unknown.
  // Overlapping extents are added twice, 1024 + 1024 = 2048, and a sum that overflows is held at
  // the largest u64.
  const std::vector<Case> cases = {
      {"zero length", {{0, 0}}, 0},
      {"past the end", {{32768 - 512, 1024}}, 1024},
      {"overlapping", {{0, 1024}, {512, 1024}}, 2048},
      {"descending", {{4096, 512}, {0, 512}}, 1024},
      {"end overflows", {{max - 10, 100}}, 100},
      {"sum overflows", {{0, 512}, {1024, max - 100}}, max},
  };
  for (const auto& c : cases) {
    const MapCoverage r = summarize_map_coverage(m, c.extents, [] { return false; });
    EXPECT_TRUE(r.limited) << c.name;
    EXPECT_EQ(r.rescued + r.bad + r.pending + r.untried, 0u) << c.name;
    EXPECT_EQ(r.unknown, c.unknown) << c.name;
    EXPECT_TRUE(r.segments.empty()) << c.name;
  }
  const std::vector<ImageExtent> whole = {{0, 32768}};
  const MapCoverage stopped = summarize_map_coverage(m, whole, [] { return true; });
  EXPECT_TRUE(stopped.limited);
  EXPECT_EQ(stopped.unknown, 32768u);
  EXPECT_EQ(stopped.rescued, 0u);
  // Without extents no range is visited, so stop is not asked and its true answer does not matter.
  const MapCoverage none = summarize_map_coverage(m, {}, [] { return true; });
  EXPECT_FALSE(none.limited);
  EXPECT_EQ(none.unknown, 0u);
}

TEST(acquisition_map_queries, CoverageVisitsAtMost262144Ranges) {
  // Built by hand: 262,145 one-sector ranges, alternately rescued and untried.
  const std::uint64_t n = MAX_COVERAGE_VISITS + 1;
  Header h = test_header(n, 512, 512);
  h.source_size = n * 512 * 2;
  AcquisitionMap m = new_acquisition_map(h, filled(1), 100);
  // Fills the ranges directly instead of applying 262,145 checkpoints. Alternating states keep
  // neighbours different.
  m.ranges.clear();
  m.untried.clear();
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto state = i % 2 ? RangeState::Untried : RangeState::Rescued;
    m.ranges.emplace_hint(m.ranges.end(), i * 512,
                          MapRange{i * 512, 512, state, 0, 0, i % 2 ? Digest32{} : filled(3)});
  }
  int asked = 0;
  const auto stop = [&] {
    ++asked;
    return false;
  };
  const std::vector<ImageExtent> all = {{0, n * 512}};
  const MapCoverage c = summarize_map_coverage(m, all, stop);
  EXPECT_TRUE(c.limited);
  EXPECT_EQ(c.rescued + c.untried, MAX_COVERAGE_VISITS * 512);
  EXPECT_EQ(c.unknown, 512u);
  // 262,144 / 256 = 1,024 questions. The next visit would also be a multiple of 256, so this count
  // shows that the visit limit ends the walk before stop is asked again.
  EXPECT_EQ(asked, static_cast<int>(MAX_COVERAGE_VISITS / COVERAGE_CHECK_STEP));
  // Exactly 262,144 ranges still fit; the limit applies from the next one.
  const std::vector<ImageExtent> fewer = {{0, (n - 1) * 512}};
  EXPECT_FALSE(summarize_map_coverage(m, fewer, stop).limited);
}

// ---------------------------------------------------------------------------
// Rescued bytes

TEST(acquisition_map_verify, ComparesEveryRescuedRange) {
  Written w;
  ASSERT_NE(w.header_text, 0u);
  // Opens the image anew on each call, since the cases below rewrite the file.
  const auto verify = [&]() {
    auto image = kld::platform::ReadOnlyFile::open(w.pair.image_path());
    if (!image) return std::expected<void, std::string>(std::unexpected(image.error().text));
    return verify_rescued_image_bytes(*image, w.pair.map(), nullptr);
  };
  ASSERT_TRUE(verify()) << verify().error();
  const auto good = read_file(w.pair.image_path());
  // A byte outside every rescued range may change; one inside may not.
  struct Case {
    std::uint64_t offset;
    bool accepted;
  };
  // Offsets 600, 6144 and 20000 lie in the bad, a pending and the untried range. The refused ones
  // sit on edges: both ends of [0, 512), the start of [4096, 6144) and the last byte of [6656,
  // 10752).
  for (const Case c : {Case{600, true}, Case{6144, true}, Case{20000, true}, Case{0, false},
                       Case{511, false}, Case{4096, false}, Case{10751, false}}) {
    auto b = good;
    b[c.offset] ^= 0x80;
    testing::write_file(w.pair.image_path(), b);
    auto r = verify();
    EXPECT_EQ(r.has_value(), c.accepted) << c.offset;
    if (!r) {
      EXPECT_EQ(r.error(), RESCUED_BYTES_CHANGED_TEXT) << c.offset;
    }
  }
  // Cutting 512 bytes removes untried space alone, and adding 512 touches no range, yet both are
  // refused: the size must match before any digest counts.
  for (std::size_t size : {good.size() - 512, good.size() + 512}) {
    auto b = good;
    b.resize(size);
    testing::write_file(w.pair.image_path(), b);
    auto r = verify();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), IMAGE_SIZE_CHANGED_TEXT);
  }
  // With the good image back in place, cancellation is the one reason left to refuse.
  testing::write_file(w.pair.image_path(), good);
  zephrin::block::FlagCancelHook hook;
  hook.cancel();
  auto image = kld::platform::ReadOnlyFile::open(w.pair.image_path());
  auto r = verify_rescued_image_bytes(*image, w.pair.map(), &hook);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Source verification cancelled");
}

}  // namespace
}  // namespace kld::engine
