#include "zephrin/format/jpeg.h"

#include <algorithm>

#include "base/checked.h"
#include "zephrin/format/search.h"

namespace zephrin::format {

namespace {

using kld::base::saturating_add;

// The stop predicate of the scan-data search: asked only of a full piece
// without FF, so it always holds there.
bool has_no_ff_byte(Bytes piece) {
  return std::find(piece.begin(), piece.end(), std::uint8_t{0xFF}) == piece.end();
}

bool is_standalone(std::uint8_t k) { return k == 0x01 || (k >= 0xD0 && k <= 0xD7); }

// Markers after which scan data may stop and marker segments resume.
bool ends_scan(std::uint8_t m) {
  return (m >= 0xC0 && m <= 0xCF) || m == 0xDA || m == 0xDC || m == 0xDD ||
         (m >= 0xE0 && m <= 0xEF) || m == 0xFE;
}

WindowResult<std::uint16_t> be16_at(Window& window, std::uint64_t offset) {
  auto f = read_fixed<2>(window, offset);
  if (!f) return std::unexpected(f.error());
  return f->be16<0>();
}

}  // namespace

bool is_jpeg_start(Bytes bytes) {
  return bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8;
}

bool is_jpeg_start_of_frame(std::uint8_t code) {
  return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

WindowResult<JpegEvent> JpegWalker::next() { return in_scan_ ? scan_step() : marker_step(); }

WindowResult<JpegEvent> JpegWalker::marker_step() {
  auto marker = read_fixed<2>(window_, position_);
  if (!marker) return std::unexpected(marker.error());
  JpegEvent ev;
  ev.offset = position_;
  ev.code = marker->u8<1>();
  if (marker->u8<0>() != 0xFF) {
    ev.step = JpegStep::NotMarker;
    ev.code = marker->u8<0>();
    return ev;
  }
  const std::uint8_t k = ev.code;
  if (is_standalone(k) || (k == 0xD8 && rules_.inner_start_is_standalone)) {
    ev.step = JpegStep::Standalone;
    position_ += 2;
    return ev;
  }
  if (k == 0xFF) {
    ev.step = JpegStep::Fill;
    position_ += 1;
    return ev;
  }
  if (k == 0xD9) {
    ev.step = JpegStep::EndOfImage;
    position_ += 2;
    return ev;
  }
  auto len = be16_at(window_, position_ + 2);
  if (!len) return std::unexpected(len.error());
  ev.length = *len;
  if (*len < 2) {
    ev.step = JpegStep::BadLength;
    return ev;
  }
  ev.step = JpegStep::Segment;
  position_ = saturating_add(position_, std::uint64_t{2} + *len);
  if (k == JPEG_START_OF_SCAN) in_scan_ = true;
  return ev;
}

WindowResult<JpegEvent> JpegWalker::scan_step() {
  static constexpr std::uint8_t FF[] = {0xFF};
  JpegEvent ev;
  ev.in_scan = true;
  auto found = find_forward(window_, FF, position_, limit_end_, has_no_ff_byte);
  if (!found) return std::unexpected(found.error());
  if (found->kind == FindResult::Kind::Stopped) {
    ev.step = JpegStep::ScanStopped;
    ev.offset = found->position;
    return ev;
  }
  const std::uint64_t p = found->position;
  if (found->kind == FindResult::Kind::NotFound || p + 1 >= limit_end_) {
    ev.step = JpegStep::ScanPastLimit;
    ev.offset = limit_end_;
    return ev;
  }
  // The byte after FF, from the bytes held when they reach it (a read there
  // would not refill the window either).
  std::uint8_t m = 0;
  if (const Bytes held = window_.held(p + 1, 1); !held.empty()) {
    m = held[0];
  } else {
    auto next = read_fixed<1>(window_, p + 1);
    if (!next) return std::unexpected(next.error());
    m = next->u8<0>();
  }
  ev.offset = p;
  ev.code = m;
  if (m == 0x00 || (m >= 0xD0 && m <= 0xD7)) {
    ev.step = JpegStep::ScanData;
    position_ = p + 2;
  } else if (m == 0xFF) {
    ev.step = JpegStep::ScanData;
    position_ = p + 1;
  } else if (m == 0xD9) {
    ev.step = JpegStep::EndOfImage;
    position_ = p + 2;
  } else if (ends_scan(m)) {
    ev.step = JpegStep::ScanEnd;
    position_ = p;
    in_scan_ = false;
  } else {
    ev.step = JpegStep::ScanBadMarker;
  }
  return ev;
}

WindowResult<JpegFrameSize> JpegWalker::frame_size(const JpegEvent& segment) {
  // Two reads, as the region window is refilled at each read's offset.
  auto height = be16_at(window_, segment.offset + 5);
  if (!height) return std::unexpected(height.error());
  auto width = be16_at(window_, segment.offset + 7);
  if (!width) return std::unexpected(width.error());
  return JpegFrameSize{*height, *width};
}

}  // namespace zephrin::format
