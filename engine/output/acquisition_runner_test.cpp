/*
 * Runs acquisition_pass over in-memory sources with known contents and checks the outcome, the
 * progress counters, the map ranges and the image bytes. Most cases build a header, hand it to
 * PassRun, which owns the image and map pair, and then run the pass over a plain or failing source
 * under an environment that sets the clock, the memory answer or the progress sink. PassRun reads
 * the map back from disk after the pass, so a checkpoint that reached memory but not the file
 * fails the case. The fence case calls the pass directly, because PassRun's own fence lets
 * everything through.
 */
#include "engine/output/acquisition_runner.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>

#include "engine/output/acquisition_map_reader.h"
#include "engine/output/acquisition_test_support.h"
#include "zephrin/block/failing_range_test_support.h"
#include "zephrin/block/hooked_source_test_support.h"
#include "zephrin/block/memory.h"

namespace kld::engine {
namespace {

using testing::image_byte;
using testing::map_invariant_error;
using testing::MapPair;
using testing::test_header;
using zephrin::block::BlockError;
using zephrin::block::MemorySource;
using zephrin::block::SharedSource;
using zephrin::block::testing::FailingRange;

constexpr std::uint64_t MiB = 1'048'576;

// Each byte is computed from its offset, so expect_image_matches can work out the wanted bytes
// again without holding on to the source. Both must keep using the same image_byte.
std::shared_ptr<const MemorySource> memory_source(std::uint64_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::uint64_t i = 0; i < length; ++i) bytes[i] = image_byte(i);
  return std::make_shared<MemorySource>(std::move(bytes));
}

// The length must be at least one sector, or the offset of the last sample wraps below zero. It
// should also be a multiple of 512, since the sector count comes from a division that drops the
// remainder: 9,216 bytes give 18 sectors and a last sample at 8,704.
Header header_of(std::uint64_t length, std::uint32_t block_bytes) {
  Header h = test_header(length / 512, 512, block_bytes);
  h.source_size = length;
  h.samples = {Sample{0, 512, testing::filled(0x11)},
               Sample{length - 512, 512, testing::filled(0x22)}};
  return h;
}

const MapFence no_fence = []() -> std::expected<void, std::string> { return {}; };

// memory_low has no default in the environment, and calling an empty std::function throws, so a
// pass that checks the reserve needs an answer here. The clock stays the real one unless a case
// replaces it.
AcquisitionEnvironment quiet_environment() {
  AcquisitionEnvironment env;
  env.memory_low = [] { return false; };
  return env;
}

// Runs one pass over a fresh pair and checks that the map read back from
// the file is the map the pass left in memory.
struct PassRun {
  explicit PassRun(const Header& header) : pair(header) {}
  std::expected<AcquisitionRunResult, std::string> run(const zephrin::block::BlockSource& source,
                                                       RetryMode mode,
                                                       const AcquisitionEnvironment& env) {
    // The pass changes the pair's map in place, so a second call on the same PassRun continues
    // from the ranges and counters the first one left.
    auto r = acquisition_pass(source, pair.image_fd(), pair.map_fd(), pair.map(), control, mode,
                              no_fence, env);
    // The map is checked even when the pass itself failed, and a map fault is returned in place of
    // the pass's own result.
    auto back = pair.read_back();
    if (!back) return std::unexpected("map does not read back: " + back.error());
    if (back->ranges != pair.map().ranges || back->chain_digest != pair.map().chain_digest)
      return std::unexpected(std::string("map on disk differs from the map in memory"));
    if (auto e = map_invariant_error(*back); !e.empty()) return std::unexpected(e);
    return r;
  }
  // Finds the range holding the offset: upper_bound gives the first range that starts after it,
  // and the one before that is the answer. With ranges starting at 0 and 512, offset 0 gives the
  // first and offset 512 the second. Some range must start at or before the offset, because
  // stepping back from the first element is undefined.
  const MapRange& range_at(std::uint64_t offset) {
    return std::prev(pair.map().ranges.upper_bound(offset))->second;
  }
  MapPair pair;
  // Held as a member so that a progress callback can request a stop on the same control the
  // running pass watches.
  ScanControlPtr control = ScanControl::create();
};

// Image bytes equal the source's wherever the map says rescued, and are zero
// everywhere else.
void expect_image_matches(const MapPair& pair, std::uint64_t length) {
  // An ASSERT here leaves only this helper, not the calling test, which carries on with the
  // failure recorded.
  const auto image = testing::read_file(pair.image_path());
  ASSERT_EQ(image.size(), length);
  auto map = pair.read_back();
  ASSERT_TRUE(map) << map.error();
  // The states come from the map on disk. A pending or bad range must read as zeros, so bytes left
  // over from a failed read must not reach the image.
  for (const auto& [start, r] : map->ranges) {
    for (std::uint64_t i = r.start; i < r.end(); ++i) {
      const std::uint8_t want = r.state == RangeState::Rescued ? image_byte(i) : 0;
      if (image[i] != want) {
        ADD_FAILURE() << "image byte " << i << " in a range of state " << static_cast<int>(r.state);
        // One wrong byte is enough; going on could report millions of them for a large image.
        return;
      }
    }
  }
}

TEST(acquisition_pass, ACleanSourceIsOneRecordPerBlockWithAShortLastBlock) {
  // 9,216 bytes make two full blocks and a tail of 1,024, hence three reads and three records.
  const std::uint64_t length = 2 * 4096 + 1024;
  PassRun p(header_of(length, 4096));
  ASSERT_TRUE(p.pair.ok()) << p.pair.error();
  auto source = memory_source(length);
  auto r = p.run(*source, RetryMode::AsStored, quiet_environment());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->outcome, AcquisitionOutcome::Complete);
  EXPECT_EQ(r->progress.rescued, length);
  EXPECT_EQ(r->progress.checkpoints, 3u);
  EXPECT_EQ(r->progress.attempts, 3u);
  EXPECT_EQ(r->progress.read_errors, 0u);
  // Neighbouring rescued blocks stay separate ranges in the map; merged, the range holding offset
  // 8,192 would be 9,216 bytes long.
  EXPECT_EQ(p.range_at(8192).length, 1024u);
  expect_image_matches(p.pair, length);
}

// 8 MiB blocks over 16 MiB: the failing sector lies at the front of the
// first block, so the good second block ends the copy pass's failure run
// and the retry pass walks the halvings 4 MiB .. 1 KiB (13 reads) and then
// two single-sector retries.
struct FrontFailure {
  const char* name;
  // Length of the failing stretch, which starts at offset 0.
  std::uint64_t bad_bytes;
  AcquisitionOutcome outcome;
  // Total over the whole run, so it includes the copy pass's failure that the good second block
  // then cuts off from the run of failures.
  std::uint64_t read_errors;
};

// Has its own suite name because GoogleTest wants all tests of a suite to share one fixture class,
// and the plain TEST cases already use acquisition_pass.
class acquisition_pass_front : public ::testing::TestWithParam<FrontFailure> {};

TEST_P(acquisition_pass_front, HalvesDownToTheSectorThenGivesItUp) {
  const FrontFailure c = GetParam();
  const std::uint64_t length = 16 * MiB;
  // The block size fixes the failure count. Halving from 4 MiB to 1 KiB takes 13 reads, and two
  // sector retries make 15, the longest run of failures that does not end the pass. A 16 MiB block
  // would add one halving and stop the one-sector case as well.
  PassRun p(header_of(length, 8 * MiB));
  ASSERT_TRUE(p.pair.ok()) << p.pair.error();
  auto source = std::make_shared<FailingRange>(memory_source(length), 0, c.bad_bytes);
  auto r = p.run(*source, RetryMode::On, quiet_environment());
  ASSERT_TRUE(r) << r.error();
  // Compared as words so that a mismatch prints readable names instead of enum values.
  EXPECT_EQ(acquisition_outcome_word(r->outcome), acquisition_outcome_word(c.outcome));
  EXPECT_EQ(r->progress.read_errors, c.read_errors);
  const MapRange& first = p.range_at(0);
  EXPECT_EQ(first.state, RangeState::Bad);
  EXPECT_EQ(first.length, 512u);
  EXPECT_EQ(first.attempts, 2);
  EXPECT_EQ(p.range_at(8 * MiB).state, RangeState::Rescued);
  if (c.outcome == AcquisitionOutcome::Incomplete) {
    EXPECT_EQ(r->progress.bad, 512u);
    EXPECT_EQ(r->progress.rescued, length - 512);
  } else {
    // Stopped right after the 16th failure was recorded: the second sector
    // is still pending with one failed attempt.
    EXPECT_EQ(p.range_at(512).state, RangeState::Pending);
    EXPECT_EQ(p.range_at(512).attempts, 1);
  }
  expect_image_matches(p.pair, length);
}

// GoogleTest builds the test names from these case names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, acquisition_pass_front,
    ::testing::Values(
        // 1 copy failure, then 15 in a row (13 halvings + 2 retries): goes on.
        FrontFailure{"OneSector", 512, AcquisitionOutcome::Incomplete, 16},
        // The next sector's first retry is the 16th failure in a row.
        FrontFailure{"TwoSectors", 1024, AcquisitionOutcome::ReadErrorLimit, 17}),
    [](const ::testing::TestParamInfo<FrontFailure>& case_info) { return case_info.param.name; });

TEST(acquisition_pass, WithoutRetryFailedBlocksStayPendingAndALaterRetryReadsOnlyThem) {
  const std::uint64_t length = 16 * 4096;
  PassRun p(header_of(length, 4096));
  ASSERT_TRUE(p.pair.ok()) << p.pair.error();
  // The bad sector sits inside the fourth block, so the copy pass loses all 4,096 bytes of it,
  // while the later retry narrows the loss to 512.
  auto source = std::make_shared<FailingRange>(memory_source(length), 3 * 4096 + 1024, 512);
  auto r = p.run(*source, RetryMode::Off, quiet_environment());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->outcome, AcquisitionOutcome::Incomplete);
  EXPECT_EQ(r->progress.pending, 4096u);
  EXPECT_EQ(r->progress.attempts, 16u);

  // Same pair, so the second pass finds no untried ranges and goes to the pending block. Its
  // counters carry on from the first pass, which is why the read volume below is taken as a
  // difference.
  auto again = p.run(*source, RetryMode::On, quiet_environment());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->outcome, AcquisitionOutcome::Incomplete);
  EXPECT_EQ(again->progress.bad, 512u);
  EXPECT_EQ(again->progress.rescued, length - 512);
  // Every read of the second pass lay inside the failed block.
  EXPECT_LE(again->progress.read_bytes - r->progress.read_bytes, 3u * 4096);
  expect_image_matches(p.pair, length);
}

TEST(acquisition_pass, AStopFromTheProgressSinkEndsCancelledWithTheRecordsKept) {
  const std::uint64_t length = 8 * 4096;
  PassRun p(header_of(length, 4096));
  ASSERT_TRUE(p.pair.ok()) << p.pair.error();
  auto source = memory_source(length);
  AcquisitionEnvironment env = quiet_environment();
  env.publish = [&](const AcquisitionProgress& g) {
    // The stop is requested from inside the pass, right after the third checkpoint, and must take
    // effect before a fourth block is recorded.
    if (g.checkpoints == 3) p.control->request_stop();
  };
  auto r = p.run(*source, RetryMode::On, env);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->outcome, AcquisitionOutcome::Cancelled);
  EXPECT_EQ(r->progress.checkpoints, 3u);
  EXPECT_EQ(r->progress.rescued, 3u * 4096);
}

TEST(acquisition_pass, ADeviceThatGoesAwayEndsSourceUnavailable) {
  for (int code : {ENODEV, ENXIO, ENOMEDIUM, ETIMEDOUT, ENOENT}) {
    const std::uint64_t length = 8 * 4096;
    PassRun p(header_of(length, 4096));
    ASSERT_TRUE(p.pair.ok()) << p.pair.error();
    // The limit lies one byte into the third block: the first two end at 8,192 and succeed, and
    // the third read crosses it.
    auto source = zephrin::block::testing::failing_past(
        memory_source(length), 2 * 4096 + 1,
        BlockError::io(kld::platform::IoError::from_errno(code)));
    auto r = p.run(*source, RetryMode::On, quiet_environment());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->outcome, AcquisitionOutcome::SourceUnavailable) << code;
    // The failed block gets no record, and one such error is enough to end the run, without
    // waiting for the limit on failures in a row.
    EXPECT_EQ(r->progress.checkpoints, 2u) << code;
    EXPECT_EQ(r->progress.read_errors, 1u) << code;
  }
}

TEST(acquisition_pass, TheBudgetsEndTheRunWithTheirOutcome) {
  const std::uint64_t length = 16 * 4096;
  // Block 1 fails as a whole, so its first halved read fails too. Only the retry-bytes case uses
  // this source.
  auto failing = std::make_shared<FailingRange>(memory_source(length), 4096, 4096);

  {  // Retry bytes: the read that would pass the budget is never made.
    Header h = header_of(length, 4096);
    h.options.retry_bytes = 3000;
    PassRun p(h);
    ASSERT_TRUE(p.pair.ok()) << p.pair.error();
    auto r = p.run(*failing, RetryMode::On, quiet_environment());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->outcome, AcquisitionOutcome::RetryBudget);
    // 2048 (the first halving) fits, the next 1024 would make 3072.
    EXPECT_EQ(r->progress.read_bytes, length + 2048);
  }
  {  // Time: a clock that runs a second per look.
    Header h = header_of(length, 4096);
    h.options.max_seconds = 3;
    PassRun p(h);
    ASSERT_TRUE(p.pair.ok()) << p.pair.error();
    auto env = quiet_environment();
    auto t = std::make_shared<std::chrono::steady_clock::time_point>();
    // Each call moves the clock on by half a second, so six further calls use up the 3-second
    // budget. The time sits behind a shared pointer so that copies of the function advance the
    // same clock.
    env.now = [t] { return *t += std::chrono::milliseconds(500); };
    auto r = p.run(*memory_source(length), RetryMode::On, env);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->outcome, AcquisitionOutcome::TimeBudget);
    // Only bounds are checked, so the case does not depend on how often the pass looks at the
    // clock per block.
    EXPECT_GT(r->progress.checkpoints, 0u);
    EXPECT_LT(r->progress.checkpoints, 16u);
  }
  {  // Memory: looked at when the record count is a multiple of 1,024.
    PassRun p(header_of(length, 4096));
    ASSERT_TRUE(p.pair.ok()) << p.pair.error();
    auto env = quiet_environment();
    env.memory_low = [] { return true; };
    auto r = p.run(*memory_source(length), RetryMode::On, env);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->outcome, AcquisitionOutcome::MapLimit);
    // A fresh map has zero records, and zero is a multiple of 1,024, so the check stops the pass
    // before its first read.
    EXPECT_EQ(r->progress.attempts, 0u);
  }
}

TEST(acquisition_pass, AFenceRefusalEndsTheRunBeforeTheRead) {
  const std::uint64_t length = 4 * 4096;
  MapPair pair(header_of(length, 4096));
  ASSERT_TRUE(pair.ok()) << pair.error();
  int calls = 0;
  const MapFence fence = [&]() -> std::expected<void, std::string> {
    // Calls 1 to 3 cover the first block's read and checkpoint, call 4 lets the second read
    // through, and call 5, the first in the second checkpoint, is refused.
    if (++calls > 4) return std::unexpected(std::string(DIFFERENT_DISK_TEXT));
    return {};
  };
  auto source = memory_source(length);
  auto r = acquisition_pass(*source, pair.image_fd(), pair.map_fd(), pair.map(),
                            ScanControl::create(), RetryMode::On, fence, quiet_environment());
  // A fence refusal comes back as the error itself, not as an outcome, unlike a cancel or a spent
  // budget.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DIFFERENT_DISK_TEXT);
  // Fence, then two in the checkpoint: the first block was recorded, and
  // the second block's checkpoint was refused before its bytes were written.
  EXPECT_EQ(pair.map().record_count, 1u);
}

TEST(acquisition_outcome, Words) {
  // Both sides are written out, so a renamed word fails here. A new outcome is not covered until
  // it gets a row.
  const std::pair<AcquisitionOutcome, std::string_view> table[] = {
      {AcquisitionOutcome::Complete, "complete"},
      {AcquisitionOutcome::Incomplete, "incomplete"},
      {AcquisitionOutcome::Cancelled, "cancelled"},
      {AcquisitionOutcome::SourceUnavailable, "source_unavailable"},
      {AcquisitionOutcome::ReadErrorLimit, "read_error_limit"},
      {AcquisitionOutcome::RetryBudget, "retry_budget"},
      {AcquisitionOutcome::TimeBudget, "time_budget"},
      {AcquisitionOutcome::MapLimit, "map_limit"}};
  for (const auto& [o, w] : table) EXPECT_EQ(acquisition_outcome_word(o), w);
}

}  // namespace
}  // namespace kld::engine
