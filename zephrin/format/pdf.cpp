#include "zephrin/format/pdf.h"

#include "base/bytes.h"
#include "base/checked.h"

namespace zephrin::format {

namespace {

constexpr std::uint64_t MARKER_TAIL = 64;

constexpr auto ENDOBJ = needle("endobj");
constexpr auto LINEARIZED = needle("/Linearized");
constexpr auto LENGTH_KEY = needle("/L ");

bool is_pdf_space(std::uint8_t b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}
bool is_digit(std::uint8_t b) { return b >= '0' && b <= '9'; }

bool never_stop(Bytes) { return false; }

}  // namespace

std::optional<std::uint64_t> pdf_linearized_length(Bytes head) {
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

bool pdf_continues_document(Bytes tail) {
  std::size_t i = 0;
  while (i < tail.size() && is_pdf_space(tail[i])) ++i;
  tail = tail.subspan(i);
  if (starts_with(tail, "xref") || starts_with(tail, "trailer") || starts_with(tail, "startxref"))
    return true;
  if (starts_with(tail, "%")) return !starts_with(tail, "%PDF");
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
  return starts_with(tail.subspan(k), "obj");
}

WindowResult<std::optional<PdfMarker>> PdfMarkerWalker::next() {
  if (markers_ >= max_markers_) return std::nullopt;
  auto found = find_forward(window_, PDF_EOF_MARKER, position_, limit_end_, never_stop);
  if (!found) return std::unexpected(found.error());
  if (found->kind != FindResult::Kind::Found) return std::nullopt;
  ++markers_;
  PdfMarker marker;
  marker.offset = found->position;
  std::uint64_t j = found->position + PDF_EOF_MARKER.size();
  for (int skipped = 0; skipped < 2 && j < limit_end_; ++skipped) {
    auto eol = read_fixed<1>(window_, j);
    if (!eol) return std::unexpected(eol.error());
    if (eol->u8<0>() != 0x0D && eol->u8<0>() != 0x0A) break;
    ++j;
  }
  marker.end = j;
  position_ = j;
  if (j < window_.end()) {
    auto tail = window_.read(j, std::min(MARKER_TAIL, window_.end() - j));
    if (!tail) return std::unexpected(tail.error());
    marker.continues = pdf_continues_document(*tail);
  }
  return marker;
}

WindowResult<std::optional<std::uint64_t>> pdf_last_endobj_end(Window& window, std::uint64_t from,
                                                               std::uint64_t to) {
  std::optional<std::uint64_t> last;
  std::uint64_t pos = from;
  while (pos < to) {
    if (window.stop_requested()) return std::unexpected(WindowError::stopped());
    auto view = window.read(pos, std::min(to - pos, window.max_read()));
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

Bytes PdfTrailer::after_startxref() const {
  if (!last_startxref) return {};
  return bytes.subspan(*last_startxref + PDF_STARTXREF.size());
}

WindowResult<PdfTrailer> pdf_trailer(Window& window, std::uint64_t start, std::uint64_t end) {
  const std::uint64_t from = end - std::min(end - start, PDF_TRAILER_LEN);
  auto bytes = window.read(from, end - from);
  if (!bytes) return std::unexpected(bytes.error());
  PdfTrailer t;
  t.bytes = *bytes;
  t.eof_marker = bytes_contain(t.bytes, PDF_EOF_MARKER);
  t.last_startxref = find_last(t.bytes, PDF_STARTXREF);
  return t;
}

}  // namespace zephrin::format
