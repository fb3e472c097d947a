// Benchmark driver of bench/lane_read.sh.
//   read FILE: a background read of FILE through the lane-aware reader
//     (counting on, with a range set) in 16 MiB requests.
//   latency FILE [READERS] [RUNS]: READERS background readers loop over FILE
//     through one reader while the lane is entered RUNS times; prints the
//     median and 99th percentile of the time from run_preview_lane to the
//     operation's start, and the median time of one 1 MiB pread of FILE.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/scan/interactive_lane.h"
#include "engine/scan/lane_aware_reader.h"
#include "zephrin/block/raw.h"
#include "zephrin/device/device_path.h"

namespace {

using namespace kld::engine;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t REQUEST = 16 << 20;

// Page-aligned like cat's buffer: a heap block this large starts 16 bytes
// into its page, and the kernel's copy into it is slower, which would be
// measured here in place of the reader.
struct AlignedBuffer {
  explicit AlignedBuffer(std::size_t n)
      : bytes(static_cast<std::uint8_t*>(std::aligned_alloc(4096, n)), &std::free), size(n) {}
  std::span<std::uint8_t> span() const { return {bytes.get(), size}; }
  std::unique_ptr<std::uint8_t, decltype(&std::free)> bytes;
  std::size_t size;
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int read_all(const LaneAwareReader& reader) {
  AlignedBuffer buf(REQUEST);
  std::uint64_t offset = 0;
  while (offset < reader.len()) {
    const auto n = std::min<std::uint64_t>(REQUEST, reader.len() - offset);
    auto got = reader.read_at(offset, buf.span().first(n));
    if (!got || *got == 0) {
      std::fprintf(stderr, "read failed at %llu\n", static_cast<unsigned long long>(offset));
      return 1;
    }
    offset += *got;
  }
  std::printf("%llu bytes read\n", static_cast<unsigned long long>(offset));
  return 0;
}

int latency(const std::string& path, const LaneAwareReader& reader, const ScanControlPtr& control,
            int readers, int runs) {
  std::atomic<bool> done{false};
  std::vector<std::thread> background;
  for (int i = 0; i < readers; ++i) {
    background.emplace_back([&, i] {
      AlignedBuffer buf(REQUEST);
      // Spread over the file so the readers do not read in lockstep.
      std::uint64_t offset = (reader.len() / static_cast<std::uint64_t>(readers)) *
                             static_cast<std::uint64_t>(i) / REQUEST * REQUEST;
      while (!done.load(std::memory_order_relaxed)) {
        if (offset + REQUEST > reader.len()) offset = 0;
        if (!reader.read_at(offset, buf.span())) break;
        offset += REQUEST;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> entry;
  for (int i = 0; i < runs; ++i) {
    Clock::time_point started;
    const auto t0 = Clock::now();
    auto r = run_preview_lane(control, FOREGROUND_LANE_BUDGET, nullptr,
                              [&]() -> std::expected<int, std::string> {
                                started = Clock::now();
                                return 0;
                              });
    if (!r) {
      std::fprintf(stderr, "lane run refused: %s\n", r.error().c_str());
      return 1;
    }
    entry.push_back(micros(started - t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  done = true;
  for (auto& t : background) t.join();

  // One 1 MiB pread of the same (page-cached) file, timed alone.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  AlignedBuffer one_mib(1 << 20);
  const auto buf = one_mib.span();
  std::vector<double> pread_us;
  for (int i = 0; i < 2000; ++i) {
    const off_t at =
        static_cast<off_t>((static_cast<std::uint64_t>(i) * 7 << 20) % (reader.len() - buf.size()));
    const auto t0 = Clock::now();
    if (::pread(fd, buf.data(), buf.size(), at) != static_cast<ssize_t>(buf.size())) return 1;
    pread_us.push_back(micros(Clock::now() - t0));
  }
  ::close(fd);
  const double p50 = percentile(entry, 0.5), p99 = percentile(entry, 0.99);
  const double one = percentile(pread_us, 0.5);
  const double one_p99 = percentile(pread_us, 0.99);
  std::printf("lane entry with %d background readers: p50 %.1f us, p90 %.1f us, p99 %.1f us\n",
              readers, p50, percentile(entry, 0.9), p99);
  std::printf("one 1 MiB pread: p50 %.1f us, p99 %.1f us\n", one, one_p99);
  std::printf("lane entry p99 / 1 MiB pread p50: %.2f  goal <= 4\n", p99 / one);
  // How much of that tail the machine's own scheduling puts on any read.
  std::printf("lane entry p99 / 1 MiB pread p99: %.2f\n", p99 / one_p99);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kld-lane-bench read|latency FILE [READERS] [RUNS]\n");
    return 2;
  }
  const std::string mode = argv[1];
  auto source = zephrin::device::open_image_file(argv[2]);
  if (!source) {
    std::fprintf(stderr, "%s\n", source.error().message().c_str());
    return 1;
  }
  auto control = ScanControl::create();
  LaneAwareReader reader(*source, control, std::make_shared<UnreadableRangeSet>(), true);
  if (mode == "read") return read_all(reader);
  if (mode == "latency")
    return latency(argv[2], reader, control, argc > 3 ? std::atoi(argv[3]) : 8,
                   argc > 4 ? std::atoi(argv[4]) : 400);
  return 2;
}
