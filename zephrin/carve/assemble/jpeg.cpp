// JPEG: walks the marker segments from the start-of-image marker and skips
// the entropy-coded scan data until the end-of-image marker, with the shared
// walker. Pixels are never decoded.
#include "zephrin/format/jpeg.h"

#include <fmt/format.h>

#include "base/checked.h"
#include "zephrin/carve/assemble/formats.h"
#include "zephrin/carve/assemble/walk_support.h"

namespace zephrin::carve {

namespace {

using zephrin::format::JpegEvent;
using zephrin::format::JpegStep;

// Bounds the walk on long runs of tiny steps, such as fill bytes, where each step advances very
// little.
constexpr std::uint64_t MAX_STEPS = 65'536;

// Running state of one walk. It holds a reference to the caller's checks, so it must not outlive
// that vector, and checks pushed through either name land in the same list.
struct Walk {
  std::uint64_t offset;
  std::vector<ValidationCheck>& checks;
  // Counts walker events of every kind, including fill bytes and scan data, so the "segments
  // walked" text can exceed the number of real segments.
  std::uint64_t steps = 0;
  std::uint32_t scans = 0;
  bool frame_seen = false;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  // Appends three checks in a fixed order: segment sequence, dimensions, scan data. Each ending
  // calls it once and then adds its own check, which therefore comes last.
  void summary() {
    checks.push_back(check("segment sequence", true, fmt::format("{} segments walked", steps)));
    if (!frame_seen) {
      checks.push_back(check("dimensions", false, "no frame header (SOF) seen"));
    } else if (width != 0 && height != 0) {
      checks.push_back(check("dimensions", true, fmt::format("{}\u00D7{}", width, height)));
    } else {
      checks.push_back(check("dimensions", false, "zero-sized frame"));
    }
    if (scans >= 1) {
      checks.push_back(check("scan data", true, fmt::format("{} scan(s)", scans)));
    } else {
      checks.push_back(check("scan data", false, "no start-of-scan segment"));
    }
  }

  CarveOutcome ending(std::uint64_t length, bool end_found, ValidationStatus status) {
    return walk::outcome(checks, length, end_found, status);
  }

  // The position can lie past the limit after a long segment, so it is clamped before the offset
  // is subtracted.
  CarveOutcome out_of_room(std::uint64_t position, std::uint64_t limit_end) {
    summary();
    checks.push_back(check("EOI", false, "end-of-image marker not found within the size limit"));
    return ending(std::min(position, limit_end) - offset, false, ValidationStatus::Damaged);
  }

  CarveOutcome end_of_image(const JpegEvent& ev) {
    summary();
    checks.push_back(check("EOI", true, "end-of-image marker found"));
    // Outside scan mode the scan count alone decides. Inside it the checks decide, so a missing
    // frame header lowers the status there. A bare FF D8 FF D9 has no scan and gives MostlyValid.
    ValidationStatus status = scans >= 1 ? ValidationStatus::Valid : ValidationStatus::MostlyValid;
    if (ev.in_scan) status = status_from_checks(checks);
    // The event points at the marker's first byte; adding 2 includes the marker. For FF D8 FF D9
    // that is 2 + 2 = 4.
    return ending(ev.offset + 2 - offset, true, status);
  }
};

ValidatorResult walk_jpeg(CarveRegionReader& reader, std::uint64_t offset, std::uint64_t max_size,
                          std::vector<ValidationCheck>& checks) {
  RegionWindow window(reader);
  auto soi = window.read(offset, 2);
  if (!soi) return std::unexpected(carve_error(soi.error()));
  if (!zephrin::format::is_jpeg_start(*soi)) return std::nullopt;
  checks.push_back(check("SOI", true, "start-of-image marker present"));

  const std::uint64_t limit_end = walk::limit_end(reader, offset, max_size);
  Walk w{offset, checks};
  // Starts behind the two start-of-image bytes and reads through the same window.
  zephrin::format::JpegWalker walker(window, offset + 2, limit_end, {});

  for (;;) {
    const std::uint64_t position = walker.position();
    // A marker needs two bytes, so one byte before the limit is already too few. The saturating
    // sum keeps a huge position from wrapping to a small one.
    if (kld::base::saturating_add(position, std::uint64_t{2}) > limit_end || w.steps >= MAX_STEPS)
      return w.out_of_room(position, limit_end);
    // Counted before the event is read, so the count includes the event that ends the walk.
    ++w.steps;
    auto next = walker.next();
    if (!next) return std::unexpected(carve_error(next.error()));
    const JpegEvent& ev = *next;
    const std::uint64_t at = ev.offset - offset;
    switch (ev.step) {
      // These need no bookkeeping, as the walker has already moved on.
      case JpegStep::Fill:
      case JpegStep::Standalone:
      case JpegStep::ScanData:
      case JpegStep::ScanEnd:
        break;
      case JpegStep::NotMarker: {
        // Garbage at the first or second step makes the object Invalid; from the third step on,
        // enough structure was seen to call it Damaged.
        const bool early = w.steps <= 2;
        w.summary();
        checks.push_back(
            check("segment sequence", false,
                  fmt::format("expected a marker at {} bytes, found {:02X}", at, ev.code)));
        return w.ending(at, false, early ? ValidationStatus::Invalid : ValidationStatus::Damaged);
      }
      case JpegStep::EndOfImage:
        return w.end_of_image(ev);
      case JpegStep::BadLength:
        w.summary();
        checks.push_back(check("segment sequence", false,
                               fmt::format("segment FF{:02X} has an invalid length", ev.code)));
        return w.ending(at, false, ValidationStatus::Damaged);
      case JpegStep::Segment:
        // The first frame header sets the dimensions; later ones are ignored.
        if (zephrin::format::is_jpeg_start_of_frame(ev.code) && !w.frame_seen) {
          auto size = walker.frame_size(ev);
          if (!size) return std::unexpected(carve_error(size.error()));
          w.height = size->height;
          w.width = size->width;
          w.frame_seen = true;
        }
        // The guard stops the count at its maximum instead of wrapping to 0, which would read as
        // no scan at all.
        if (ev.code == zephrin::format::JPEG_START_OF_SCAN && w.scans != UINT32_MAX) ++w.scans;
        break;
      case JpegStep::ScanStopped:
        w.summary();
        checks.push_back(
            check("entropy data", false,
                  fmt::format("no marker byte in the {} bytes after offset {}: the image "
                              "data ends here (overwritten or discarded)",
                              REGION_WINDOW, at)));
        // The length ends where the window without a marker byte begins, so that data is left out
        // of the object.
        return w.ending(at, false, ValidationStatus::Damaged);
      case JpegStep::ScanPastLimit:
        // Passing the limit as the position makes the object fill the whole allowed range.
        return w.out_of_room(limit_end, limit_end);
      case JpegStep::ScanBadMarker:
        w.summary();
        checks.push_back(
            check("entropy data", false,
                  fmt::format("invalid marker FF{:02X} inside the scan data: the file is "
                              "truncated or fragmented here",
                              ev.code)));
        return w.ending(at, false, ValidationStatus::Damaged);
    }
  }
}

}  // namespace

// The read errors that walk_jpeg returns pass through walk::run before they reach the caller.
ValidatorResult validate_jpeg(CarveRegionReader& reader, std::uint64_t offset,
                              std::uint64_t max_size) {
  return walk::run(walk_jpeg, reader, offset, max_size);
}

}  // namespace zephrin::carve
