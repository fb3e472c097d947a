// JPEG: walks the marker segments from the start-of-image marker and skips
// the entropy-coded scan data until the end-of-image marker. Pixels are never
// decoded.
#include <fmt/format.h>

#include <algorithm>

#include "base/checked.h"
#include "zephrin/carve/assemble/formats.h"

namespace zephrin::carve {

namespace {

using kld::base::saturating_add;

constexpr std::uint64_t MAX_STEPS = 65'536;

bool is_start_of_frame(std::uint8_t k) {
  return k >= 0xC0 && k <= 0xCF && k != 0xC4 && k != 0xC8 && k != 0xCC;
}

// The stop predicate of the scan-data search: consulted only for a full
// window without 0xFF, so it always holds there.
bool has_no_ff_byte(std::span<const std::uint8_t> window) {
  return std::find(window.begin(), window.end(), std::uint8_t{0xFF}) == window.end();
}

ValidationCheck check(std::string name, bool passed, std::string detail) {
  return ValidationCheck{std::move(name), passed, std::move(detail)};
}

struct Walk {
  CarveRegionReader& reader;
  std::uint64_t offset;
  std::vector<ValidationCheck>& checks;
  std::uint64_t steps = 0;
  std::uint32_t scans = 0;
  bool frame_seen = false;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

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
    CarveOutcome out;
    out.checks = checks;
    out.length = length;
    out.end_found = end_found;
    out.status = status;
    return out;
  }

  CarveOutcome out_of_room(std::uint64_t position, std::uint64_t limit_end) {
    summary();
    checks.push_back(check("EOI", false, "end-of-image marker not found within the size limit"));
    return ending(std::min(position, limit_end) - offset, false, ValidationStatus::Damaged);
  }
};

ValidatorResult walk_jpeg(CarveRegionReader& reader, std::uint64_t offset, std::uint64_t max_size,
                          std::vector<ValidationCheck>& checks) {
  auto soi = region_view_at(reader, offset, 2);
  if (!soi) return std::unexpected(soi.error());
  if ((*soi)[0] != 0xFF || (*soi)[1] != 0xD8) return std::nullopt;
  checks.push_back(check("SOI", true, "start-of-image marker present"));

  const std::uint64_t room = offset >= reader.region_end ? 0 : reader.region_end - offset;
  const std::uint64_t limit_end = saturating_add(offset, std::min(room, max_size));
  Walk w{reader, offset, checks};
  std::uint64_t position = offset + 2;
  bool in_scan = false;

  for (;;) {
    if (saturating_add(position, std::uint64_t{2}) > limit_end || w.steps >= MAX_STEPS)
      return w.out_of_room(position, limit_end);
    ++w.steps;

    if (!in_scan) {
      auto marker = region_view_at(reader, position, 2);
      if (!marker) return std::unexpected(marker.error());
      const std::uint8_t b = (*marker)[0];
      const std::uint8_t k = (*marker)[1];
      if (b != 0xFF) {
        const std::uint64_t at = position - offset;
        const bool early = w.steps <= 2;
        w.summary();
        checks.push_back(check("segment sequence", false,
                               fmt::format("expected a marker at {} bytes, found {:02X}", at, b)));
        return w.ending(at, false, early ? ValidationStatus::Invalid : ValidationStatus::Damaged);
      }
      if (k == 0x01 || (k >= 0xD0 && k <= 0xD8)) {
        position += 2;
        continue;
      }
      if (k == 0xFF) {
        position += 1;
        continue;
      }
      if (k == 0xD9) {
        w.summary();
        checks.push_back(check("EOI", true, "end-of-image marker found"));
        return w.ending(position + 2 - offset, true,
                        w.scans >= 1 ? ValidationStatus::Valid : ValidationStatus::MostlyValid);
      }
      auto len = read_u16_be(reader, position + 2);
      if (!len) return std::unexpected(len.error());
      if (*len < 2) {
        w.summary();
        checks.push_back(check("segment sequence", false,
                               fmt::format("segment FF{:02X} has an invalid length", k)));
        return w.ending(position - offset, false, ValidationStatus::Damaged);
      }
      if (is_start_of_frame(k) && !w.frame_seen) {
        auto h = read_u16_be(reader, position + 5);
        if (!h) return std::unexpected(h.error());
        auto wd = read_u16_be(reader, position + 7);
        if (!wd) return std::unexpected(wd.error());
        w.height = *h;
        w.width = *wd;
        w.frame_seen = true;
      }
      position = saturating_add(position, std::uint64_t{2} + *len);
      if (k == 0xDA) {
        if (w.scans != UINT32_MAX) ++w.scans;
        in_scan = true;
      }
      continue;
    }

    static constexpr std::uint8_t FF[] = {0xFF};
    auto found = find_forward(reader, FF, position, limit_end, has_no_ff_byte);
    if (!found) return std::unexpected(found.error());
    if (found->kind == FindResult::Kind::Stopped) {
      const std::uint64_t n = found->position - offset;
      w.summary();
      checks.push_back(
          check("entropy data", false,
                fmt::format("no marker byte in the {} bytes after offset {}: the image "
                            "data ends here (overwritten or discarded)",
                            REGION_WINDOW, n)));
      return w.ending(n, false, ValidationStatus::Damaged);
    }
    if (found->kind == FindResult::Kind::NotFound) return w.out_of_room(limit_end, limit_end);
    const std::uint64_t p = found->position;
    if (p + 1 >= limit_end) return w.out_of_room(limit_end, limit_end);
    auto next = read_u8(reader, p + 1);
    if (!next) return std::unexpected(next.error());
    const std::uint8_t m = *next;
    if (m == 0x00 || (m >= 0xD0 && m <= 0xD7)) {
      position = p + 2;
    } else if (m == 0xFF) {
      position = p + 1;
    } else if (m == 0xD9) {
      w.summary();
      checks.push_back(check("EOI", true, "end-of-image marker found"));
      const std::uint64_t length = p + 2 - offset;
      return w.ending(length, true, status_from_checks(checks));
    } else if ((m >= 0xC0 && m <= 0xCF) || m == 0xDA || m == 0xDC || m == 0xDD ||
               (m >= 0xE0 && m <= 0xEF) || m == 0xFE) {
      position = p;
      in_scan = false;
    } else {
      w.summary();
      checks.push_back(
          check("entropy data", false,
                fmt::format("invalid marker FF{:02X} inside the scan data: the file is "
                            "truncated or fragmented here",
                            m)));
      return w.ending(p - offset, false, ValidationStatus::Damaged);
    }
  }
}

}  // namespace

ValidatorResult validate_jpeg(CarveRegionReader& reader, std::uint64_t offset,
                              std::uint64_t max_size) {
  std::vector<ValidationCheck> checks;
  auto result = walk_jpeg(reader, offset, max_size, checks);
  return finish_at_region_end(std::move(result), offset, reader.region_end, std::move(checks));
}

}  // namespace zephrin::carve
