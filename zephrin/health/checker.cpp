#include "zephrin/health/checker.h"

#include <algorithm>

#include "zephrin/health/validate/validator_util.h"

namespace zephrin::health {

using zephrin::fs::ValidationStatus;

ValidationStatus status_from_checks(const std::vector<ValidationCheck>& checks) {
  if (std::all_of(checks.begin(), checks.end(), [](const auto& c) { return c.passed; }))
    return ValidationStatus::Valid;
  return checks.front().passed ? ValidationStatus::Damaged : ValidationStatus::Invalid;
}

ValidationResult finish_checks(ValidationResult r) {
  r.status = status_from_checks(r.checks);
  return r;
}

namespace {

constexpr std::uint64_t TAR_PADDING_MAX = 1'048'576;
constexpr std::uint64_t TAR_CONTENT_MAX = 67'108'864;

StructuredCheck one_check(std::string name, bool passed, std::string detail,
                          ValidationStatus status) {
  StructuredCheck out;
  out.result.status = status;
  out.result.checks.push_back(ValidationCheck{std::move(name), passed, std::move(detail)});
  return out;
}

// A tar archive may be followed by zero blocks up to the end of its content.
StreamResult<bool> tar_tail_is_zero(ByteStream& stream, std::uint64_t length,
                                    std::uint64_t content_len, std::uint64_t limit) {
  if (length > content_len || content_len > TAR_CONTENT_MAX || limit < content_len ||
      content_len - length > TAR_PADDING_MAX)
    return false;
  auto tail = read_stream_at(stream, length, content_len - length);
  if (!tail) return std::unexpected(tail.error());
  return detail::all_zero(*tail);
}

}  // namespace

StreamResult<StructuredCheck> check_structured(StructuredFormat format, ByteStream& stream,
                                               std::uint64_t content_len, std::uint64_t limit) {
  return structured_check_from_result(
      format, validate_structured(format, content_len, limit, stream), stream, content_len, limit);
}

StreamResult<StructuredCheck> structured_check_from_result(
    StructuredFormat format, const StructuredResult<StructuredOutcome>& outcome, ByteStream& stream,
    std::uint64_t content_len, std::uint64_t limit) {
  if (!outcome) {
    const StructuredError& e = outcome.error();
    switch (e.tag()) {
      case StructuredError::Tag::Unsupported:
        return one_check("unsupported structure", false, std::string(e.text()),
                         ValidationStatus::Unknown);
      case StructuredError::Tag::Io:
        if (e.is_unexpected_end())
          return one_check("structure", false, "Truncated structure", ValidationStatus::Damaged);
        return std::unexpected(e.io_error());
      case StructuredError::Tag::LimitReached:
        return one_check("validation budget", false, "Structured format validation limit reached",
                         ValidationStatus::Unknown);
      case StructuredError::Tag::Malformed:
        return one_check("structure", false, std::string(e.text()), ValidationStatus::Damaged);
    }
  }
  const StructuredOutcome& o = *outcome;
  bool to_end = o.length == content_len;
  if (!to_end && format == StructuredFormat::Tar) {
    auto zeros = tar_tail_is_zero(stream, o.length, content_len, limit);
    if (!zeros) return std::unexpected(zeros.error());
    to_end = *zeros;
  }
  StructuredCheck out;
  if (to_end) {
    bool packets = format == StructuredFormat::MpegTs && o.length == content_len;
    out = one_check(packets ? "packet run" : "structure boundary", true, std::string(o.coverage),
                    o.status);
  } else {
    out = one_check("structure boundary", false,
                    "Additional bytes or chained members beyond first validated extent",
                    ValidationStatus::Unknown);
  }
  out.detection =
      FileTypeDetection{std::string(o.id), std::string(o.description), std::string(o.extension)};
  return out;
}

StreamResult<ValidationResult> StructuredChecker::check(ByteStream& stream,
                                                        std::uint64_t content_len,
                                                        std::uint64_t limit) const {
  auto r = check_structured(format_, stream, content_len, limit);
  if (!r) return std::unexpected(r.error());
  return std::move(r->result);
}

}  // namespace zephrin::health
