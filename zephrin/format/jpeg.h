// JPEG: the marker segments from the start-of-image marker on and, after a
// start-of-scan segment, the entropy-coded data up to the marker that ends
// it. One step per call; pixels are never decoded.
#pragma once

#include <cstdint>

#include "zephrin/format/window.h"

namespace zephrin::format {

// FF D8 in the first two bytes.
bool is_jpeg_start(Bytes bytes);

// SOF0 to SOF15 but DHT (C4), JPG (C8) and DAC (CC).
bool is_jpeg_start_of_frame(std::uint8_t code);

inline constexpr std::uint8_t JPEG_START_OF_SCAN = 0xDA;

enum class JpegStep {
  Fill,        // FF FF: a fill byte before a marker
  Standalone,  // a marker without a length field (TEM, RST0 to RST7, an inner SOI)
  Segment,     // a marker and its length field; SOS starts the scan data
  BadLength,   // a length field below 2
  NotMarker,   // a byte other than FF where a marker belongs
  EndOfImage,  // FF D9
  // In the scan data:
  ScanData,       // a stuffed zero, a restart marker or a fill byte: the data goes on
  ScanEnd,        // a marker that ends the scan data (a table, a frame, a scan): markers again
  ScanBadMarker,  // a marker that cannot follow scan data
  ScanStopped,    // a full piece without any FF byte: the data ends there
  ScanPastLimit,  // no marker before the limit end
};

struct JpegEvent {
  JpegStep step = JpegStep::NotMarker;
  std::uint64_t offset = 0;  // of the marker's FF, the stray byte, the piece, or the limit end
  std::uint8_t code = 0;     // the marker code, or the stray byte
  std::uint16_t length = 0;  // Segment, BadLength: the length field
  bool in_scan = false;      // EndOfImage: met in scan data
};

struct JpegRules {
  // Whether FF D8 after the start is a marker without a length field; else
  // it is read as a segment.
  bool inner_start_is_standalone = true;
};

struct JpegFrameSize {
  std::uint16_t height = 0;
  std::uint16_t width = 0;
};

class JpegWalker {
 public:
  // `position` is the first byte after the start-of-image marker.
  JpegWalker(Window& window, std::uint64_t position, std::uint64_t limit_end, JpegRules rules)
      : window_(window), position_(position), limit_end_(limit_end), rules_(rules) {}

  // One step: a marker (or the byte where one belongs), or in scan data the
  // next marker byte found. Moves past what it met, except past a stray byte,
  // a bad length or the end of the scan data's search.
  WindowResult<JpegEvent> next();
  std::uint64_t position() const { return position_; }
  bool in_scan() const { return in_scan_; }

  // The frame header's lines and samples per line of a Segment event.
  WindowResult<JpegFrameSize> frame_size(const JpegEvent& segment);

 private:
  WindowResult<JpegEvent> marker_step();
  WindowResult<JpegEvent> scan_step();

  Window& window_;
  std::uint64_t position_;
  std::uint64_t limit_end_;
  JpegRules rules_;
  bool in_scan_ = false;
};

}  // namespace zephrin::format
