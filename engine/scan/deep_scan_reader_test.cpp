#include "engine/scan/deep_scan_reader.h"

#include <gtest/gtest.h>

#include <future>

#include "engine/scan/scan_test_support.h"
#include "engine/sources/interactive_scope.h"

namespace kld::engine {
namespace {

using namespace std::chrono_literals;
using testing::has_pattern;
using testing::ScriptedSource;
using zephrin::block::BlockError;
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

constexpr std::uint64_t MiB = 1 << 20;

struct Window {
  explicit Window(std::uint64_t budget = 64 * MiB, std::uint64_t len = 64 * MiB)
      : source(std::make_shared<ScriptedSource>(len)),
        control(ScanControl::create()),
        reader(source, control, budget) {}
  std::string read(std::uint64_t offset, std::uint64_t n) {
    std::vector<std::uint8_t> buf(n);
    auto r = reader.read_at(offset, buf);
    if (!r) return r.error().message();
    buf.resize(*r);
    return "read " + std::to_string(*r) + (has_pattern(buf, offset) ? "" : " wrong bytes");
  }
  std::shared_ptr<ScriptedSource> source;
  ScanControlPtr control;
  DeepScanReader reader;
};

TEST(DeepScanReader, KeepsReadsLongerThan65535Bytes) {
  Window w;
  EXPECT_EQ(w.read(4096, 65'536), "read 65536");
  EXPECT_EQ(w.read(4096, 65'536), "read 65536");
  EXPECT_EQ(w.read(4096 + 100, 1000), "read 1000");
  EXPECT_EQ(w.source->reads(), (Ranges{{4096, 65'536}}));
  EXPECT_EQ(w.reader.cached_bytes(), 65'536u);

  Window small;
  EXPECT_EQ(small.read(0, 65'535), "read 65535");
  EXPECT_EQ(small.read(0, 65'535), "read 65535");
  EXPECT_EQ(small.source->reads(), (Ranges{{0, 65'535}, {0, 65'535}}));
  EXPECT_EQ(small.reader.cached_bytes(), 0u);
}

TEST(DeepScanReader, TheBudgetBoundsTheCache) {
  Window w(MiB + MiB / 2);
  EXPECT_EQ(w.read(0, MiB), "read 1048576");
  EXPECT_EQ(w.read(4 * MiB, MiB), "read 1048576");  // does not fit: not kept
  EXPECT_EQ(w.read(8 * MiB, MiB / 2), "read 524288");
  EXPECT_EQ(w.reader.cached_bytes(), MiB + MiB / 2);
  EXPECT_EQ(w.read(0, MiB), "read 1048576");
  EXPECT_EQ(w.read(4 * MiB, MiB), "read 1048576");
  EXPECT_EQ(w.source->reads().size(), 4u);
}

TEST(DeepScanReader, ReadsAroundCachedCopies) {
  Window w;
  ASSERT_EQ(w.read(MiB, MiB), "read 1048576");
  // Before the copy, from it, after it.
  EXPECT_EQ(w.read(MiB / 2, 2 * MiB), "read 2097152");
  EXPECT_EQ(w.source->reads(), (Ranges{{MiB, MiB}, {MiB / 2, MiB / 2}, {2 * MiB, MiB / 2}}));
  // Every piece is kept now; a new window starts empty.
  EXPECT_EQ(w.read(MiB / 2, 2 * MiB), "read 2097152");
  EXPECT_EQ(w.source->reads().size(), 3u);
  DeepScanReader next(w.source, w.control, 64 * MiB);
  std::vector<std::uint8_t> buf(MiB);
  ASSERT_TRUE(next.read_at(MiB, buf));
  EXPECT_EQ(w.source->reads().size(), 4u);
}

TEST(DeepScanReader, ShortReadsErrorsAndOverflow) {
  Window w;
  w.source->short_at(MiB, 100'000);
  EXPECT_EQ(w.read(MiB, MiB), "read 100000");
  EXPECT_EQ(w.read(MiB, 50), "read 50");  // served from the kept short read
  const BlockError eio = BlockError::io(kld::platform::IoError::from_errno(EIO));
  w.source->fail_at(10 * MiB, eio);
  EXPECT_EQ(w.read(10 * MiB, 4096), eio.message());
  Window wide(64 * MiB, UINT64_MAX);
  wide.source->answer_more_than_asked();
  EXPECT_EQ(wide.read(0, 10), "integer overflow");
}

TEST(DeepScanReader, PauseHoldsAndCancelRefuses) {
  Window w;
  w.control->pause();
  auto held = std::async(std::launch::async, [&] { return w.read(0, 4096); });
  EXPECT_EQ(held.wait_for(200ms), std::future_status::timeout);
  w.control->resume();
  EXPECT_EQ(held.get(), "read 4096");
  // Cached or not, a cancel refuses every read.
  ASSERT_EQ(w.read(MiB, MiB), "read 1048576");
  w.control->request_stop();
  EXPECT_EQ(w.read(MiB, 10), "source unavailable");
  EXPECT_EQ(w.read(20 * MiB, 10), "source unavailable");
  // Inside a live interactive scope a pause does not hold it.
  Window s;
  s.control->pause();
  begin_interactive_scope(s.control, FOREGROUND_LANE_BUDGET);
  EXPECT_EQ(s.read(0, 100), "read 100");
  end_interactive_scope();
}

}  // namespace
}  // namespace kld::engine
