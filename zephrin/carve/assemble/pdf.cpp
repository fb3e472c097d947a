// PDF: the end of the document is the length a linearization dictionary
// declares when an end-of-file marker sits there, else the last "%%EOF" that
// is not followed by more of the same document (incremental updates), as the
// shared walker finds them. Objects and cross-reference tables are not parsed.
#include "zephrin/format/pdf.h"

#include <fmt/format.h>

#include "zephrin/carve/assemble/formats.h"
#include "zephrin/carve/assemble/walk_support.h"

namespace zephrin::carve {

namespace {

using zephrin::format::Window;

constexpr std::uint64_t HEAD_BYTES = 1'024;
constexpr std::uint64_t MAX_MARKERS = 4'096;
constexpr std::uint64_t ENDOBJ_SEARCH_LIMIT = 67'108'864;
constexpr std::uint64_t LINEARIZED_PROBE = 64;

ValidatorResult end_at(Window& window, std::uint64_t offset, std::uint64_t j, std::uint64_t markers,
                       std::vector<ValidationCheck> checks) {
  const std::uint64_t length = j - offset;
  auto trailer = zephrin::format::pdf_trailer(window, offset, j);
  if (!trailer) return std::unexpected(carve_error(trailer.error()));
  if (trailer->last_startxref) {
    checks.push_back(check("trailer", true, "startxref precedes the final %%EOF"));
  } else {
    checks.push_back(check("trailer", false, "no startxref before the final %%EOF"));
  }
  checks.push_back(
      check("%%EOF", true, fmt::format("{} revision(s), ends at {} bytes", markers, length)));
  const auto status = status_from_checks(checks);
  return walk::outcome(std::move(checks), length, true, status);
}

}  // namespace

ValidatorResult validate_pdf(CarveRegionReader& reader, std::uint64_t offset,
                             std::uint64_t max_size) {
  const std::uint64_t room = walk::room(reader, offset);
  if (room == 0) return std::nullopt;
  auto head = region_read_at(reader, offset, std::min(HEAD_BYTES, room));
  if (!head) return std::unexpected(head.error());
  if (!walk::starts_with(*head, zephrin::format::PDF_HEADER)) return std::nullopt;
  const std::string version =
      head->size() >= 8 ? walk::text_of(std::span(*head).subspan(5, 3)) : std::string();
  std::vector<ValidationCheck> checks;
  checks.push_back(check("header", true, fmt::format("%PDF-{}", version)));

  RegionWindow window(reader);
  const std::uint64_t window_len = std::min(room, max_size);
  const std::uint64_t limit_end = offset + window_len;

  if (head->size() >= 11) {
    if (auto declared = zephrin::format::pdf_linearized_length(*head);
        declared && *declared >= 32 && *declared <= window_len) {
      const std::uint64_t probe_at =
          *declared < LINEARIZED_PROBE ? offset : offset + *declared - LINEARIZED_PROBE;
      auto probe = window.read(probe_at, LINEARIZED_PROBE);
      if (!probe) return std::unexpected(carve_error(probe.error()));
      if (bytes_contain(*probe, zephrin::format::PDF_EOF_MARKER)) {
        checks.push_back(
            check("linearization", true,
                  fmt::format("/L declares {} bytes and %%EOF sits there", *declared)));
        const auto status = status_from_checks(checks);
        return walk::outcome(std::move(checks), *declared, true, status);
      }
      checks.push_back(check("linearization", false,
                             fmt::format("/L declares {} bytes but no %%EOF is there", *declared)));
    }
  }

  zephrin::format::PdfMarkerWalker markers(window, offset + 8, limit_end, MAX_MARKERS);
  std::uint64_t count = 0;
  std::optional<std::uint64_t> continued_to;
  for (;;) {
    auto marker = markers.next();
    if (!marker) return std::unexpected(carve_error(marker.error()));
    if (!*marker) break;
    ++count;
    if (!(*marker)->continues)
      return end_at(window, offset, (*marker)->end, count, std::move(checks));
    continued_to = (*marker)->end;
  }
  if (continued_to) return end_at(window, offset, *continued_to, count, std::move(checks));

  auto last = zephrin::format::pdf_last_endobj_end(
      window, offset, offset + std::min(window_len, ENDOBJ_SEARCH_LIMIT));
  if (!last) return std::unexpected(carve_error(last.error()));
  checks.push_back(check(
      "%%EOF", false,
      "no end-of-file marker within the size limit; the document is truncated or fragmented"));
  return walk::outcome(std::move(checks), last->has_value() ? **last - offset : window_len, false,
                       ValidationStatus::Damaged);
}

}  // namespace zephrin::carve
