// PDF checker: the header, the end-of-file marker and where startxref points,
// from the trailer the shared walker reads at the end of the content.
#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "base/decimal.h"
#include "zephrin/format/pdf.h"
#include "zephrin/health/checker.h"
#include "zephrin/health/text.h"

namespace zephrin::health {

namespace {

using zephrin::format::stream_error;

constexpr std::uint64_t HEAD_LEN = 16;
constexpr std::uint64_t XREF_PEEK = 16;

std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};  // bytes viewed as chars
}

std::string_view first_token(std::string_view text) {
  auto pieces = split_unicode_space(text);
  return pieces.empty() ? std::string_view{} : pieces.front();
}

}  // namespace

StreamResult<ValidationResult> PdfChecker::check(ByteStream& stream, std::uint64_t content_len,
                                                 std::uint64_t) const {
  ValidationResult r;
  auto& checks = r.checks;
  zephrin::format::StreamWindow window(stream, content_len);

  auto head = window.read(0, std::min(content_len, HEAD_LEN));
  if (!head) return std::unexpected(stream_error(head.error()));
  std::string_view h = as_text(*head);
  if (head->size() >= 7 && (h.starts_with("%PDF-1.") || h.starts_with("%PDF-2."))) {
    std::string version = utf8_lossy(head->first(std::min<std::size_t>(8, head->size())));
    checks.push_back({"PDF header", true, std::string(trim_unicode_space(version))});
  } else {
    checks.push_back({"PDF header", false, "missing %PDF- header"});
    return finish_checks(std::move(r));
  }

  auto trailer = zephrin::format::pdf_trailer(window, 0, content_len);
  if (!trailer) return std::unexpected(stream_error(trailer.error()));
  if (trailer->eof_marker)
    checks.push_back({"End-of-file marker", true, "%%EOF present near the end"});
  else
    checks.push_back(
        {"End-of-file marker", false, "%%EOF not found in the last 2 KiB; the tail is missing"});

  std::optional<std::uint64_t> xref;
  if (trailer->last_startxref) {
    std::string after = utf8_lossy(trailer->after_startxref());
    xref = kld::base::parse_u64_decimal(first_token(after));
  }
  if (!xref) {
    checks.push_back({"Cross-reference", false, "startxref not found"});
  } else if (*xref >= content_len) {
    checks.push_back(
        {"Cross-reference", false, fmt::format("startxref {} lies beyond the file", *xref)});
  } else {
    auto peek = window.read(*xref, std::min(content_len - *xref, XREF_PEEK));
    if (!peek) return std::unexpected(stream_error(peek.error()));
    std::string text = utf8_lossy(*peek);
    auto pieces = split_unicode_space(text);
    bool points =
        std::string_view(text).starts_with("xref") || (pieces.size() >= 3 && pieces[2] == "obj");
    if (points)
      checks.push_back({"Cross-reference", true,
                        fmt::format("startxref {} points at a table or stream", *xref)});
    else
      checks.push_back({"Cross-reference", false,
                        fmt::format("startxref {} does not point at xref data", *xref)});
  }
  return finish_checks(std::move(r));
}

}  // namespace zephrin::health
