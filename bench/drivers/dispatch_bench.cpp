// Driver of bench/dispatch.sh's pool figure: the imaging job's status asked
// ROUNDS times through the dispatcher while HOLDERS command bodies hold
// threads of its pool (each blocked until the end), every ask timed from the
// dispatch to its reply. Prints "asks p50_us p99_us max_us holders".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <vector>

#include "app/command/dispatcher.h"
#include "app/command/program_commands.h"

int main(int argc, char** argv) {
  const int holders = argc > 1 ? std::atoi(argv[1]) : 16;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20000;
  kld::app::CommandContext context;
  context.app = kld::app::app_state_new();
  {
    auto guard = kld::app::lock_app(*context.app);
    context.app->acquisition_job =
        kld::app::AcquisitionJob{kld::app::AcquisitionStatus{"1", "/dest/disk.kld.img", "running",
                                                             std::nullopt, "", nullptr},
                                 nullptr};
  }
  kld::app::Dispatcher dispatcher(context);
  kld::app::wire_program_commands(dispatcher);
  // An async row whose body blocks until released: the pool's threads held.
  std::mutex mutex;
  std::condition_variable released;
  bool go = false;
  int holding = 0;
  dispatcher.wire("list_sources", [&](const kld::app::CommandCall&) -> kld::app::CommandResult {
    std::unique_lock lock(mutex);
    ++holding;
    released.notify_all();
    released.wait(lock, [&] { return go; });
    return std::string("[]");
  });
  std::atomic<int> answered{0};
  for (int i = 0; i < holders; ++i) {
    dispatcher.dispatch_command("list_sources", "{}",
                                [&](kld::app::CommandReply) { answered.fetch_add(1); });
  }
  {
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return holding == holders; });
  }
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(rounds));
  for (int r = 0; r < rounds; ++r) {
    std::promise<kld::app::CommandReply> reply;
    auto got = reply.get_future();
    const auto t0 = std::chrono::steady_clock::now();
    dispatcher.dispatch_command(
        "acquisition_status", R"({"ticket":"1"})",
        [&](kld::app::CommandReply rep) { reply.set_value(std::move(rep)); });
    const auto answer = got.get();
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!answer.ok || answer.text.find("\"running\"") == std::string::npos) {
      std::fprintf(stderr, "unexpected answer: %s\n", answer.text.c_str());
      return 1;
    }
  }
  {
    std::lock_guard lock(mutex);
    go = true;
  }
  released.notify_all();
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double p) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(p * micros.size()))];
  };
  std::printf("%d %.1f %.1f %.1f %d\n", rounds, at(0.5), at(0.99), micros.back(), holders);
  return 0;
}
