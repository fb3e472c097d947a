// JSON form of the health verdict, the validation result and the file-type
// detection of a candidate.
#pragma once

#include <array>
#include <expected>
#include <string_view>

#include "engine/json/json_reader.h"
#include "engine/json/json_writer.h"
#include "zephrin/fs/candidate.h"

namespace kld::engine {

using zephrin::fs::FileTypeDetection;
using zephrin::fs::HealthCategory;
using zephrin::fs::HealthReason;
using zephrin::fs::RecoveryHealth;
using zephrin::fs::ValidationCheck;
using zephrin::fs::ValidationResult;
using zephrin::fs::ValidationStatus;

// The position of a text is the value of its enumerator, so entries may not be reordered, and a
// new enumerator needs its text at the matching index. The texts are also the accepted input,
// matched with case, and error messages list them in this order.
inline constexpr std::array<std::string_view, 7> HEALTH_CATEGORY_TEXTS = {
    "unrecoverable", "very_poor", "poor", "good", "very_good", "excellent", "unknown"};
// The same index rule holds for ValidationStatus. Changing a text here changes what is written and
// what is accepted at once.
inline constexpr std::array<std::string_view, 5> VALIDATION_STATUS_TEXTS = {
    "valid", "mostly_valid", "damaged", "invalid", "unknown"};

// The view refers to a string literal, so it stays valid after the call. A value outside the enum
// gives "unknown".
std::string_view health_category_text(HealthCategory c);
std::string_view validation_status_text(ValidationStatus s);
// For text already taken out of its JSON quotes; a text not in the table comes back as an error
// and not as the "unknown" value.
std::expected<HealthCategory, JsonError> visit_health_category(std::string_view text);
std::expected<ValidationStatus, JsonError> visit_validation_verdict(std::string_view text);

// Readers: an object, or an array of the members in declaration order.
std::expected<HealthCategory, JsonError> deserialize_health_category(JsonReader& r);
// The two enum readers take a quoted text or an object such as {"damaged":null}, not the record
// forms.
std::expected<ValidationStatus, JsonError> deserialize_validation_verdict(JsonReader& r);
// Each member is required, and likelihood and confidence must fit in a u8. Unknown members are
// skipped, but a repeated one is an error.
std::expected<RecoveryHealth, JsonError> read_recovery_health(JsonReader& r);
std::expected<HealthReason, JsonError> read_health_reason(JsonReader& r);
std::expected<ValidationResult, JsonError> read_validation_result(JsonReader& r);
std::expected<ValidationCheck, JsonError> read_validation_check(JsonReader& r);
std::expected<FileTypeDetection, JsonError> read_file_type_detection(JsonReader& r);
// The optional readers add only the choice of no value; a value that is there is read by
// read_validation_result or read_file_type_detection.
std::expected<std::optional<ValidationResult>, JsonError> deserialize_option_validation_result(
    JsonReader& r);
std::expected<std::optional<FileTypeDetection>, JsonError> deserialize_option_file_type_detection(
    JsonReader& r);

// Writers: one compact object each, every member, keys in declaration order.
void write_json(JsonOut& o, HealthCategory c);
// The enum overloads write just the quoted text, so they can stand as a member value inside the
// objects below.
void write_json(JsonOut& o, ValidationStatus s);
void write_json(JsonOut& o, const HealthReason& v);
void write_json(JsonOut& o, const RecoveryHealth& v);
void write_json(JsonOut& o, const ValidationCheck& v);
void write_json(JsonOut& o, const ValidationResult& v);
void write_json(JsonOut& o, const FileTypeDetection& v);

// Success carries no value, so the returned CacheStreamError is the only sign that a write failed.
std::expected<void, CacheStreamError> serialize_recovery_health(const RecoveryHealth& v,
                                                                CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_health_reason(const HealthReason& v,
                                                              CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_health_category(HealthCategory v,
                                                                CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_validation_result(const ValidationResult& v,
                                                                  CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_validation_check(const ValidationCheck& v,
                                                                 CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_validation_status(ValidationStatus v,
                                                                  CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_file_type_detection(const FileTypeDetection& v,
                                                                    CacheValueWriter& w);

}  // namespace kld::engine
