// What every carve validator shares: the outcome record, the one-operation
// interface, the registry that picks a signature's validator, the rule that
// turns a read past the region end into a damaged object, and the three
// validators tied to no single format.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zephrin/carve/carve_error.h"
#include "zephrin/carve/region_reader.h"
#include "zephrin/carve/signature.h"
#include "zephrin/fs/candidate.h"
#include "zephrin/health/validate/structured.h"

namespace zephrin::carve {

using zephrin::fs::ValidationCheck;
using zephrin::fs::ValidationStatus;

// One verified property of a carved object, as the validators word it.
inline ValidationCheck check(std::string name, bool passed, std::string detail) {
  return ValidationCheck{std::move(name), passed, std::move(detail)};
}

struct CarveOutcome {
  std::vector<ValidationCheck> checks;  // in the order verified
  std::optional<std::string> type_id;   // replaces the signature's id
  std::optional<std::string> description;
  std::optional<std::string> extension;
  std::uint64_t length = 0;  // from the hit offset
  bool end_found = false;
  ValidationStatus status = ValidationStatus::Unknown;
  bool operator==(const CarveOutcome&) const = default;
};

// An outcome, no object (the hit is refused), or an error the validator did
// not absorb.
using ValidatorResult = CarveResult<std::optional<CarveOutcome>>;

class CarveValidator {
 public:
  virtual ~CarveValidator() = default;
  // Holds no state that changes between calls.
  virtual ValidatorResult validate(CarveRegionReader& reader, std::uint64_t offset,
                                   std::uint64_t max_size) const = 0;
};

// A stateless per-format validator (kinds 0 to 11).
using FormatValidateFn = ValidatorResult (*)(CarveRegionReader& reader, std::uint64_t offset,
                                             std::uint64_t max_size);

// Valid when every check passed; else damaged when the first passed and
// invalid when the first failed.
ValidationStatus status_from_checks(const std::vector<ValidationCheck>& checks);

// The validator for a signature's kind. A format whose validator is not in
// the registry yet refuses every hit.
std::shared_ptr<const CarveValidator> make_validator(const CarveSignature& signature);

// The registered validator of a per-format kind (0 to 11), or null.
FormatValidateFn format_validator(ValidatorKind kind);

// A RegionEnd error with at least one check becomes a damaged outcome ending
// at the region end, with the check ("region end", failed, ...); with none it
// is no object. Every other result passes unchanged.
ValidatorResult finish_at_region_end(ValidatorResult result, std::uint64_t offset,
                                     std::uint64_t region_end, std::vector<ValidationCheck> checks);

ValidatorResult validate_header_only(CarveRegionReader& reader, std::uint64_t offset,
                                     std::uint64_t max_size);

ValidatorResult validate_header_footer(CarveRegionReader& reader, std::uint64_t offset,
                                       std::uint64_t max_size, std::span<const std::uint8_t> footer,
                                       std::uint64_t header_length);

// Limit of one structured validation through the bridge.
inline constexpr std::uint64_t STRUCTURED_HIT_LIMIT = 67'108'864;

ValidatorResult validate_structured_hit(CarveRegionReader& reader, std::uint64_t offset,
                                        std::uint64_t max_size,
                                        zephrin::health::StructuredFormat format);

// The carve binding of the structured reader: offset 0 is `base` on the
// source, bytes come through region_read_at, and a read that touches an
// unreadable range is refused.
class CarveStructuredSource final : public zephrin::health::StructuredSource {
 public:
  CarveStructuredSource(CarveRegionReader& reader, std::uint64_t base)
      : reader_(reader), base_(base) {}
  bool stop_requested() override { return cancel_requested(reader_.cancel); }
  zephrin::health::StructuredResult<std::vector<std::uint8_t>> fetch(std::uint64_t offset,
                                                                     std::uint64_t len) override;
  // region_end - base, 0 when the base lies at or past it.
  std::uint64_t source_end() const;

 private:
  CarveRegionReader& reader_;
  std::uint64_t base_;
};

}  // namespace zephrin::carve
