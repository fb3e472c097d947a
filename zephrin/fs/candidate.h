// A recovery candidate and the evidence and health records it carries. Plain
// values: the file-system readers fill them, the engine stores them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "base/uuid.h"
#include "zephrin/fs/object_id.h"

namespace zephrin::fs {

// ---------------------------------------------------------------------------
// Health verdict and validation

enum class HealthCategory : std::uint8_t {
  Unrecoverable,
  VeryPoor,
  Poor,
  Good,
  VeryGood,
  Excellent,
  Unknown,
};

struct HealthReason {
  bool positive = false;
  std::string text;
  bool operator==(const HealthReason&) const = default;
};

struct RecoveryHealth {
  std::uint8_t likelihood = 0;
  std::uint8_t confidence = 0;
  HealthCategory category = HealthCategory::Unknown;
  std::vector<HealthReason> reasons;
  bool operator==(const RecoveryHealth&) const = default;
};

enum class ValidationStatus : std::uint8_t { Valid, MostlyValid, Damaged, Invalid, Unknown };

struct ValidationCheck {
  std::string name;
  bool passed = false;
  std::string detail;
  bool operator==(const ValidationCheck&) const = default;
};

struct ValidationResult {
  ValidationStatus status = ValidationStatus::Unknown;
  std::vector<ValidationCheck> checks;
  bool operator==(const ValidationResult&) const = default;
};

// An owned copy of one entry of the file-type table.
struct FileTypeDetection {
  std::string id;
  std::string name;
  std::string extension;
  bool operator==(const FileTypeDetection&) const = default;
};

// The verdict of a candidate whose content was not assessed: likelihood and
// confidence 0, category unknown, one negative reason.
inline RecoveryHealth unassessed_health(std::string text) {
  RecoveryHealth h;
  h.category = HealthCategory::Unknown;
  h.reasons.push_back(HealthReason{false, std::move(text)});
  return h;
}

// The class an assessed likelihood falls in (never unknown).
constexpr HealthCategory health_category_for_likelihood(std::uint8_t likelihood) {
  if (likelihood == 0) return HealthCategory::Unrecoverable;
  if (likelihood < 35) return HealthCategory::VeryPoor;
  if (likelihood < 60) return HealthCategory::Poor;
  if (likelihood < 80) return HealthCategory::Good;
  if (likelihood < 95) return HealthCategory::VeryGood;
  return HealthCategory::Excellent;
}

// ---------------------------------------------------------------------------
// Evidence

enum class EvidenceSource : std::uint8_t {
  FilesystemMetadata,
  Journal,
  FileCarving,
  PartitionReconstruction,
  Snapshot,
  Combined,
};

enum class ZeroAssessment : std::uint8_t {
  Expected,
  Plausible,
  Suspicious,
  ContradictsFormat,
  Ambiguous,
};

enum class StorageDeviceKind : std::uint8_t { Image, BlockDevice, Unknown };

enum class DiagnosticSeverity : std::uint8_t { Info, Warning };

struct MetadataEvidence {
  bool valid_record = false;
  bool filename_available = false;
  bool original_parent_available = false;
  bool parent_reference_valid = false;
  bool logical_size_available = false;
  std::optional<std::uint64_t> logical_size;
  bool timestamps_available = false;
  bool operator==(const MetadataEvidence&) const = default;
};

using LayoutDigest = std::array<std::uint8_t, 32>;

struct ExtentEvidence {
  std::optional<std::uint64_t> layout_start;
  bool layout_contiguous = false;
  bool resident = false;
  bool complete = false;
  std::uint32_t extent_count = 0;
  std::optional<std::uint64_t> total_clusters;
  std::optional<std::uint64_t> expected_clusters;
  bool sparse = false;
  bool compressed = false;
  std::optional<LayoutDigest> lznt1_layout;
  bool lznt1_read_error = false;
  bool unsupported_encoding = false;
  bool encrypted = false;
  bool chain_known = false;
  bool heuristic = false;
  bool start_inferred = false;
  bool stale = false;
  std::uint64_t unreadable_bytes = 0;
  bool operator==(const ExtentEvidence&) const = default;
};

// Defaults are the values of an allocation that was not examined.
struct AllocationEvidence {
  std::uint64_t clusters_total = 0;
  std::uint64_t clusters_free = 0;
  std::uint64_t clusters_allocated = 0;
  std::uint64_t clusters_unknown = 0;
  bool map_available = false;
  bool operator==(const AllocationEvidence&) const = default;
};

// Defaults are the values of content that was not examined.
struct ContentEvidence {
  std::optional<FileTypeDetection> detected_type;
  std::optional<FileTypeDetection> expected_type;
  std::optional<ValidationResult> validation;
  std::optional<double> zero_block_ratio;
  std::uint64_t bytes_examined = 0;
  bool head_is_zero = false;
  std::optional<ZeroAssessment> zero_assessment;
  bool operator==(const ContentEvidence&) const = default;
};

// Defaults are the values of a storage device that is not known.
struct StorageEvidence {
  StorageDeviceKind device_kind = StorageDeviceKind::Unknown;
  std::optional<bool> rotational;
  std::optional<bool> trim_supported;
  bool trim_state_known = false;
  bool operator==(const StorageEvidence&) const = default;
};

struct RecoveryDiagnostic {
  DiagnosticSeverity severity = DiagnosticSeverity::Info;
  std::string message;
  bool operator==(const RecoveryDiagnostic&) const = default;
};

struct RecoveryEvidence {
  bool metadata_only = false;
  EvidenceSource source = EvidenceSource::FilesystemMetadata;
  MetadataEvidence metadata;
  ExtentEvidence extents;
  AllocationEvidence allocation;
  ContentEvidence content;
  StorageEvidence storage;
  std::vector<RecoveryDiagnostic> diagnostics;
  bool operator==(const RecoveryEvidence&) const = default;
};

// What the zero blocks of the finished content evidence mean, given whether
// the layout has sparse regions. None when no zero was seen.
inline std::optional<ZeroAssessment> derive_zero_assessment(const ContentEvidence& content,
                                                            bool sparse) {
  const double ratio = content.zero_block_ratio.value_or(0.0);
  const bool mostly_zero = ratio >= 0.5;
  if (!(ratio > 0.0) && !content.head_is_zero) return std::nullopt;
  if (sparse) return ZeroAssessment::Expected;
  if (content.detected_type) {
    if (content.validation) {
      switch (content.validation->status) {
        case ValidationStatus::Valid:
        case ValidationStatus::MostlyValid:
          return ZeroAssessment::Plausible;
        case ValidationStatus::Damaged:
        case ValidationStatus::Invalid:
          return mostly_zero ? ZeroAssessment::ContradictsFormat : ZeroAssessment::Suspicious;
        case ValidationStatus::Unknown:
          break;
      }
    }
    return mostly_zero ? ZeroAssessment::Suspicious : ZeroAssessment::Plausible;
  }
  if (content.expected_type) {
    return (mostly_zero || content.head_is_zero) ? ZeroAssessment::ContradictsFormat
                                                 : ZeroAssessment::Suspicious;
  }
  return mostly_zero ? ZeroAssessment::Ambiguous : ZeroAssessment::Plausible;
}

inline std::optional<ZeroAssessment> derive_zero_assessment(const RecoveryEvidence& evidence) {
  return derive_zero_assessment(evidence.content, evidence.extents.sparse);
}

// ---------------------------------------------------------------------------
// The candidate

// Seconds since 1970-01-01 UTC and the matching ISO texts; a seconds member
// and its text are filled together.
struct CandidateTimestamps {
  std::optional<std::int64_t> created;
  std::optional<std::int64_t> modified;
  std::optional<std::int64_t> accessed;
  std::optional<std::string> created_iso;
  std::optional<std::string> modified_iso;
  std::optional<std::string> accessed_iso;
  bool operator==(const CandidateTimestamps&) const = default;
};

// One file time of a candidate: whole seconds since 1970 and its ISO text.
struct CandidateTime {
  std::int64_t seconds = 0;
  std::string iso;
  bool operator==(const CandidateTime&) const = default;
};

// An NTFS file time (100 ns units since 1601-01-01 UTC): seconds rounded
// down, six fraction digits. 0 gives none. The year takes as many digits as
// it needs (a deleted record's garbage time can reach year 60056).
inline std::optional<CandidateTime> candidate_time_from_file_time(std::uint64_t file_time) {
  if (file_time == 0) return std::nullopt;
  constexpr std::int64_t EPOCH_DIFFERENCE = 11'644'473'600;
  const auto whole = static_cast<std::int64_t>(file_time / 10'000'000);
  const auto micros = static_cast<std::uint32_t>((file_time % 10'000'000) / 10);
  const std::int64_t seconds = whole - EPOCH_DIFFERENCE;
  return CandidateTime{seconds, kld::base::format_unix_time(seconds, micros)};
}

struct RecoveryCandidate {
  kld::base::Uuid id;
  kld::base::Uuid source_id;
  FileSystemKind filesystem = FileSystemKind::Unknown;
  FileSystemObjectId filesystem_object;
  std::optional<std::string> original_name;
  std::optional<std::string> original_path;
  bool path_uncertain = false;
  std::optional<std::uint64_t> logical_size;
  bool deleted = false;
  CandidateTimestamps timestamps;
  RecoveryEvidence evidence;
  RecoveryHealth health;
  bool operator==(const RecoveryCandidate&) const = default;
};

}  // namespace zephrin::fs
