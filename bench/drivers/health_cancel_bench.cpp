// Driver of bench/health_cancel.sh: N stops of a health request that never
// completes (a fake ioctl blocked until the end), each timed from the stop to
// the query's return. Prints "p50_us p99_us max_us".
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/health_device.h"

namespace {

using kld::platform::HealthDisk;
using Clock = std::chrono::steady_clock;

struct Blocked final : kld::platform::HealthIoctls {
  mutable std::mutex m;
  mutable std::condition_variable cv;
  mutable bool released = false;
  mutable std::atomic<int> entered{0};
  void block() const {
    ++entered;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return released; });
  }
  int sg_io(int, const kld::platform::SgRequest&, std::span<std::uint8_t>, std::uint32_t,
            kld::platform::SgReply&) const override {
    block();
    return 0;
  }
  int nvme_admin(int, const kld::platform::NvmeAdminRequest&, std::span<std::uint8_t>,
                 std::uint32_t) const override {
    block();
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 500;
  auto fake = std::make_shared<Blocked>();
  std::vector<long long> latencies;
  for (int i = 0; i < runs; ++i) {
    HealthDisk disk = HealthDisk::adopt(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    std::atomic<bool> stop{false};
    std::atomic<long long> stopped_at{0};
    const int before = fake->entered.load();
    std::thread stopper([&] {
      while (fake->entered.load() == before) std::this_thread::yield();
      // Stop at a point of the wait step that varies from run to run.
      std::this_thread::sleep_for(std::chrono::microseconds((i * 7919) % 50000));
      stopped_at = Clock::now().time_since_epoch().count();
      stop = true;
    });
    auto r = disk.query(
        kld::platform::HealthQuery::NvmeHealthLog, kld::platform::HealthProtocol::Nvme,
        [&] { return stop.load(); }, Clock::now() + std::chrono::hours(1), fake);
    const long long returned = Clock::now().time_since_epoch().count();
    stopper.join();
    if (r || r.error().failure != kld::platform::HealthFailure::Cancelled) {
      std::fprintf(stderr, "run %d did not end as cancelled\n", i);
      return 1;
    }
    latencies.push_back((returned - stopped_at.load()) / 1000);
  }
  {
    std::lock_guard lock(fake->m);
    fake->released = true;
  }
  fake->cv.notify_all();
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) {
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(q * latencies.size()))];
  };
  std::printf("%lld %lld %lld\n", at(0.50), at(0.99), latencies.back());
  // The blocked requests' threads end once released; give them the moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}
