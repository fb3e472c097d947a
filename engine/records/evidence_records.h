// JSON form of the recovery evidence records.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string_view>

#include "engine/json/json_reader.h"
#include "engine/json/json_writer.h"
#include "zephrin/fs/candidate.h"

namespace kld::engine {

using zephrin::fs::AllocationEvidence;
using zephrin::fs::ContentEvidence;
using zephrin::fs::DiagnosticSeverity;
using zephrin::fs::EvidenceSource;
using zephrin::fs::ExtentEvidence;
using zephrin::fs::MetadataEvidence;
using zephrin::fs::RecoveryDiagnostic;
using zephrin::fs::RecoveryEvidence;
using zephrin::fs::StorageDeviceKind;
using zephrin::fs::StorageEvidence;
using zephrin::fs::ZeroAssessment;

inline constexpr std::array<std::string_view, 6> EVIDENCE_SOURCE_TEXTS = {
    "filesystem_metadata",      "journal",  "file_carving",
    "partition_reconstruction", "snapshot", "combined"};
inline constexpr std::array<std::string_view, 5> ZERO_ASSESSMENT_TEXTS = {
    "expected", "plausible", "suspicious", "contradicts_format", "ambiguous"};
inline constexpr std::array<std::string_view, 3> STORAGE_DEVICE_KIND_TEXTS = {
    "image", "block_device", "unknown"};
inline constexpr std::array<std::string_view, 2> DIAGNOSTIC_SEVERITY_TEXTS = {"info", "warning"};

std::string_view evidence_source_text(EvidenceSource v);
std::string_view zero_assessment_text(ZeroAssessment v);
std::string_view storage_device_kind_text(StorageDeviceKind v);
std::string_view diagnostic_severity_text(DiagnosticSeverity v);
std::expected<EvidenceSource, JsonError> evidence_source_variant(std::string_view text);
std::expected<ZeroAssessment, JsonError> zero_assessment_variant(std::string_view text);
std::expected<StorageDeviceKind, JsonError> storage_device_kind_variant(std::string_view text);
std::expected<DiagnosticSeverity, JsonError> diagnostic_severity_variant(std::string_view text);

std::expected<EvidenceSource, JsonError> read_evidence_source(JsonReader& r);
std::expected<ZeroAssessment, JsonError> read_zero_assessment(JsonReader& r);
std::expected<StorageDeviceKind, JsonError> read_storage_device_kind(JsonReader& r);
std::expected<DiagnosticSeverity, JsonError> read_diagnostic_severity(JsonReader& r);
std::expected<std::optional<ZeroAssessment>, JsonError> deserialize_option_zero_assessment(
    JsonReader& r);

std::expected<RecoveryEvidence, JsonError> read_recovery_evidence(JsonReader& r);
std::expected<MetadataEvidence, JsonError> read_metadata_evidence(JsonReader& r);
std::expected<ExtentEvidence, JsonError> read_extent_evidence(JsonReader& r);
std::expected<AllocationEvidence, JsonError> read_allocation_evidence(JsonReader& r);
std::expected<ContentEvidence, JsonError> read_content_evidence(JsonReader& r);
std::expected<StorageEvidence, JsonError> read_storage_evidence(JsonReader& r);
std::expected<RecoveryDiagnostic, JsonError> read_recovery_diagnostic(JsonReader& r);

void write_json(JsonOut& o, EvidenceSource v);
void write_json(JsonOut& o, ZeroAssessment v);
void write_json(JsonOut& o, StorageDeviceKind v);
void write_json(JsonOut& o, DiagnosticSeverity v);
void write_json(JsonOut& o, const MetadataEvidence& v);
void write_json(JsonOut& o, const ExtentEvidence& v);
void write_json(JsonOut& o, const AllocationEvidence& v);
void write_json(JsonOut& o, const ContentEvidence& v);
void write_json(JsonOut& o, const StorageEvidence& v);
void write_json(JsonOut& o, const RecoveryDiagnostic& v);
void write_json(JsonOut& o, const RecoveryEvidence& v);

std::expected<void, CacheStreamError> serialize_recovery_evidence(const RecoveryEvidence& v,
                                                                  CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_metadata_evidence(const MetadataEvidence& v,
                                                                  CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_extent_evidence(const ExtentEvidence& v,
                                                                CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_allocation_evidence(const AllocationEvidence& v,
                                                                    CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_content_evidence(const ContentEvidence& v,
                                                                 CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_storage_evidence(const StorageEvidence& v,
                                                                 CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_recovery_diagnostic(const RecoveryDiagnostic& v,
                                                                    CacheValueWriter& w);

}  // namespace kld::engine
