#include "engine/scan/deep_scan_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <semaphore>
#include <thread>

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
  explicit Window(std::uint64_t budget = 64 * MiB, std::uint64_t len = 64 * MiB,
                  std::shared_ptr<DeepCachePool> pool = nullptr, DeepKeepRule rule = {})
      : source(std::make_shared<ScriptedSource>(len)),
        control(ScanControl::create()),
        reader(source, control, budget, std::move(pool), std::move(rule)) {}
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

// Bytes of a kept copy are handed out where they are kept, for as long as
// the reader lives; anything the copies do not hold whole is read instead.
TEST(DeepScanReader, HeldBytesAreTheKeptCopies) {
  Window w;
  ASSERT_EQ(w.read(MiB, MiB), "read 1048576");
  const auto reads = w.source->reads().size();
  auto inside = w.reader.held_at(MiB + 100, 4096);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->size(), 4096u);
  EXPECT_TRUE(has_pattern(std::vector<std::uint8_t>(inside->begin(), inside->end()), MiB + 100));
  // Later reads and copies leave it where it is.
  ASSERT_EQ(w.read(4 * MiB, MiB), "read 1048576");
  auto again = w.reader.held_at(MiB + 100, 4096);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data(), inside->data());
  EXPECT_TRUE(w.reader.held_at(2 * MiB - 10, 10));
  struct Case {
    std::uint64_t offset, len;
  };
  for (const Case& c :
       {Case{2 * MiB - 10, 11}, Case{MiB - 1, 2}, Case{3 * MiB, 1}, Case{MiB, 0}, Case{0, 4096}}) {
    EXPECT_FALSE(w.reader.held_at(c.offset, c.len)) << c.offset << "+" << c.len;
  }
  EXPECT_EQ(w.source->reads().size(), reads + 1);
  // A stopped scan holds nothing.
  w.control->request_stop();
  EXPECT_FALSE(w.reader.held_at(MiB + 100, 4096));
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

TEST(DeepScanReader, ReadersReuseThePoolsSlabs) {
  auto pool = std::make_shared<DeepCachePool>(2 * DEEP_CACHE_SLAB);
  auto source = std::make_shared<ScriptedSource>(64 * MiB);
  auto control = ScanControl::create();
  std::vector<std::uint8_t> buf(MiB);
  {
    DeepScanReader first(source, control, 64 * MiB, pool);
    ASSERT_TRUE(first.read_at(0, buf));
    EXPECT_EQ(pool->kept_bytes(), 0u);  // the slab is in use
  }
  EXPECT_EQ(pool->kept_bytes(), DEEP_CACHE_SLAB);
  {
    // The next window's copy lands in the same slab, bytes of its own.
    DeepScanReader second(source, control, 64 * MiB, pool);
    ASSERT_TRUE(second.read_at(5 * MiB, buf));
    EXPECT_EQ(pool->kept_bytes(), 0u);
    std::ranges::fill(buf, std::uint8_t{0});
    ASSERT_TRUE(second.read_at(5 * MiB + 10, std::span(buf).first(1000)));
    EXPECT_TRUE(has_pattern(std::span(buf).first(1000), 5 * MiB + 10));
    // A copy longer than a slab gets one of its own.
    std::vector<std::uint8_t> long_read(DEEP_CACHE_SLAB + 4096);
    ASSERT_TRUE(second.read_at(20 * MiB, long_read));
    EXPECT_TRUE(has_pattern(long_read, 20 * MiB));
    EXPECT_EQ(second.cached_bytes(), MiB + DEEP_CACHE_SLAB + 4096);
  }
  // The pool keeps no more than it was told to.
  EXPECT_LE(pool->kept_bytes(), 2 * DEEP_CACHE_SLAB);
  EXPECT_GE(pool->kept_bytes(), DEEP_CACHE_SLAB);
}

TEST(DeepScanReader, AKeepRuleKeepsOnlyWhatValidationReadsAgain) {
  // The rule marks a "header" 1000 bytes into every read that starts at a
  // multiple of 4 MiB, and nothing elsewhere.
  const DeepKeepRule rule = [](std::uint64_t position,
                               std::span<const std::uint8_t>) -> std::optional<std::uint64_t> {
    if (position % (4 * MiB) != 0) return std::nullopt;
    return 1000;
  };
  Window w(64 * MiB, 64 * MiB, std::make_shared<DeepCachePool>(DEEP_CACHE_SLAB), rule);
  EXPECT_EQ(w.read(4 * MiB, MiB), "read 1048576");
  EXPECT_EQ(w.read(MiB, MiB), "read 1048576");  // no header: not kept
  EXPECT_EQ(w.reader.cached_bytes(), MiB - 1000);
  struct Case {
    std::uint64_t offset, length;
    Ranges reads;  // what reaches the volume
  };
  const std::vector<Case> cases = {
      {4 * MiB + 1000, 4096, {}},              // inside the kept part
      {4 * MiB + 2000, MiB - 2000, {}},        // up to its end
      {4 * MiB, 2000, {{4 * MiB, 1000}}},      // before the header, then the copy
      {MiB + 100, 4096, {{MiB + 100, 4096}}},  // the read without a header
      {5 * MiB - 10, 20, {{5 * MiB, 10}}},     // past the copy's end
  };
  for (const Case& c : cases) {
    const auto before = w.source->reads().size();
    EXPECT_EQ(w.read(c.offset, c.length), "read " + std::to_string(c.length)) << c.offset;
    const Ranges all = w.source->reads();
    EXPECT_EQ(Ranges(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.reads)
        << c.offset;
  }
  // From validation on, every long read is kept whole again.
  w.reader.start_validation();
  const std::uint64_t kept = w.reader.cached_bytes();
  EXPECT_EQ(w.read(9 * MiB, 65'536), "read 65536");
  EXPECT_EQ(w.reader.cached_bytes(), kept + 65'536);
  const auto before = w.source->reads().size();
  EXPECT_EQ(w.read(9 * MiB + 7, 100), "read 100");
  EXPECT_EQ(w.source->reads().size(), before);
}

// Counts its reads and the reads in progress at once; each takes a little
// while, and those at or past `gate` wait until the gate opens.
class SlowSource final : public zephrin::block::BlockSource {
 public:
  explicit SlowSource(std::uint64_t gate = UINT64_MAX) : gate_(gate) {}
  kld::base::Uuid id() const override { return id_; }
  std::uint64_t len() const override { return 64 * MiB; }
  const zephrin::block::BlockGeometry& geometry() const override { return geometry_; }
  std::string description() const override { return "slow"; }
  zephrin::block::BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> buf) const override {
    ++reads_;
    const int now = ++inside_;
    int seen = most_.load();
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (offset >= gate_) {
      waiting_.release();
      open_.acquire();
      open_.release();
    }
    for (std::uint64_t i = 0; i < buf.size(); ++i) buf[i] = testing::pattern_byte(offset + i);
    --inside_;
    return buf.size();
  }
  int most() const { return most_.load(); }
  int reads() const { return reads_.load(); }
  void wait_for_a_gated_read() { waiting_.acquire(); }
  void open() { open_.release(); }

 private:
  std::uint64_t gate_;
  kld::base::Uuid id_ = kld::base::uuid_v4();
  zephrin::block::BlockGeometry geometry_;
  mutable std::atomic<int> reads_{0};
  mutable std::atomic<int> inside_{0};
  mutable std::atomic<int> most_{0};
  mutable std::binary_semaphore waiting_{0};
  mutable std::binary_semaphore open_{0};
};

// A volume read in progress holds up other volume reads, never what the
// copies already hold.
TEST(DeepScanReader, CopiesAreServedWhileAVolumeReadIsUnderway) {
  auto source = std::make_shared<SlowSource>(32 * MiB);
  DeepScanReader reader(source, ScanControl::create(), 64 * MiB);
  const auto read = [&reader](std::uint64_t offset, std::uint64_t n) {
    std::vector<std::uint8_t> buf(n);
    auto r = reader.read_at(offset, buf);
    return r && *r == n && has_pattern(buf, offset);
  };
  ASSERT_TRUE(read(0, MiB));
  auto gated = std::async(std::launch::async, read, 32 * MiB, 4096);
  source->wait_for_a_gated_read();
  auto uncached = std::async(std::launch::async, read, 20 * MiB, 100);
  auto cached = std::async(std::launch::async, [&] {
    return read(100, 1000) && reader.held_at(MiB - 10, 10).has_value() &&
           reader.cached_bytes() == MiB;
  });
  ASSERT_EQ(cached.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(cached.get());
  EXPECT_EQ(uncached.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(source->reads(), 2);
  source->open();
  EXPECT_TRUE(gated.get());
  EXPECT_TRUE(uncached.get());
  EXPECT_EQ(source->reads(), 3);
}

TEST(DeepScanReader, WorkersReadTheVolumeOneAtATimeAndShareCopies) {
  auto source = std::make_shared<SlowSource>();
  const DeepKeepRule rule = [](std::uint64_t position,
                               std::span<const std::uint8_t>) -> std::optional<std::uint64_t> {
    if (position % (2 * MiB) != 0) return std::nullopt;
    return 0;
  };
  for (const bool with_rule : {false, true}) {
    DeepScanReader reader(source, ScanControl::create(), 8 * MiB,
                          std::make_shared<DeepCachePool>(DEEP_CACHE_SLAB),
                          with_rule ? rule : DeepKeepRule{});
    std::atomic<int> wrong{0};
    std::vector<std::jthread> workers;
    for (int t = 0; t < 8; ++t) {
      workers.emplace_back([&, t] {
        std::vector<std::uint8_t> buf(MiB / 2 + 4096);
        for (int i = 0; i < 24; ++i) {
          // Overlapping reads, some inside copies other threads keep.
          const std::uint64_t at = static_cast<std::uint64_t>((t * 7 + i * 3) % 24) * (MiB / 2);
          const std::uint64_t n = (i % 3 == 0) ? 300 : buf.size();
          auto r = reader.read_at(at, std::span(buf).first(n));
          if (!r || *r != n || !has_pattern(std::span(buf).first(n), at)) ++wrong;
        }
      });
    }
    workers.clear();
    EXPECT_EQ(wrong.load(), 0) << with_rule;
    EXPECT_LE(reader.cached_bytes(), 8 * MiB) << with_rule;
  }
  EXPECT_EQ(source->most(), 1);
}

}  // namespace
}  // namespace kld::engine
