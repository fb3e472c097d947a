// JPEG checker: the start marker, the header segments up to the scan (walked
// by the shared walker), the end marker near the tail and one sample of the
// entropy-coded data.
#include <fmt/format.h>

#include <algorithm>

#include "zephrin/format/jpeg.h"
#include "zephrin/format/search.h"
#include "zephrin/health/checker.h"

namespace zephrin::health {

namespace {

using zephrin::format::JpegStep;
using zephrin::format::stream_error;

constexpr std::uint64_t TAIL_LEN = 64;
constexpr std::uint64_t SCAN_SAMPLE = 4'096;
constexpr std::uint8_t END_OF_IMAGE[] = {0xFF, 0xD9};

// Inside the header segments an SOI marker is read as a segment with a
// length, as the header walk always has.
constexpr zephrin::format::JpegRules RULES{.inner_start_is_standalone = false};

}  // namespace

StreamResult<ValidationResult> JpegChecker::check(ByteStream& stream, std::uint64_t content_len,
                                                  std::uint64_t limit) const {
  ValidationResult r;
  auto& checks = r.checks;
  zephrin::format::StreamWindow window(stream, content_len);

  auto soi = window.read(0, std::min<std::uint64_t>(content_len, 2));
  if (!soi) return std::unexpected(stream_error(soi.error()));
  if (zephrin::format::is_jpeg_start(*soi)) {
    checks.push_back({"SOI marker", true, "FF D8 present"});
  } else {
    checks.push_back({"SOI marker", false, "missing"});
    return finish_checks(std::move(r));
  }

  const std::uint64_t end = std::min(limit, content_len);
  zephrin::format::JpegWalker walker(window, 2, end, RULES);
  std::uint64_t segments = 0;
  bool have_frame = false, have_scan = false;
  std::uint16_t width = 0, height = 0;
  std::uint64_t scan_start = 0;
  bool walking = true;
  while (walking && walker.position() <= end && end - walker.position() >= 4 &&
         segments <= JPEG_MAX_SEGMENTS) {
    auto next = walker.next();
    if (!next) return std::unexpected(stream_error(next.error()));
    const auto& ev = *next;
    switch (ev.step) {
      case JpegStep::Fill:
      case JpegStep::Standalone:
        break;
      case JpegStep::Segment:
        ++segments;
        if (zephrin::format::is_jpeg_start_of_frame(ev.code) && end - ev.offset >= 9) {
          auto size = walker.frame_size(ev);
          if (!size) return std::unexpected(stream_error(size.error()));
          height = size->height;
          width = size->width;
          have_frame = true;
        }
        if (ev.code == zephrin::format::JPEG_START_OF_SCAN) {
          have_scan = true;
          scan_start = walker.position();
          walking = false;
        }
        break;
      default:  // a stray byte, a bad length or the end marker: the header walk stops
        walking = false;
        break;
    }
  }

  if (!have_frame)
    checks.push_back({"Frame header", false, "no SOF segment before scan data"});
  else if (width != 0 && height != 0)
    checks.push_back({"Frame header", true, fmt::format("{}\u00D7{} pixels", width, height)});
  else
    checks.push_back({"Frame header", false, "zero dimensions"});
  if (have_scan)
    checks.push_back({"Segment sequence", true, fmt::format("{} segments up to SOS", segments)});
  else
    checks.push_back({"Segment sequence", false,
                      "no SOS marker found; header segments are broken or truncated"});

  const std::uint64_t tail_len = std::min(content_len, TAIL_LEN);
  auto tail = window.read(content_len - tail_len, tail_len);
  if (!tail) return std::unexpected(stream_error(tail.error()));
  if (zephrin::format::bytes_contain(*tail, END_OF_IMAGE))
    checks.push_back({"EOI marker", true, "FF D9 present at the end"});
  else
    checks.push_back(
        {"EOI marker", false, "missing; the file appears truncated or its tail was overwritten"});

  if (have_scan && scan_start < content_len) {
    auto sample = window.read(scan_start, std::min(content_len - scan_start, SCAN_SAMPLE));
    if (!sample) return std::unexpected(stream_error(sample.error()));
    auto zeros = static_cast<std::uint64_t>(std::count(sample->begin(), sample->end(), 0));
    if (2 * zeros > sample->size() - 1)
      checks.push_back({"Entropy data", false, "scan data is mostly zero"});
    else
      checks.push_back({"Entropy data", true, "scan data looks like compressed content"});
  }
  return finish_checks(std::move(r));
}

}  // namespace zephrin::health
