// Benchmark driver of bench/deep_scan.sh: the deep phase over IMG as one
// RAW source volume, read through the lane-aware reader (counting on) as a
// scan reads its volumes. Prints the rows' count, then one summary line
// {"rows":N,"bytes_read":B,"size":S,"seconds":T,"limited":L}.
//   deep-bench IMG [MODE]   (MODE: standard, smart, deep or very-deep)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "engine/scan/deep_scan.h"
#include "engine/scan/lane_aware_reader.h"
#include "engine/scan/volume_probe.h"
#include "zephrin/device/device_path.h"

namespace {

using namespace kld::engine;

// Counts the updates that hold a candidate entry and ignores other kinds of progress. The counter
// is atomic, so publish may be called from several threads at once.
class CountingSink final : public ScanSink {
 public:
  void publish(ScanProgressUpdate update) override {
    if (std::holds_alternative<kld::store::CandidateEntry>(update)) ++rows;
  }
  std::atomic<std::uint64_t> rows = 0;
};

}  // namespace

// Exit status 2 stands for a bad command line or mode, 1 for an image, file system or scan that
// failed.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: deep-bench IMG [MODE]\n");
    return 2;
  }
  auto mode = parse_scan_mode(argc > 2 ? argv[2] : "deep");
  // A name that parses but is not a deep mode is refused as well.
  if (!mode || !is_deep_mode(mode->code)) {
    std::fprintf(stderr, "not a deep mode\n");
    return 2;
  }
  auto image = zephrin::device::open_image_file(argv[1]);
  if (!image) {
    std::fprintf(stderr, "%s: %s\n", argv[1], image.error().message().c_str());
    return 1;
  }
  DeepScanContext context;
  context.mode = *mode;
  context.settings = default_scan_settings();
  context.control = ScanControl::create();
  context.single_volume = true;
  // The reader must share the context's control: bytes_read in the summary is taken from that
  // object, so a separate one would leave this reader's bytes out.
  auto reader =
      std::make_shared<LaneAwareReader>(*image, context.control, new_unreadable_range_set(), true);
  // The kind is passed as Unknown and left to the probe; what it finds is handed on in the
  // DeepVolume below.
  auto fs = open_volume_filesystem(reader, FileSystemKind::Unknown, volume_storage_evidence(true));
  if (!fs) {
    std::fprintf(stderr, "%s\n", fs.error().c_str());
    return 1;
  }
  DeepVolume volume{
      reader, (*fs)->filesystem, (*fs)->kind, volume_storage_evidence(true), "RAW source", 0};
  CountingSink sink;
  ScanOutcome outcome;
  // Opening the image and probing the file system lie outside the timed span. The byte count is
  // the control's total, so it also takes in what the probe read through the counting reader.
  const auto t0 = std::chrono::steady_clock::now();
  auto r = plan_deep_scope(volume, context, outcome, sink);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::printf("{\"rows\":%llu,\"bytes_read\":%llu,\"size\":%llu,\"seconds\":%.4f,\"limited\":%s}\n",
              static_cast<unsigned long long>(sink.rows.load()),
              static_cast<unsigned long long>(context.control->bytes_read()),
              static_cast<unsigned long long>(reader->len()), seconds,
              outcome.limited ? "true" : "false");
  return 0;
}
