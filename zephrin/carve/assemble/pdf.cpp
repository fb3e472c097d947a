// PDF: the end of the document is the length a linearization dictionary
// declares when an end-of-file marker sits there, else the last "%%EOF" that
// is not followed by more of the same document (incremental updates). Objects
// and cross-reference tables are not parsed.
#include <fmt/format.h>

#include "zephrin/carve/assemble/formats.h"
#include "zephrin/carve/assemble/walk_support.h"

namespace zephrin::carve {

namespace {

using walk::check;

constexpr std::uint64_t HEAD_BYTES = 1'024;
constexpr std::uint64_t MAX_PASSES = 4'096;
constexpr std::uint64_t TAIL_BYTES = 64;
constexpr std::uint64_t TRAILER_LOOKBACK = 2'048;
constexpr std::uint64_t ENDOBJ_SEARCH_LIMIT = 67'108'864;

constexpr auto EOF_MARKER = walk::needle("%%EOF");
constexpr auto ENDOBJ = walk::needle("endobj");
constexpr auto STARTXREF = walk::needle("startxref");
constexpr auto LINEARIZED = walk::needle("/Linearized");
constexpr auto LENGTH_KEY = walk::needle("/L ");

bool is_pdf_space(std::uint8_t b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}
bool is_digit(std::uint8_t b) { return b >= '0' && b <= '9'; }

std::optional<std::size_t> find_in(std::span<const std::uint8_t> haystack,
                                   std::span<const std::uint8_t> needle, std::size_t from = 0) {
  if (from > haystack.size()) return std::nullopt;
  auto it = std::search(haystack.begin() + static_cast<std::ptrdiff_t>(from), haystack.end(),
                        needle.begin(), needle.end());
  if (it == haystack.end()) return std::nullopt;
  return static_cast<std::size_t>(it - haystack.begin());
}

// The /L value of a linearization dictionary in the head, when there is one.
std::optional<std::uint64_t> linearized_length(std::span<const std::uint8_t> head) {
  auto dict = find_in(head, LINEARIZED);
  if (!dict) return std::nullopt;
  auto key = find_in(head, LENGTH_KEY, *dict);
  if (!key) return std::nullopt;
  const std::size_t from = *key + LENGTH_KEY.size();
  std::size_t to = from;
  while (to < head.size() && is_digit(head[to])) ++to;
  if (to == from) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t k = from; k < to; ++k) {
    auto times_ten = kld::base::checked_mul(value, std::uint64_t{10});
    if (!times_ten) return std::nullopt;
    auto next = kld::base::checked_add(*times_ten, static_cast<std::uint64_t>(head[k] - '0'));
    if (!next) return std::nullopt;
    value = *next;
  }
  return value;
}

// After an end-of-file marker: whether the bytes there carry on the same
// document (a cross-reference section, a trailer, a comment other than a new
// header, or the object header of an incremental update).
bool continues_document(std::span<const std::uint8_t> tail) {
  std::size_t i = 0;
  while (i < tail.size() && is_pdf_space(tail[i])) ++i;
  tail = tail.subspan(i);
  if (walk::starts_with(tail, "xref") || walk::starts_with(tail, "trailer") ||
      walk::starts_with(tail, "startxref"))
    return true;
  if (walk::starts_with(tail, "%")) return !walk::starts_with(tail, "%PDF");
  std::size_t k = 0;
  auto digits = [&] {
    const std::size_t start = k;
    while (k < tail.size() && is_digit(tail[k])) ++k;
    return k > start;
  };
  auto spaces = [&] {
    while (k < tail.size() && tail[k] == 0x20) ++k;
  };
  if (!digits()) return false;
  spaces();
  if (!digits()) return false;
  spaces();
  return walk::starts_with(tail.subspan(k), "obj");
}

// The end of the last "endobj" in [from, to), searched in borrowed windows
// with one cancel poll each.
CarveResult<std::optional<std::uint64_t>> last_endobj_end(CarveRegionReader& reader,
                                                          std::uint64_t from, std::uint64_t to) {
  std::optional<std::uint64_t> last;
  std::uint64_t pos = from;
  while (pos < to) {
    if (cancel_requested(reader.cancel))
      return std::unexpected(CarveError::with_message(SEARCH_CANCELLED));
    auto view = region_view_at(reader, pos, std::min(to - pos, REGION_WINDOW));
    if (!view) return std::unexpected(view.error());
    if (view->size() < ENDOBJ.size()) break;
    std::size_t at = 0;
    while (auto hit = find_in(*view, ENDOBJ, at)) {
      last = pos + *hit + ENDOBJ.size();
      at = *hit + 1;
    }
    if (pos + view->size() >= to) break;
    pos += view->size() - (ENDOBJ.size() - 1);
  }
  return last;
}

ValidatorResult end_at(CarveRegionReader& reader, std::uint64_t offset, std::uint64_t j,
                       std::uint64_t markers, std::vector<ValidationCheck> checks) {
  const std::uint64_t length = j - offset;
  const std::uint64_t from = j - std::min(length, TRAILER_LOOKBACK);
  auto before = region_view_at(reader, from, j - from);
  if (!before) return std::unexpected(before.error());
  if (bytes_contain(*before, STARTXREF)) {
    checks.push_back(check("trailer", true, "startxref precedes the final %%EOF"));
  } else {
    checks.push_back(check("trailer", false, "no startxref before the final %%EOF"));
  }
  checks.push_back(
      check("%%EOF", true, fmt::format("{} revision(s), ends at {} bytes", markers, length)));
  const auto status = status_from_checks(checks);
  return walk::outcome(std::move(checks), length, true, status);
}

bool never_stop(std::span<const std::uint8_t>) { return false; }

}  // namespace

ValidatorResult validate_pdf(CarveRegionReader& reader, std::uint64_t offset,
                             std::uint64_t max_size) {
  const std::uint64_t room = walk::room(reader, offset);
  if (room == 0) return std::nullopt;
  auto head = region_read_at(reader, offset, std::min(HEAD_BYTES, room));
  if (!head) return std::unexpected(head.error());
  if (!walk::starts_with(*head, "%PDF-")) return std::nullopt;
  const std::string version =
      head->size() >= 8 ? walk::text_of(std::span(*head).subspan(5, 3)) : std::string();
  std::vector<ValidationCheck> checks;
  checks.push_back(check("header", true, fmt::format("%PDF-{}", version)));

  const std::uint64_t window = std::min(room, max_size);
  const std::uint64_t limit_end = offset + window;

  if (head->size() >= 11) {
    if (auto declared = linearized_length(*head);
        declared && *declared >= 32 && *declared <= window) {
      const std::uint64_t probe_at = *declared < 64 ? offset : offset + *declared - 64;
      auto probe = region_view_at(reader, probe_at, 64);
      if (!probe) return std::unexpected(probe.error());
      if (bytes_contain(*probe, EOF_MARKER)) {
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

  std::uint64_t p = offset + 8;
  std::uint64_t markers = 0;
  std::uint64_t last_j = 0;
  bool continued = false;
  for (std::uint64_t passes = 0; passes < MAX_PASSES; ++passes) {
    auto found = find_forward(reader, EOF_MARKER, p, limit_end, never_stop);
    if (!found) return std::unexpected(found.error());
    if (found->kind != FindResult::Kind::Found) break;
    ++markers;
    std::uint64_t j = found->position + EOF_MARKER.size();
    for (int skipped = 0; skipped < 2 && j < limit_end; ++skipped) {
      auto b = read_u8(reader, j);
      if (!b) return std::unexpected(b.error());
      if (*b != 0x0D && *b != 0x0A) break;
      ++j;
    }
    last_j = j;
    if (j >= reader.region_end) return end_at(reader, offset, j, markers, std::move(checks));
    auto tail = region_view_at(reader, j, std::min(TAIL_BYTES, reader.region_end - j));
    if (!tail) return std::unexpected(tail.error());
    if (!continues_document(*tail)) return end_at(reader, offset, j, markers, std::move(checks));
    continued = true;
    p = j;
  }
  if (continued) return end_at(reader, offset, last_j, markers, std::move(checks));

  auto last = last_endobj_end(reader, offset, offset + std::min(window, ENDOBJ_SEARCH_LIMIT));
  if (!last) return std::unexpected(last.error());
  checks.push_back(check(
      "%%EOF", false,
      "no end-of-file marker within the size limit; the document is truncated or fragmented"));
  return walk::outcome(std::move(checks), last->has_value() ? **last - offset : window, false,
                       ValidationStatus::Damaged);
}

}  // namespace zephrin::carve
