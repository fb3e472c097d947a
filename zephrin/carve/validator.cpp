/*
 * Turns a signature's kind into an object that judges a hit, and implements the judgements that
 * belong to no single format. The small classes here only adapt functions to the common interface,
 * so the real work sits in the free functions below them. Results have three levels: an error,
 * success without an object, which refuses the hit, and success with an outcome. Structured
 * formats run through a source that shifts offsets so the hit lies at 0 and translates carve
 * errors into stream errors.
 */
#include "zephrin/carve/validator.h"

#include <fmt/format.h>

#include "base/checked.h"

namespace zephrin::carve {

namespace {

using kld::base::saturating_add;
using zephrin::fs::StreamError;
using zephrin::health::StructuredError;
using zephrin::health::StructuredFormat;

// Bytes left from the offset to the region end. The comparison comes first because the unsigned
// subtraction would wrap for an offset past the end.
std::uint64_t room(const CarveRegionReader& reader, std::uint64_t offset) {
  return offset >= reader.region_end ? 0 : reader.region_end - offset;
}

class FunctionValidator final : public CarveValidator {
 public:
  explicit FunctionValidator(FormatValidateFn fn) : fn_(fn) {}
  ValidatorResult validate(CarveRegionReader& reader, std::uint64_t offset,
                           std::uint64_t max_size) const override {
    return fn_(reader, offset, max_size);
  }

 private:
  FormatValidateFn fn_;
};

// Refusal is a successful result without an object, so a hit of an unregistered kind does not
// surface as an error.
class RefusingValidator final : public CarveValidator {
 public:
  ValidatorResult validate(CarveRegionReader&, std::uint64_t, std::uint64_t) const override {
    return std::nullopt;
  }
};

class HeaderOnlyValidator final : public CarveValidator {
 public:
  ValidatorResult validate(CarveRegionReader& reader, std::uint64_t offset,
                           std::uint64_t max_size) const override {
    return validate_header_only(reader, offset, max_size);
  }
};

// Owns its footer bytes, so the validator does not depend on the signature outliving it.
class HeaderFooterValidator final : public CarveValidator {
 public:
  HeaderFooterValidator(std::vector<std::uint8_t> footer, std::uint64_t header_length)
      : footer_(std::move(footer)), header_length_(header_length) {}
  ValidatorResult validate(CarveRegionReader& reader, std::uint64_t offset,
                           std::uint64_t max_size) const override {
    return validate_header_footer(reader, offset, max_size, footer_, header_length_);
  }

 private:
  std::vector<std::uint8_t> footer_;
  std::uint64_t header_length_;
};

class StructuredBridge final : public CarveValidator {
 public:
  explicit StructuredBridge(StructuredFormat format) : format_(format) {}
  ValidatorResult validate(CarveRegionReader& reader, std::uint64_t offset,
                           std::uint64_t max_size) const override {
    return validate_structured_hit(reader, offset, max_size, format_);
  }

 private:
  StructuredFormat format_;
};

}  // namespace

// Order matters: the first check has to be the one that identifies the format. Passed then failed
// gives Damaged, failed then passed gives Invalid. The early return also keeps front() from being
// called on an empty list.
ValidationStatus status_from_checks(const std::vector<ValidationCheck>& checks) {
  bool all = true;
  for (const auto& c : checks) all = all && c.passed;
  if (all) return ValidationStatus::Valid;  // an empty list too
  return checks.front().passed ? ValidationStatus::Damaged : ValidationStatus::Invalid;
}

std::shared_ptr<const CarveValidator> make_validator(const CarveSignature& signature) {
  const auto kind = signature.validator;
  if (kind == ValidatorKind::HeaderOnly) {
    // These validators carry no data, so one instance serves every signature of the kind.
    static const auto shared = std::make_shared<const HeaderOnlyValidator>();
    return shared;
  }
  if (kind == ValidatorKind::HeaderFooter) {
    return std::make_shared<const HeaderFooterValidator>(
        signature.footer.value_or(std::vector<std::uint8_t>{}), signature.header_length());
  }
  if (is_structured(kind)) {
    // Relies on both enums keeping the same order: Gzip is 14 and maps to structured format 2.
    // Reordering either one would silently pick the wrong format.
    return std::make_shared<const StructuredBridge>(
        static_cast<StructuredFormat>(static_cast<std::uint8_t>(kind) - 12));
  }
  // Only kinds 0 to 11 get this far, since the generic and structured kinds have returned above.
  if (FormatValidateFn fn = format_validator(kind))
    return std::make_shared<const FunctionValidator>(fn);
  static const auto refusing = std::make_shared<const RefusingValidator>();
  return refusing;
}

// Meant to wrap a validator's result together with the checks it had gathered before the read
// failed. With the hit at 100 and the region end at 110, a RegionEnd error after one check gives a
// damaged object of length 10.
ValidatorResult finish_at_region_end(ValidatorResult result, std::uint64_t offset,
                                     std::uint64_t region_end,
                                     std::vector<ValidationCheck> checks) {
  // The first test asks only whether there is an error, so a refusal without an object also passes
  // through untouched.
  if (result || result.error().kind() != CarveError::Kind::RegionEnd) return result;
  if (checks.empty()) return std::nullopt;
  CarveOutcome out;
  out.checks = std::move(checks);
  out.checks.push_back(
      check("region end", false, "the structure runs past the end of the scanned region"));
  out.length = region_end > offset ? region_end - offset : 0;
  out.end_found = false;
  out.status = ValidationStatus::Damaged;
  return out;
}

ValidatorResult validate_header_only(CarveRegionReader& reader, std::uint64_t offset,
                                     std::uint64_t max_size) {
  CarveOutcome out;
  out.checks.push_back(check("header", true, "signature present"));
  // Without an end marker the length is only an upper bound, which is why the end is not marked as
  // found and the status stays Unknown.
  out.length = std::min(room(reader, offset), max_size);
  out.end_found = false;
  out.status = ValidationStatus::Unknown;
  return out;
}

ValidatorResult validate_header_footer(CarveRegionReader& reader, std::uint64_t offset,
                                       std::uint64_t max_size, std::span<const std::uint8_t> footer,
                                       std::uint64_t header_length) {
  // The search starts behind the header, so footer bytes that happen to occur inside it cannot end
  // the file. The saturating sums clamp at the largest value instead of wrapping to a small offset
  // when max_size is huge.
  auto found = find_forward(reader, footer, saturating_add(offset, header_length),
                            saturating_add(offset, max_size), is_all_zero);
  if (!found) return std::unexpected(found.error());
  CarveOutcome out;
  out.checks.push_back(check("header", true, "signature present"));
  switch (found->kind) {
    case FindResult::Kind::Found:
      // The position is absolute and marks the start of the footer, which belongs to the file. A
      // hit at 1000 with a 2-byte footer at 1500 gives a length of 502.
      out.length = found->position + footer.size() - offset;
      out.checks.push_back(
          check("footer", true, fmt::format("footer found {} bytes in", out.length)));
      out.end_found = true;
      out.status = ValidationStatus::Valid;
      break;
    case FindResult::Kind::Stopped:
      // The zero-filled part is left out, so the object ends where the zeros were met. As in the
      // next case, end_found keeps its default of false.
      out.length = found->position - offset;
      out.checks.push_back(
          check("footer", false,
                fmt::format("the data becomes zero-filled {} bytes in, before any footer: the file "
                            "ends there",
                            out.length)));
      out.status = ValidationStatus::Damaged;
      break;
    case FindResult::Kind::NotFound:
      out.length = std::min(room(reader, offset), max_size);
      out.checks.push_back(check("footer", false, "footer not found within the size limit"));
      out.status = ValidationStatus::Damaged;
      break;
  }
  return out;
}

std::uint64_t CarveStructuredSource::source_end() const {
  return base_ >= reader_.region_end ? 0 : reader_.region_end - base_;
}

// Each failure is translated so the structured validators see stream errors only. Running past the
// region end becomes UnexpectedEof, which keeps a truncated file distinct from other read
// failures.
zephrin::health::StructuredResult<std::vector<std::uint8_t>> CarveStructuredSource::fetch(
    std::uint64_t offset, std::uint64_t len) {
  auto io = [](StreamError::Kind kind, std::string text) {
    return std::unexpected(StructuredError::io(StreamError(kind, std::move(text))));
  };
  auto absolute = kld::base::checked_add(base_, offset);
  if (!absolute) return io(StreamError::Kind::Other, "offset overflow");
  auto bytes = region_read_at(reader_, *absolute, len);
  if (!bytes) {
    const auto kind = bytes.error().kind() == CarveError::Kind::RegionEnd
                          ? StreamError::Kind::UnexpectedEof
                          : StreamError::Kind::Other;
    return io(kind, bytes.error().message());
  }
  auto end = kld::base::checked_add(*absolute, len);
  if (!end) return io(StreamError::Kind::Other, "read overflow");
  for (const auto& r : reader_.unreadable) {
    // Half-open overlap test. A read of 100 to 116 meets a bad range of 110 to 120 and is refused,
    // while a read ending at 110 passes. The list is consulted after the read has returned.
    if (r.offset < *end && *absolute < saturating_add(r.offset, r.length))
      return io(StreamError::Kind::Other, "Unreadable structured format range");
  }
  // A short read is reported as end of data, so callers never receive fewer bytes than they asked
  // for.
  if (bytes->size() != len) return io(StreamError::Kind::UnexpectedEof, "");
  return std::move(*bytes);
}

// Both the source end and the limit are relative to the hit, matching the shifted offsets of the
// source.
ValidatorResult validate_structured_hit(CarveRegionReader& reader, std::uint64_t offset,
                                        std::uint64_t max_size, StructuredFormat format) {
  CarveStructuredSource source(reader, offset);
  const std::uint64_t limit = std::min(max_size, STRUCTURED_HIT_LIMIT);
  auto r = zephrin::health::validate_structured(format, source.source_end(), limit, source);
  if (!r) {
    // Reaching the limit says nothing about the data, so it is passed on as an error. Every other
    // failure, read errors included, refuses the hit.
    if (r.error().tag() == StructuredError::Tag::LimitReached)
      return std::unexpected(CarveError::structured_limit());
    return std::nullopt;
  }
  CarveOutcome out;
  const bool ts = format == StructuredFormat::MpegTs;
  out.checks.push_back(
      check(ts ? "packet run" : "structure boundary", true, std::string(r->coverage)));
  out.type_id = std::string(r->id);
  out.description = std::string(r->description);
  out.extension = std::string(r->extension);
  out.length = r->length;
  // For MpegTs the length covers a run of packets rather than a structure with its own end, so the
  // end is not reported as found.
  out.end_found = !ts;
  out.status = r->status;
  return out;
}

}  // namespace zephrin::carve
