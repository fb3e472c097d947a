// Content checkers: one per format, each answering whether the structure of
// a candidate's content holds together and where it fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zephrin/fs/candidate.h"
#include "zephrin/health/stream.h"
#include "zephrin/health/validate/structured.h"

namespace zephrin::health {

using zephrin::fs::FileTypeDetection;
using zephrin::fs::ValidationCheck;
using zephrin::fs::ValidationResult;

// Stateless and immutable: one instance may serve concurrent assessments.
class HealthChecker {
 public:
  virtual ~HealthChecker() = default;
  virtual std::string_view format_id() const = 0;
  // Damage is a failed check; only an error of the stream itself is an error.
  virtual StreamResult<ValidationResult> check(ByteStream& stream, std::uint64_t content_len,
                                               std::uint64_t limit) const = 0;
};

// Valid when every check passed; invalid when the first (signature) check
// failed; damaged otherwise.
zephrin::fs::ValidationStatus status_from_checks(const std::vector<ValidationCheck>& checks);

// The result with its status set from its checks: how every checker ends.
ValidationResult finish_checks(ValidationResult r);

struct StructuredCheck {
  ValidationResult result;
  // The outcome's type when the structure validated.
  std::optional<FileTypeDetection> detection;
};

// One check from validate_structured: the boundary (or "packet run"), or why
// the structure was refused.
StreamResult<StructuredCheck> check_structured(StructuredFormat format, ByteStream& stream,
                                               std::uint64_t content_len, std::uint64_t limit);

// The mapping of check_structured applied to a validator's result (the tar
// padding read goes through the stream).
StreamResult<StructuredCheck> structured_check_from_result(
    StructuredFormat format, const StructuredResult<StructuredOutcome>& outcome, ByteStream& stream,
    std::uint64_t content_len, std::uint64_t limit);

class StructuredChecker final : public HealthChecker {
 public:
  explicit StructuredChecker(StructuredFormat format) : format_(format) {}
  std::string_view format_id() const override { return structured_format_id(format_); }
  StreamResult<ValidationResult> check(ByteStream& stream, std::uint64_t content_len,
                                       std::uint64_t limit) const override;

 private:
  StructuredFormat format_;
};

// ZIP archives and the packages built on them (OOXML, OpenDocument, JAR).
inline constexpr std::uint64_t ZIP_TAIL_MAX = 65'557;
inline constexpr std::uint64_t ZIP_DIRECTORY_MAX = 67'108'864;
inline constexpr std::uint64_t ZIP_CHECKSUM_MAX = 67'108'864;
inline constexpr std::size_t ZIP_MAX_LOCAL_HEADERS = 512;

// docx, xlsx, pptx, odf or jar by the member names; never an error.
std::optional<FileTypeDetection> identify_zip_package(ByteStream& stream,
                                                      std::uint64_t content_len);

class ZipChecker final : public HealthChecker {
 public:
  std::string_view format_id() const override { return "zip"; }
  StreamResult<ValidationResult> check(ByteStream& stream, std::uint64_t content_len,
                                       std::uint64_t limit) const override;
};

class PdfChecker final : public HealthChecker {
 public:
  std::string_view format_id() const override { return "pdf"; }
  StreamResult<ValidationResult> check(ByteStream& stream, std::uint64_t content_len,
                                       std::uint64_t limit) const override;
};

inline constexpr std::uint64_t PNG_MAX_CHUNKS = 100'000;
inline constexpr std::uint64_t PNG_MAX_CHECKSUMMED_CHUNK = 16'777'216;

class PngChecker final : public HealthChecker {
 public:
  std::string_view format_id() const override { return "png"; }
  StreamResult<ValidationResult> check(ByteStream& stream, std::uint64_t content_len,
                                       std::uint64_t limit) const override;
};

inline constexpr std::uint64_t JPEG_MAX_SEGMENTS = 1'023;

class JpegChecker final : public HealthChecker {
 public:
  std::string_view format_id() const override { return "jpeg"; }
  StreamResult<ValidationResult> check(ByteStream& stream, std::uint64_t content_len,
                                       std::uint64_t limit) const override;
};

}  // namespace zephrin::health
