// fuzz-deps: zephrin_format
// The JPEG walker with both rules over hostile bytes: every step that goes
// on moves forward or hands the scan data back to the marker walk at its
// marker, and the walk ends.
#include "tests/fuzz/format_walker_fuzz.h"
#include "zephrin/format/jpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zephrin::format;
  auto in = walker_fuzz_input(data, size);
  if (!in) return 0;
  testing::CountingWindow window(in->bytes, in->max_read);
  JpegWalker walker(window, in->start, in->limit_end,
                    {.inner_start_is_standalone = (in->knob & 1) != 0});
  for (int steps = 0; steps < 100'000; ++steps) {
    const std::uint64_t before = walker.position();
    auto ev = walker.next();
    if (!ev) break;
    bool goes_on = true;
    switch (ev->step) {
      case JpegStep::Fill:
      case JpegStep::Standalone:
      case JpegStep::ScanData:
        if (walker.position() <= before) __builtin_trap();
        break;
      case JpegStep::Segment:
        if (walker.position() <= before) __builtin_trap();
        if (is_jpeg_start_of_frame(ev->code)) (void)walker.frame_size(*ev);
        break;
      case JpegStep::ScanEnd:
        if (walker.position() < before || walker.in_scan()) __builtin_trap();
        break;
      default:
        goes_on = false;
        break;
    }
    if (!goes_on) break;
  }
  return 0;
}
