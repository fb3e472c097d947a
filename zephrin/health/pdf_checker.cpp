// PDF checker: the header, the end-of-file marker and where startxref points.
#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "base/decimal.h"
#include "zephrin/health/checker.h"
#include "zephrin/health/text.h"

namespace zephrin::health {

namespace {

constexpr std::uint64_t HEAD_LEN = 16;
constexpr std::uint64_t TAIL_LEN = 2'048;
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

  auto head = read_stream_at(stream, 0, std::min(content_len, HEAD_LEN));
  if (!head) return std::unexpected(head.error());
  std::string_view h = as_text(*head);
  if (head->size() >= 7 && (h.starts_with("%PDF-1.") || h.starts_with("%PDF-2."))) {
    std::string version =
        utf8_lossy(std::span(*head).first(std::min<std::size_t>(8, head->size())));
    checks.push_back({"PDF header", true, std::string(trim_unicode_space(version))});
  } else {
    checks.push_back({"PDF header", false, "missing %PDF- header"});
    return finish_checks(std::move(r));
  }

  std::uint64_t tail_len = std::min(content_len, TAIL_LEN);
  auto tail = read_stream_at(stream, content_len - tail_len, tail_len);
  if (!tail) return std::unexpected(tail.error());
  std::string_view t = as_text(*tail);
  if (t.find("%%EOF") != std::string_view::npos)
    checks.push_back({"End-of-file marker", true, "%%EOF present near the end"});
  else
    checks.push_back(
        {"End-of-file marker", false, "%%EOF not found in the last 2 KiB; the tail is missing"});

  std::optional<std::uint64_t> xref;
  if (auto at = t.rfind("startxref"); at != std::string_view::npos) {
    std::string after = utf8_lossy(std::span(*tail).subspan(at + 9));
    xref = kld::base::parse_u64_decimal(first_token(after));
  }
  if (!xref) {
    checks.push_back({"Cross-reference", false, "startxref not found"});
  } else if (*xref >= content_len) {
    checks.push_back(
        {"Cross-reference", false, fmt::format("startxref {} lies beyond the file", *xref)});
  } else {
    auto peek = read_stream_at(stream, *xref, std::min(content_len - *xref, XREF_PEEK));
    if (!peek) return std::unexpected(peek.error());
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
