#include "zephrin/carve/scanner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>

#include "zephrin/carve/carve_test_support.h"
#include "zephrin/fs/raw_volume.h"

namespace zephrin::carve {
namespace {

using testing::FaultySource;
using testing::random_bytes;

constexpr std::uint64_t MIB = 1'048'576;

std::shared_ptr<Carver> carver_over(std::shared_ptr<const FaultySource> src) {
  return new_carver(src, zephrin::fs::new_raw_volume(*src), zephrin::fs::FileSystemKind::Unknown,
                    {});
}

// Every position of every region tested against every signature.
std::vector<CarveHit> brute_force(const SignatureIndex& index, const std::vector<std::uint8_t>& b,
                                  std::span<const Extent> regions, std::uint64_t step) {
  std::set<CarveHit> hits;
  for (const auto& r : regions) {
    const std::uint64_t end = std::min<std::uint64_t>(r.offset + r.length, b.size());
    for (std::uint64_t p = r.offset; p < end; ++p) {
      if (step > 1 && p % step != 0) continue;
      auto at = std::span(b).subspan(p);
      for (std::uint32_t i = 0; i < index.signatures.size(); ++i)
        if (signature_matches(index.signatures[i], at)) hits.insert(CarveHit{p, i});
    }
  }
  return {hits.begin(), hits.end()};
}

// Random bytes with headers of several signatures planted at aligned and
// unaligned offsets, some right at chunk borders.
std::vector<std::uint8_t> planted(std::size_t size, unsigned seed) {
  auto b = random_bytes(size, seed);
  const std::vector<std::vector<std::uint8_t>> headers = {
      {0xFF, 0xD8, 0xFF},
      {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A},
      {'G', 'I', 'F', '8', '9', 'a'},
      {'B', 'M'},
      {'%', 'P', 'D', 'F', '-'},
      {'P', 'K', 0x03, 0x04},
      {0, 0, 0, 0x18, 'f', 't', 'y', 'p'},
      {0x1F, 0x8B, 0x08}};
  std::mt19937 rng(seed);
  for (int i = 0; i < 400; ++i) {
    const auto& h = headers[rng() % headers.size()];
    std::size_t at = rng() % (size - 16);
    if (i % 2 == 0) at -= at % 512;
    if (i % 7 == 0) at = (at / 65'536) * 65'536 + 65'536 - 2;  // across a border
    if (at + h.size() <= size) std::copy(h.begin(), h.end(), b.begin() + at);
  }
  return b;
}

TEST(HeaderSearch, SameHitsAsTestingEveryPositionForAnyWorkerCountAndStep) {
  auto bytes = planted(3 * MIB + 12'345, 21);
  auto src = std::make_shared<FaultySource>(bytes);
  const std::vector<Extent> regions = {
      {0, 700'000}, {700'000, 65'000}, {1'000'001, 1'500'000}, {3 * MIB, 10 * MIB}, {9 * MIB, 5}};
  for (std::uint64_t step : {1u, 512u, 7u}) {
    auto carver = carver_over(src);
    carver->search_step = step;
    carver->chunk_size = 65'536;
    const auto want = brute_force(*carver->signatures, bytes, regions, step);
    ASSERT_GT(want.size(), 10u);
    for (std::uint64_t workers : {1u, 3u, 8u, 16u}) {
      carver->worker_count = workers;
      UnreadableList unreadable;
      auto got = search_headers(*carver, regions, nullptr, nullptr, unreadable);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->hits, want) << "step " << step << ", workers " << workers;
      EXPECT_FALSE(got->hit_limit_reached);
      EXPECT_TRUE(unreadable.empty());
    }
  }
}

TEST(HeaderSearch, FirstHitIsTheLowestHitOfTheWholeBuffer) {
  const auto bytes = planted(2 * MIB, 33);
  auto carver = carver_over(std::make_shared<FaultySource>(bytes));
  const SignatureIndex& index = *carver->signatures;
  struct Case {
    std::uint64_t start, length;  // the slice of the planted bytes
  };
  const std::vector<Case> cases = {{0, 2 * MIB},   {1, 100'000}, {511, 70'000},    {65'534, 600},
                                   {1'000'003, 5}, {MIB, 3},     {2 * MIB - 9, 9}, {300'000, 0}};
  for (std::uint64_t step : {1u, 512u, 7u}) {
    bool some_hit = false, some_miss = false;  // both answers are compared
    for (const Case& c : cases) {
      // Positions count from the slice's own base, as a read at that offset would.
      const std::vector<std::uint8_t> slice(bytes.begin() + c.start,
                                            bytes.begin() + c.start + c.length);
      std::vector<std::uint8_t> shifted(c.start, 0);
      shifted.insert(shifted.end(), slice.begin(), slice.end());
      const std::vector<Extent> all = {{c.start, c.length}};
      const auto hits = brute_force(index, shifted, all, step);
      const auto got = first_hit(index, slice, c.start, step);
      (hits.empty() ? some_miss : some_hit) = true;
      if (hits.empty()) {
        EXPECT_FALSE(got) << "step " << step << ", at " << c.start;
      } else {
        ASSERT_TRUE(got) << "step " << step << ", at " << c.start;
        EXPECT_EQ(*got, hits.front().offset - c.start) << "step " << step << ", at " << c.start;
      }
    }
    EXPECT_TRUE(some_hit && some_miss) << step;
  }
}

TEST(HeaderSearch, AnchorlessSignaturesMatchWhateverTheirFirstPattern) {
  // An empty pattern before the bytes, bytes far from the position, and only
  // an empty pattern (it matches wherever it fits).
  const StaticPattern gap[] = {{3, ""}, {10, "AB"}};
  const StaticPattern far[] = {{700, "Q"}, {701, "ZZ"}};
  const StaticPattern fits[] = {{40'000, ""}};
  std::vector<CarveSignature> own;
  own.push_back(new_carve_signature("gap", "Gap", "g", gap, 1, 1, ValidatorKind::HeaderOnly));
  own.push_back(new_carve_signature("far", "Far", "f", far, 1, 1, ValidatorKind::HeaderOnly));
  own.push_back(new_carve_signature("fits", "Fits", "e", fits, 1, 1, ValidatorKind::HeaderOnly));
  const SignatureIndex index = build_signature_index(std::move(own));
  ASSERT_EQ(index.anchorless.size(), 3u);
  auto b = random_bytes(60'000, 9);
  // Some of each sit where a 512-byte step tests them.
  for (std::size_t at : {0u, 502u, 1'034u, 7'000u, 20'490u, 24'586u, 59'990u}) {
    b[at] = 'A';
    b[at + 1] = 'B';
  }
  for (std::size_t at : {2'236u, 9'000u, 29'372u, 59'299u}) {
    b[at] = 'Q';
    b[at + 1] = 'Z';
    b[at + 2] = 'Z';
  }
  const std::vector<Extent> all = {{0, b.size()}};
  for (std::uint64_t step : {1u, 512u, 7u}) {
    const auto want = brute_force(index, b, all, step);
    ASSERT_FALSE(want.empty()) << step;
    EXPECT_EQ(scan_job(index, b, 0, 0, b.size(), step), want) << step;
    // Past where the empty pattern fits, the others come first.
    const std::uint64_t from = 20'001;
    const std::vector<Extent> tail = {{from, b.size() - from}};
    const auto later = brute_force(index, b, tail, step);
    ASSERT_FALSE(later.empty()) << step;
    EXPECT_NE(later.front().signature, 2u) << step;
    for (auto [start, hits] : {std::pair{std::uint64_t{0}, want}, std::pair{from, later}}) {
      const auto first = first_hit(index, std::span(b).subspan(start), start, step);
      ASSERT_TRUE(first) << step;
      EXPECT_EQ(*first + start, hits.front().offset) << step;
    }
  }
}

TEST(HeaderSearch, SearchStepDecidesWhichPositionsAreTested) {
  std::vector<std::uint8_t> b(8'192, 0);
  const std::uint8_t soi[] = {0xFF, 0xD8, 0xFF};
  std::copy(std::begin(soi), std::end(soi), b.begin() + 1'000);
  std::copy(std::begin(soi), std::end(soi), b.begin() + 1'024);
  auto carver = carver_over(std::make_shared<FaultySource>(b));
  const std::vector<Extent> all = {{0, b.size()}};
  UnreadableList u;
  auto aligned = search_headers(*carver, all, nullptr, nullptr, u);
  EXPECT_THAT(aligned->hits, ::testing::ElementsAre(CarveHit{1'024, 0}));
  carver->search_step = 1;
  auto every = search_headers(*carver, all, nullptr, nullptr, u);
  EXPECT_THAT(every->hits, ::testing::ElementsAre(CarveHit{1'000, 0}, CarveHit{1'024, 0}));
  // A region that starts past the source yields nothing.
  const std::vector<Extent> past = {{100'000, 10}};
  EXPECT_TRUE(search_headers(*carver, past, nullptr, nullptr, u)->hits.empty());
}

TEST(HeaderSearch, HitLimitKeepsTheFirstHitsAndSaysSo) {
  std::vector<std::uint8_t> b(4 * MIB, 0);
  for (int i = 0; i < 25; ++i) {
    b[i * 1024] = 0xFF;
    b[i * 1024 + 1] = 0xD8;
    b[i * 1024 + 2] = 0xFF;
  }
  for (std::size_t at = 2 * MIB; at < 4 * MIB; at += 4096) b[at] = 'B', b[at + 1] = 'M';
  auto carver = carver_over(std::make_shared<FaultySource>(b));
  carver->chunk_size = MIB;
  carver->hit_limit = 10;
  std::vector<CarveProgress> records;
  UnreadableList u;
  const std::vector<Extent> all = {{0, b.size()}};
  auto got = search_headers(
      *carver, all, [&](const CarveProgress& p) { records.push_back(p); }, nullptr, u);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->hits.size(), 10u);
  EXPECT_EQ(got->hits.back(), (CarveHit{9 * 1024, 0}));
  EXPECT_TRUE(got->hit_limit_reached);
  EXPECT_EQ(got->bytes_searched, MIB);  // stopped after the first chunk
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].hits, 10u);
  EXPECT_EQ(records[0].eligible, 4 * MIB);

  // Exactly at the limit with nothing left to search is complete.
  carver->hit_limit = 25 + 512;
  auto full = search_headers(*carver, all, nullptr, nullptr, u);
  EXPECT_EQ(full->hits.size(), 25u + 512u);
  EXPECT_FALSE(full->hit_limit_reached);
}

TEST(HeaderSearch, UnreadableRangeIsZeroFilledRecordedAndTheSearchGoesOn) {
  auto bytes = planted(3 * MIB, 5);
  auto src = std::make_shared<FaultySource>(bytes, std::vector<FaultySource::Range>{{MIB, 65'536}});
  auto carver = carver_over(src);
  carver->chunk_size = 512 * 1024;
  UnreadableList u;
  const std::vector<Extent> all = {{0, bytes.size()}};
  auto got = search_headers(*carver, all, nullptr, nullptr, u);
  ASSERT_TRUE(got) << got.error().message();
  merge_unreadable_ranges(u);
  EXPECT_EQ(u, (UnreadableList{{MIB, 65'536}}));
  auto zeroed = bytes;
  std::fill(zeroed.begin() + MIB, zeroed.begin() + MIB + 65'536, 0);
  EXPECT_EQ(got->hits, brute_force(*carver->signatures, zeroed, all, 512));
  EXPECT_EQ(got->bytes_searched, bytes.size());
}

TEST(HeaderSearch, OtherReadErrorsEndTheSearch) {
  auto src =
      std::make_shared<FaultySource>(random_bytes(2 * MIB, 1), std::vector<FaultySource::Range>{},
                                     FaultySource::Range{MIB + 5, 1});
  auto carver = carver_over(src);
  carver->chunk_size = 512 * 1024;
  UnreadableList u;
  const std::vector<Extent> all = {{0, 2 * MIB}};
  auto got = search_headers(*carver, all, nullptr, nullptr, u);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), CarveError::Kind::Block);
}

TEST(HeaderSearch, CancelIsHonouredWithinOneChunk) {
  auto src = std::make_shared<FaultySource>(random_bytes(16 * MIB, 2));
  auto carver = carver_over(src);
  carver->chunk_size = MIB;
  zephrin::block::FlagCancelHook cancel;
  UnreadableList u;
  const std::vector<Extent> all = {{0, 16 * MIB}};
  // Cancelled as soon as the first chunk is reported: at most the chunk
  // being read meanwhile is read in addition, each part with its overlap.
  auto got = search_headers(
      *carver, all, [&](const CarveProgress&) { cancel.cancel(); }, &cancel, u);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes_searched, MIB);
  EXPECT_LE(src->bytes_read(), 2 * MIB + 2 * effective_worker_count(0) * 564);
  // Cancelled before the search: nothing is read.
  src->reset_counts();
  auto none = search_headers(*carver, all, nullptr, &cancel, u);
  ASSERT_TRUE(none);
  EXPECT_EQ(src->reads(), 0u);
  EXPECT_TRUE(none->hits.empty());
}

// The source ends inside a chunk, wherever that falls among the parts and
// their overlaps: the region is searched up to the end and no further, and
// the next region is still searched.
TEST(HeaderSearch, SourceEndingEarlyEndsTheRegionAndTheSearchGoesOn) {
  const auto full = planted(2 * MIB, 9);
  for (std::uint64_t truncated : std::vector<std::uint64_t>{
           0, 70'000, 262'144 + 300, 262'144 + 65'536 * 2 - 100, 524'288 + 10, 1'500'001}) {
    std::vector<std::uint8_t> bytes(full.begin(), full.begin() + truncated);
    auto src = std::make_shared<FaultySource>(bytes);
    src->claim_length(full.size());
    auto carver = carver_over(src);
    carver->chunk_size = 262'144;
    carver->search_step = 1;
    const std::vector<Extent> regions = {{0, full.size()}, {16, 60'000}, {1'900'000, 10'000}};
    std::vector<CarveHit> want;
    for (const auto& r : regions) {
      const Extent one[] = {r};
      auto part = brute_force(*carver->signatures, bytes, one, 1);
      want.insert(want.end(), part.begin(), part.end());
    }
    for (std::uint64_t workers : {1u, 4u, 7u}) {
      carver->worker_count = workers;
      UnreadableList u;
      auto got = search_headers(*carver, regions, nullptr, nullptr, u);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->hits, want) << truncated << " bytes, " << workers << " workers";
      // The first region is searched to the end, except that a read that
      // comes back short inside a chunk's overlap ends the region with that
      // chunk; the second one (60,000 bytes) in full once the source holds it.
      const std::uint64_t second = truncated == 0 ? 0 : 60'000;
      EXPECT_LE(got->bytes_searched, truncated + second) << truncated;
      EXPECT_GE(got->bytes_searched + 564, truncated + second) << truncated;
      EXPECT_TRUE(u.empty());
    }
  }
}

// A failing disk is read by one careful reader: after the first I/O error
// the search falls back to whole-chunk reads with retries, so a dead area
// costs the retries of one reader, not of one per worker.
TEST(HeaderSearch, AfterAReadErrorChunksAreReadByOneRetryingReader) {
  auto bytes = planted(8 * MIB, 12);
  const FaultySource::Range dead{MIB, 6 * MIB};
  auto src = std::make_shared<FaultySource>(bytes, std::vector<FaultySource::Range>{dead});
  auto carver = carver_over(src);
  carver->chunk_size = MIB;
  carver->worker_count = 8;
  UnreadableList u;
  const std::vector<Extent> all = {{0, bytes.size()}};
  auto got = search_headers(*carver, all, nullptr, nullptr, u);
  ASSERT_TRUE(got) << got.error().message();
  merge_unreadable_ranges(u);
  // The last dead chunk writes its overlap off with the rest of its range;
  // the next chunk reads those bytes again.
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].offset, MIB);
  EXPECT_GE(u[0].length, 6 * MIB);
  EXPECT_LE(u[0].length, 6 * MIB + 564);
  auto zeroed = bytes;
  std::fill(zeroed.begin() + MIB, zeroed.begin() + 7 * MIB, 0);
  EXPECT_EQ(got->hits, brute_force(*carver->signatures, zeroed, all, 512));
  // Per dead 1 MiB chunk the retrying reader makes 21 attempts (the chunk,
  // four 64 KiB pieces, four 4 KiB pieces of each) before it writes the rest
  // off. On top: the parts' own reads of the first two chunks (8 each), the
  // careful read of the first chunk, whose overlap is dead (1, then 16 pieces
  // of 64 KiB, then the overlap alone at two levels), and the last chunk.
  // Retrying per part would cost over 500 reads here.
  EXPECT_LE(src->reads(), 6u * 21u + 2u * 8u + 19u + 1u);
}

// Threads of this process, from /proc.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Lasting workers serve search after search over different sources, steps and
// regions, a cancelled search and a read error among them, with the same
// hits as a search with threads of its own; their threads come up once and
// end when stopped. A search whose worker count differs, or that comes after
// the stop, starts its own.
TEST(HeaderSearch, LastingWorkersServeSearchAfterSearch) {
  auto workers = make_header_workers(3);
  // Counted from the first search on: a sanitizer's runtime may start a
  // thread of its own with the first thread the process starts.
  std::optional<std::size_t> with_workers;
  auto bytes = planted(3 * MIB + 777, 41);
  auto healthy = std::make_shared<FaultySource>(bytes);
  const FaultySource::Range dead{MIB, MIB};
  auto failing = std::make_shared<FaultySource>(bytes, std::vector<FaultySource::Range>{dead});
  auto zeroed = bytes;
  std::fill(zeroed.begin() + MIB, zeroed.begin() + 2 * MIB, 0);
  const std::vector<Extent> all = {{0, bytes.size()}};
  const std::vector<Extent> pieces = {{5, 300'000}, {MIB + 3, 2 * MIB}};

  struct Case {
    std::shared_ptr<const FaultySource> source;
    std::uint64_t workers;
    std::uint64_t step;
    std::vector<Extent> regions;
    const std::vector<std::uint8_t>* expected_bytes;
    bool cancel_after_first_chunk = false;
  };
  const std::vector<Case> cases = {
      {healthy, 3, 512, all, &bytes},       {healthy, 3, 1, pieces, &bytes},
      {healthy, 3, 512, all, &bytes, true}, {failing, 3, 512, all, &zeroed},
      {healthy, 5, 7, all, &bytes},         {healthy, 3, 512, pieces, &bytes},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto carver = carver_over(c.source);
    carver->header_workers = workers;
    carver->worker_count = c.workers;
    carver->search_step = c.step;
    carver->chunk_size = 256 * 1024;
    zephrin::block::FlagCancelHook cancel;
    UnreadableList u;
    ProgressFn progress;
    if (c.cancel_after_first_chunk) progress = [&](const CarveProgress&) { cancel.cancel(); };
    auto got = search_headers(*carver, c.regions, progress, &cancel, u);
    ASSERT_TRUE(got) << "case " << i << ": " << got.error().message();
    if (c.cancel_after_first_chunk) {
      EXPECT_EQ(got->bytes_searched, 256u * 1024u) << "case " << i;
      continue;
    }
    EXPECT_EQ(got->hits, brute_force(*carver->signatures, *c.expected_bytes, c.regions, c.step))
        << "case " << i;
    // The three lasting threads stay between searches; a search with a pool
    // of its own has ended its threads when it returns.
    if (!with_workers) with_workers = thread_count();
    EXPECT_EQ(thread_count(), *with_workers) << "case " << i;
  }
  stop_header_workers(*workers);
  ASSERT_TRUE(with_workers);
  const std::size_t threads_after = *with_workers - 3;
  EXPECT_EQ(thread_count(), threads_after);
  auto carver = carver_over(healthy);
  carver->header_workers = workers;
  carver->worker_count = 3;
  UnreadableList u;
  auto after = search_headers(*carver, all, nullptr, nullptr, u);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->hits, brute_force(*carver->signatures, bytes, all, DEFAULT_SEARCH_STEP));
  EXPECT_EQ(thread_count(), threads_after);
}

TEST(HeaderSearch, WorkerCountAndChunkSizeAreClamped) {
  EXPECT_EQ(effective_worker_count(1'000'000), MAX_WORKER_COUNT);
  EXPECT_EQ(effective_worker_count(5), 5u);
  const std::uint64_t procs = processor_count();
  EXPECT_EQ(effective_worker_count(0), procs == 0 ? 2 : std::min<std::uint64_t>(procs, 16));
  EXPECT_EQ(effective_chunk_size(std::uint64_t{1} << 40, 564), MAX_CHUNK_SIZE);
  EXPECT_EQ(effective_chunk_size(0, 564), 4'660u);
  EXPECT_EQ(effective_chunk_size(DEFAULT_CHUNK_SIZE, 564), DEFAULT_CHUNK_SIZE);

  // Settings far beyond reason still search, with source reads of at most
  // 16 MiB.
  auto bytes = planted(80 * MIB, 3);
  auto src = std::make_shared<FaultySource>(bytes);
  auto carver = carver_over(src);
  carver->worker_count = UINT64_MAX;
  carver->chunk_size = UINT64_MAX;
  UnreadableList u;
  const std::vector<Extent> all = {{0, bytes.size()}};
  auto got = search_headers(*carver, all, nullptr, nullptr, u);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_LE(src->largest_read(), zephrin::block::MAX_READ_BYTES);
  EXPECT_EQ(got->hits, brute_force(*carver->signatures, bytes, all, 512));
}

}  // namespace
}  // namespace zephrin::carve
