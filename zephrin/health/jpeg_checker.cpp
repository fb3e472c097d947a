// JPEG checker: the start marker, the header segments up to the scan, the
// end marker near the tail and one sample of the entropy-coded data.
#include <fmt/format.h>

#include <algorithm>

#include "base/checked.h"
#include "base/endian.h"
#include "zephrin/health/checker.h"

namespace zephrin::health {

namespace {

constexpr std::uint64_t TAIL_LEN = 64;
constexpr std::uint64_t SCAN_SAMPLE = 4'096;

bool is_start_of_frame(std::uint8_t m) {
  return (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) ||
         (m >= 0xCD && m <= 0xCF);
}

}  // namespace

StreamResult<ValidationResult> JpegChecker::check(ByteStream& stream, std::uint64_t content_len,
                                                  std::uint64_t limit) const {
  ValidationResult r;
  auto& checks = r.checks;

  auto soi = read_stream_at(stream, 0, std::min<std::uint64_t>(content_len, 2));
  if (!soi) return std::unexpected(soi.error());
  if (soi->size() == 2 && (*soi)[0] == 0xFF && (*soi)[1] == 0xD8) {
    checks.push_back({"SOI marker", true, "FF D8 present"});
  } else {
    checks.push_back({"SOI marker", false, "missing"});
    return finish_checks(std::move(r));
  }

  const std::uint64_t end = std::min(limit, content_len);
  std::uint64_t pos = 2, segments = 0;
  bool have_frame = false, have_scan = false;
  std::uint16_t width = 0, height = 0;
  std::uint64_t scan_start = 0;
  while (pos <= end && end - pos >= 4 && segments <= JPEG_MAX_SEGMENTS) {
    auto m4 = read_stream_at(stream, pos, 4);
    if (!m4) return std::unexpected(m4.error());
    const auto& b = *m4;
    if (b[0] != 0xFF) break;
    std::uint8_t m = b[1];
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      pos += 2;
      continue;
    }
    if (m == 0xD9) break;
    if (m == 0xFF) {
      pos += 1;
      continue;
    }
    std::uint16_t seg_len = *kld::base::be16(b, 2);
    if (seg_len < 2) break;
    ++segments;
    if (is_start_of_frame(m) && end - pos >= 9) {
      auto dims = read_stream_at(stream, pos + 5, 4);
      if (!dims) return std::unexpected(dims.error());
      height = *kld::base::be16(*dims, 0);
      width = *kld::base::be16(*dims, 2);
      have_frame = true;
    }
    pos = kld::base::saturating_add(pos, std::uint64_t{seg_len} + 2);
    if (m == 0xDA) {
      have_scan = true;
      scan_start = pos;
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

  std::uint64_t tail_len = std::min(content_len, TAIL_LEN);
  auto tail = read_stream_at(stream, content_len - tail_len, tail_len);
  if (!tail) return std::unexpected(tail.error());
  bool eoi = false;
  for (std::size_t i = 0; i + 1 < tail->size(); ++i)
    if ((*tail)[i] == 0xFF && (*tail)[i + 1] == 0xD9) eoi = true;
  if (eoi)
    checks.push_back({"EOI marker", true, "FF D9 present at the end"});
  else
    checks.push_back(
        {"EOI marker", false, "missing; the file appears truncated or its tail was overwritten"});

  if (have_scan && scan_start < content_len) {
    auto sample =
        read_stream_at(stream, scan_start, std::min(content_len - scan_start, SCAN_SAMPLE));
    if (!sample) return std::unexpected(sample.error());
    auto zeros = static_cast<std::uint64_t>(std::count(sample->begin(), sample->end(), 0));
    if (2 * zeros > sample->size() - 1)
      checks.push_back({"Entropy data", false, "scan data is mostly zero"});
    else
      checks.push_back({"Entropy data", true, "scan data looks like compressed content"});
  }
  return finish_checks(std::move(r));
}

}  // namespace zephrin::health
