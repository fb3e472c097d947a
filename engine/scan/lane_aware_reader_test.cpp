/*
 * Drives LaneAwareReader::read_at and checks both what it returns and what it leaves behind. Most
 * tests build a Rig, script failures or short answers into its source, read through the reader,
 * then compare the source's list of reads, the control's counters, the recorded unreadable ranges
 * and the budget of the interactive scope. The concurrent tests start a reader in std::async, show
 * with a timed wait that it is held back, then release the lane, resume or cancel and check the
 * result. The last two tests replace the scripted source with a FIFO and with a real file.
 */
#include "engine/scan/lane_aware_reader.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <thread>

#include "base/digest.h"
#include "engine/scan/interactive_lane.h"
#include "engine/scan/scan_test_support.h"
#include "engine/sources/mapped_acquisition.h"
#include "engine/sources/run_control_test_support.h"
#include "zephrin/block/raw.h"
#include "zephrin/device/device_path.h"

namespace kld::engine {
namespace {

using namespace std::chrono_literals;
using testing::has_pattern;
using testing::ScriptedSource;
using testing::TempDir;
using zephrin::block::BlockError;
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Reads are cut into pieces of this size counted from the start of the request, so a failure
// scripted at a multiple of MiB meets the start of a chunk when the request also begins on a
// multiple.
constexpr std::uint64_t MiB = 1 << 20;

// Folds both outcomes into one string, so a single comparison covers the byte count or the error
// message and a failing test prints what really came back.
std::string text(const zephrin::block::BlockResult<std::uint64_t>& r) {
  return r ? "read " + std::to_string(*r) : r.error().message();
}

// The reader is built from source, control and ranges, so those members must stay declared before
// it.
struct Rig {
  // With count false the reader gets false as its last argument; with with_ranges false it gets a
  // null range set.
  explicit Rig(std::uint64_t len = 64 * MiB, bool count = true, bool with_ranges = true)
      : source(std::make_shared<ScriptedSource>(len)),
        control(ScanControl::create()),
        ranges(with_ranges ? std::make_shared<UnreadableRangeSet>() : nullptr),
        reader(source, control, ranges, count) {}
  // Uses the one shared buffer, so only one read at a time may go through here. A test that
  // overlaps two reads calls reader.read_at with a vector of its own for the second.
  zephrin::block::BlockResult<std::uint64_t> read(std::uint64_t offset, std::uint64_t n) {
    // Refilled with zeros each time, so bytes of an earlier read cannot satisfy has_pattern.
    buffer.assign(n, 0);
    return reader.read_at(offset, buffer);
  }
  std::shared_ptr<ScriptedSource> source;
  ScanControlPtr control;
  std::shared_ptr<UnreadableRangeSet> ranges;
  LaneAwareReader reader;
  std::vector<std::uint8_t> buffer;
};

class LaneAwareReaderTest : public ::testing::Test {
 protected:
  // Nothing in Rig ends a scope, and an ASSERT can leave a test early; without this the next test
  // would start inside the old scope.
  void TearDown() override { end_interactive_scope(); }
};

TEST_F(LaneAwareReaderTest, ChunksOfOneMiBEachChargedToTheScope) {
  Rig rig;
  begin_interactive_scope(rig.control, FOREGROUND_LANE_BUDGET);
  ASSERT_EQ(text(rig.read(5, 3 * MiB)), "read 3145728");
  EXPECT_TRUE(has_pattern(rig.buffer, 5));
  // Chunks start at 5, 5 + MiB and 5 + 2 MiB: the reader does not align them to MiB borders of the
  // source.
  EXPECT_EQ(rig.source->reads(), (Ranges{{5, MiB}, {5 + MiB, MiB}, {5 + 2 * MiB, MiB}}));
  // Three chunks cost three reads, so the budget began at 2048.
  EXPECT_EQ(interactive_scope_slot()->reads_left, 2045u);
  EXPECT_EQ(interactive_scope_slot()->bytes_left, FOREGROUND_LANE_BUDGET.max_bytes - 3 * MiB);
  // Reads inside a scope are not background reads: not counted.
  EXPECT_EQ(rig.control->read_requests(), 0u);
}

TEST_F(LaneAwareReaderTest, ARefusedChargeFailsTheReadAndMarksTheScope) {
  Rig rig;
  // The first chunk takes MiB of the MiB + 10 bytes; the second needs another MiB with 10 left and
  // is refused before it reaches the source.
  begin_interactive_scope(rig.control, LaneBudget{MiB + 10, 100, 20s});
  EXPECT_EQ(text(rig.read(0, 2 * MiB)), "source unavailable");
  EXPECT_EQ(rig.source->reads().size(), 1u);
  EXPECT_TRUE(interactive_scope_slot()->budget_exhausted);
  // A refused charge takes nothing: the 10 bytes are still there and cover this read exactly,
  // although the scope is already marked.
  EXPECT_EQ(text(rig.read(0, 10)), "read 10");
}

TEST_F(LaneAwareReaderTest, ZeroLengthAndRefusals) {
  Rig rig;
  EXPECT_EQ(text(rig.read(0, 0)), "read 0");
  EXPECT_TRUE(rig.source->reads().empty());
  // 17 * 1048576 is 17825792, over the limit of 16 MiB. The size is checked before any chunk is
  // read, as the empty list of reads below shows.
  EXPECT_EQ(text(rig.read(0, 17 * MiB)),
            "read request too large: 17825792 bytes exceeds the "
            "16777216-byte limit");
  rig.control->request_stop();
  // The same empty read succeeded before the stop, so the control is asked before a zero length
  // returns early.
  EXPECT_EQ(text(rig.read(0, 0)), "source unavailable");
  EXPECT_EQ(text(rig.read(0, 10)), "source unavailable");
  EXPECT_TRUE(rig.source->reads().empty());
  // Proceed reads on whatever the stop flag says.
  Rig p;
  // Sixteen failures in a row raise the stop flag without any read having taken place.
  for (int i = 0; i < 16; ++i) p.control->count_read_failed();
  EXPECT_EQ(text(p.read(0, 10)), "source unavailable");
  p.control->finish();
  EXPECT_EQ(text(p.read(0, 10)), "read 10");
}

TEST_F(LaneAwareReaderTest, AShortChunkEndsTheReadAndItsTailIsRecorded) {
  Rig rig;
  // The second chunk delivers 1000 bytes. The third is never asked for, hence two read requests at
  // the end.
  rig.source->short_at(MiB, 1000);
  // A short chunk is a success with a smaller total, here 1048576 + 1000, not an error.
  ASSERT_EQ(text(rig.read(0, 3 * MiB)), "read " + std::to_string(MiB + 1000));
  EXPECT_TRUE(has_pattern(std::span(rig.buffer).first(MiB + 1000), 0));
  // Ranges are pairs of start and end, not start and length. The third MiB is not recorded, since
  // nobody tried to read it.
  EXPECT_EQ(rig.ranges->ranges(), (Ranges{{MiB + 1000, 2 * MiB}}));
  EXPECT_EQ(rig.control->bytes_read(), MiB + 1000);
  EXPECT_EQ(rig.control->read_requests(), 2u);
}

TEST_F(LaneAwareReaderTest, ErrorKindsPassUnchanged) {
  // recorded says whether the failed range enters the set, counted whether the control's failure
  // count goes up. They are separate because a range can be unreadable without a fault of the
  // disk.
  struct Case {
    BlockError error;
    bool recorded;
    bool counted;
  };
  const Case cases[] = {
      {BlockError::io(kld::platform::IoError::from_errno(EIO)), true, true},
      {BlockError::short_read(512, 0), true, true},
      {BlockError::unavailable(), true, true},
      {BlockError::permission_denied(), false, false},
      {BlockError::out_of_bounds(1, 2, 3), false, false},
      // A managed image's map refusing bytes it never copied: no disk failed.
      {missing_acquisition_range(), true, false},
      {BlockError::io(kld::platform::IoError::from_errno(ENODATA)), true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.error.message());
    Rig rig;
    // The read starts at MiB, so its first chunk succeeds and its second, from 2 MiB to 3 MiB,
    // fails.
    rig.source->fail_at(2 * MiB, k.error);
    // The error wins over the MiB already delivered: the caller gets no partial count, though
    // bytes_read still includes it.
    EXPECT_EQ(text(rig.read(MiB, 2 * MiB)), k.error.message());
    EXPECT_EQ(rig.ranges->ranges(), k.recorded ? (Ranges{{2 * MiB, 3 * MiB}}) : Ranges{});
    EXPECT_EQ(rig.control->read_failures(), k.counted ? 1u : 0u);
    EXPECT_EQ(rig.control->bytes_read(), MiB);
  }
}

TEST_F(LaneAwareReaderTest, SixteenCountedFailuresInARowStopTheControl) {
  Rig rig;
  const BlockError eio = BlockError::io(kld::platform::IoError::from_errno(EIO));
  // Fifteen is one short of the limit. Each read of 512 bytes is a single chunk and so a single
  // failure.
  for (std::uint64_t i = 0; i < 15; ++i) rig.source->fail_at(i * MiB, eio);
  for (std::uint64_t i = 0; i < 15; ++i) EXPECT_FALSE(rig.read(i * MiB, 512));
  // One success starts the run again from zero, so the next fifteen failures still do not stop the
  // control.
  EXPECT_EQ(text(rig.read(20 * MiB, 512)), "read 512");
  EXPECT_FALSE(rig.control->stop_flag());
  for (std::uint64_t i = 0; i < 15; ++i) EXPECT_FALSE(rig.read(i * MiB, 512));
  EXPECT_FALSE(rig.control->stop_flag());
  // The sixteenth failure since that success. The total is 15 + 15 + 1 = 31, which shows that the
  // success clears the run but not the total.
  rig.source->fail_at(30 * MiB, eio);
  EXPECT_EQ(text(rig.read(30 * MiB, 512)), eio.message());
  EXPECT_TRUE(rig.control->stop_flag());
  EXPECT_EQ(rig.control->read_failures(), 31u);
  // Every later read of every worker on the control stops.
  EXPECT_EQ(text(rig.read(40 * MiB, 512)), "source unavailable");

  // Missing ranges of a managed image, however many in a row, stop nothing.
  Rig image;
  // Forty is well past the limit of sixteen, so a count kept by mistake would raise the flag.
  for (std::uint64_t i = 0; i < 40; ++i)
    image.source->fail_at(i * MiB, missing_acquisition_range());
  for (std::uint64_t i = 0; i < 40; ++i) EXPECT_FALSE(image.read(i * MiB, 512));
  EXPECT_FALSE(image.control->stop_flag());
  EXPECT_EQ(image.control->read_failures(), 0u);
}

TEST_F(LaneAwareReaderTest, WhenRangesAreRecorded) {
  const BlockError eio = BlockError::io(kld::platform::IoError::from_errno(EIO));
  // The last two rows leave count false, so their recording can come only from the finished
  // control or from the scope.
  struct Case {
    const char* name;
    bool count;
    bool proceed;
    bool scope;
    bool recorded;
  };
  const Case cases[] = {
      {"background, not counting", false, false, false, false},
      {"background, counting", true, false, false, true},
      {"proceed", false, true, false, true},
      {"inside a scope", false, false, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig(64 * MiB, k.count);
    rig.source->fail_at(0, eio);
    if (k.proceed) rig.control->finish();
    if (k.scope) begin_interactive_scope(rig.control, FOREGROUND_LANE_BUDGET);
    EXPECT_FALSE(rig.read(0, 100));
    EXPECT_EQ(rig.ranges->ranges(), k.recorded ? (Ranges{{0, 100}}) : Ranges{});
    // Only the counting background row gives 1; a finished control or a scope keeps the failure
    // out of the count.
    EXPECT_EQ(rig.control->read_failures(), k.count && !k.proceed && !k.scope ? 1u : 0u);
    // The last row opens a scope; left open, it would also cover the read of the bare rig below.
    end_interactive_scope();
  }
  // Without a set nothing is recorded, and nothing breaks.
  Rig bare(64 * MiB, true, false);
  bare.source->fail_at(0, eio);
  EXPECT_FALSE(bare.read(0, 100));
}

TEST_F(LaneAwareReaderTest, OverflowsAndOversizedAnswers) {
  Rig rig;
  rig.source->answer_more_than_asked();
  // A source that claims more bytes than the buffer holds is refused instead of being believed.
  EXPECT_EQ(text(rig.read(0, 100)), "integer overflow");
  // An offset that wraps between two chunks (a source claiming every offset).
  Rig huge(UINT64_MAX);
  // The first chunk is read, then the next offset, UINT64_MAX - 10 + MiB, does not fit in 64 bits.
  // The read fails before a second call to the source.
  EXPECT_EQ(text(huge.read(UINT64_MAX - 10, 2 * MiB)), "integer overflow");
  EXPECT_EQ(huge.source->reads().size(), 1u);
}

TEST_F(LaneAwareReaderTest, BackgroundReadsWaitForALaneRunAndThenComplete) {
  Rig rig;
  // entered reports that the lane's body is running, leave lets it finish.
  std::promise<void> entered, leave;
  auto lane = std::async(std::launch::async, [&] {
    return run_preview_lane(rig.control, FOREGROUND_LANE_BUDGET, nullptr,
                            [&]() -> std::expected<std::string, std::string> {
                              entered.set_value();
                              leave.get_future().wait();
                              // The owner reads through the same reader without waiting.
                              std::vector<std::uint8_t> own(2 * MiB);
                              return text(rig.reader.read_at(0, own));
                            });
  });
  // Without this wait the background read could start first and find the lane free.
  entered.get_future().wait();
  auto background = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> buf(3 * MiB);
    auto r = rig.reader.read_at(7, buf);
    return text(r) + (has_pattern(buf, 7) ? " ok" : " bad");
  });
  EXPECT_EQ(background.wait_for(150ms), std::future_status::timeout);
  // The timeout alone could mean a slow read; the empty list shows that the source was not
  // touched.
  EXPECT_TRUE(rig.source->reads().empty());
  leave.set_value();
  auto owned = lane.get();
  ASSERT_TRUE(owned);
  EXPECT_EQ(*owned, "read 2097152");
  EXPECT_EQ(background.get(), "read 3145728 ok");
  // Only the three background chunks count. The two chunks of the lane's owner were read inside
  // its scope.
  EXPECT_EQ(rig.control->read_requests(), 3u);
}

TEST_F(LaneAwareReaderTest, AWaitingRunGoesBeforeWaitingBackgroundReads) {
  Rig rig;
  testing::LaneHolder chunk(*rig.control);  // a chunk in progress
  auto background = std::async(std::launch::async, [&] { return text(rig.read(0, 4096)); });
  EXPECT_EQ(background.wait_for(50ms), std::future_status::timeout);
  // 99 cannot come from this test, so the 0 checked later proves that the run's body took place.
  std::size_t reads_seen_by_run = 99;
  auto lane = std::async(std::launch::async, [&] {
    return run_preview_lane(rig.control, FOREGROUND_LANE_BUDGET, nullptr,
                            [&]() -> std::expected<int, std::string> {
                              reads_seen_by_run = rig.source->reads().size();
                              return 1;
                            });
  });
  while (!rig.control->lane_busy().load()) std::this_thread::sleep_for(1ms);
  // Released only once the run has announced itself through lane_busy; earlier, the background
  // read might take the free lane first.
  chunk.release();
  ASSERT_TRUE(lane.get());
  EXPECT_EQ(reads_seen_by_run, 0u);
  EXPECT_EQ(background.get(), "read 4096");
}

TEST_F(LaneAwareReaderTest, AScopeOfAnotherControlTakesTheLockButNeverBacksOff) {
  Rig rig;
  rig.control->lane_busy().store(true);  // as while a run waits for the lock
  auto background = std::async(std::launch::async, [&] { return text(rig.read(0, 100)); });
  EXPECT_EQ(background.wait_for(100ms), std::future_status::timeout);
  auto other = ScanControl::create();
  // The scope belongs to another control, yet the read passes although lane_busy is set, while the
  // background read is still waiting on that flag.
  begin_interactive_scope(other, FOREGROUND_LANE_BUDGET);
  std::vector<std::uint8_t> buf(100);
  EXPECT_EQ(text(rig.reader.read_at(0, buf)), "read 100");
  // ...but waits while the lock is held.
  testing::LaneHolder chunk(*rig.control);
  auto scoped = std::async(std::launch::async, [&] {
    // The scope is begun on the thread that does the read, not on the test's thread.
    begin_interactive_scope(other, FOREGROUND_LANE_BUDGET);
    std::vector<std::uint8_t> b(100);
    auto r = text(rig.reader.read_at(0, b));
    end_interactive_scope();
    return r;
  });
  EXPECT_EQ(scoped.wait_for(100ms), std::future_status::timeout);
  chunk.release();
  EXPECT_EQ(scoped.get(), "read 100");
  // Until here the background read was held by the flag alone, as the lock was already free.
  rig.control->lane_busy().store(false);
  EXPECT_EQ(background.get(), "read 100");
}

TEST_F(LaneAwareReaderTest, PausedBackgroundReadsWaitUntilResume) {
  Rig rig;
  rig.control->pause();
  auto background = std::async(std::launch::async, [&] { return text(rig.read(0, 100)); });
  EXPECT_EQ(background.wait_for(200ms), std::future_status::timeout);
  rig.control->resume();
  EXPECT_EQ(background.get(), "read 100");
  // A cancel during the pause ends it as a refusal.
  rig.control->pause();
  auto cancelled = std::async(std::launch::async, [&] { return text(rig.read(0, 100)); });
  EXPECT_EQ(cancelled.wait_for(100ms), std::future_status::timeout);
  rig.control->request_stop();
  EXPECT_EQ(cancelled.get(), "source unavailable");
}

TEST_F(LaneAwareReaderTest, APoisonedLaneRefusesBackgroundReads) {
  Rig rig;
  // The exception reaches the caller unchanged, and the lane stays unusable afterwards: the read
  // below is refused at once instead of waiting for a run that is gone.
  EXPECT_THROW(run_preview_lane(rig.control, FOREGROUND_LANE_BUDGET, nullptr,
                                []() -> std::expected<int, std::string> {
                                  throw std::runtime_error("decoder crashed");
                                }),
               std::runtime_error);
  EXPECT_EQ(text(rig.read(0, 100)), "source unavailable");
}

TEST_F(LaneAwareReaderTest, ACancelEndsAReadBlockedOnAFifo) {
  TempDir dir;
  auto fifo = std::make_shared<testing::FifoSource>(dir / "fifo");
  auto control = ScanControl::create();
  auto ranges = std::make_shared<UnreadableRangeSet>();
  LaneAwareReader reader(fifo, control, ranges, true);
  std::promise<pid_t> started;
  auto blocked = std::async(std::launch::async, [&] {
    // The helper needs the kernel's thread id, which std::thread::id does not give.
    started.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    std::vector<std::uint8_t> buf(4096);
    return text(reader.read_at(0, buf));
  });
  // The stop must come while the thread sleeps in its read; sooner, the reader would refuse up
  // front and the test would not show a blocked read being broken.
  ASSERT_TRUE(testing::wait_until_asleep(started.get_future().get()));
  const auto stop = std::chrono::steady_clock::now();
  control->request_stop();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_LT(testing::elapsed_ms(stop), 200ms);
  EXPECT_EQ(blocked.get(), "source unavailable");
  // The broken read is the cancel's: neither counted nor recorded.
  EXPECT_EQ(control->read_requests(), 1u);
  EXPECT_EQ(control->read_failures(), 0u);
  EXPECT_TRUE(ranges->ranges().empty());
}

// What dd and sha256sum say of a range of a file.
std::string dd_sha256(const std::string& file, std::uint64_t offset, std::uint64_t length) {
  // skip_bytes and count_bytes make skip and count plain byte numbers, whatever bs is, so odd
  // offsets work.
  const std::string cmd = "dd if='" + file +
                          "' iflag=skip_bytes,count_bytes bs=1M skip=" + std::to_string(offset) +
                          " count=" + std::to_string(length) + " status=none | sha256sum";
  FILE* p = ::popen(cmd.c_str(), "r");
  // The failure texts can never equal a hash, so a broken command fails the comparison.
  if (p == nullptr) return "popen failed";
  char line[128] = {};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  const int status = ::pclose(p);
  if (!got || status != 0) return "dd | sha256sum failed";
  // sha256sum prints 64 hex digits and then the file name; only the digits are kept.
  return std::string(line).substr(0, 64);
}

TEST_F(LaneAwareReaderTest, ARealFileReadAtOddOffsetsMatchesDd) {
  TempDir dir;
  const std::string file = dir / "image.raw";
  // Random content makes a shifted, repeated or swapped chunk change the hash.
  ASSERT_EQ(std::system(("head -c 5000000 /dev/urandom > '" + file + "'").c_str()), 0);
  auto raw = zephrin::device::open_image_file(file);
  ASSERT_TRUE(raw) << raw.error().message();
  auto control = ScanControl::create();
  LaneAwareReader reader(*raw, control, std::make_shared<UnreadableRangeSet>(), true);
  // The lengths cover one full chunk, two bytes across a MiB border of the file, and three chunks
  // of which the last has 7 bytes. The fourth case ends at 4,999,999, one byte before the end of
  // the file.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{1, MiB},
                                                           {MiB - 1, 2},
                                                           {MiB - 3, 2 * MiB + 7},
                                                           {3 * MiB + 5, 4'999'999 - 3 * MiB - 5},
                                                           {777'777, 3'333'333}};
  for (auto [offset, length] : cases) {
    SCOPED_TRACE(offset);
    std::vector<std::uint8_t> buf(length);
    auto r = reader.read_at(offset, buf);
    ASSERT_EQ(text(r), "read " + std::to_string(length));
    EXPECT_EQ(kld::base::sha256_hex(buf), dd_sha256(file, offset, length));
  }
  EXPECT_EQ(control->read_failures(), 0u);
}

}  // namespace
}  // namespace kld::engine
