// Benchmark driver of bench/run_control.sh: reads FILE from start to end in
// 1 MiB pieces, each with the continue check, a thread registration and the
// read counters, as a scan's reads carry them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>

#include "engine/sources/continue_check.h"
#include "engine/sources/scan_control.h"
#include "zephrin/block/raw.h"
#include "zephrin/device/device_path.h"

int main(int argc, char** argv) {
  using namespace kld::engine;
  if (argc != 2) {
    std::fprintf(stderr, "usage: kld-run-control-bench FILE\n");
    return 2;
  }
  auto source = zephrin::device::open_image_file(argv[1]);
  if (!source) {
    std::fprintf(stderr, "%s\n", source.error().message().c_str());
    return 1;
  }
  auto control = ScanControl::create();
  // Page-aligned like cat's buffer: a heap block this large starts 16 bytes
  // into its page, and the kernel's copy into it is slower, which would be
  // measured here in place of the run control.
  constexpr std::size_t PIECE = 1 << 20;
  std::unique_ptr<std::uint8_t, decltype(&std::free)> memory(
      static_cast<std::uint8_t*>(std::aligned_alloc(4096, PIECE)), &std::free);
  std::span<std::uint8_t> buf(memory.get(), PIECE);
  const std::uint64_t len = (*source)->len();
  // The time outside the reads themselves: what the run control costs.
  using Clock = std::chrono::steady_clock;
  Clock::duration in_reads{0};
  const auto start = Clock::now();
  for (std::uint64_t offset = 0; offset < len;) {
    if (!scan_may_continue(*control)) return 1;
    const auto piece = buf.first(std::min<std::uint64_t>(buf.size(), len - offset));
    IoThreadRegistration registration = register_io_thread(control);
    control->count_read_started();
    const auto read_start = Clock::now();
    auto got = (*source)->read_at(offset, piece);
    in_reads += Clock::now() - read_start;
    if (!got || *got == 0) {
      control->count_read_failed();
      std::fprintf(stderr, "read failed at %llu\n", static_cast<unsigned long long>(offset));
      return 1;
    }
    control->count_read_succeeded(*got);
    offset += *got;
  }
  const auto outside = Clock::now() - start - in_reads;
  std::printf("%llu bytes in %llu reads; %.0f ns of run control per read\n",
              static_cast<unsigned long long>(control->bytes_read()),
              static_cast<unsigned long long>(control->read_requests()),
              std::chrono::duration<double, std::nano>(outside).count() /
                  static_cast<double>(control->read_requests()));
  return control->bytes_read() == len ? 0 : 1;
}
