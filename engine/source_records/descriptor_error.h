// Why a source's descriptor or identity record is refused: every validator,
// agreement check and key derivation of the descriptors answers with one of
// these, whose message is the user-facing sentence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/json/json_error.h"
#include "engine/source_records/canonical_path.h"

namespace kld::engine {

enum class DescriptorKind : std::uint8_t { Split, Ewf, Vhd, Vhdx, Vmdk, Virtual };

// "Split RAW", "E01", "VHD", "VHDX", "VMDK", "virtual partition".
std::string_view descriptor_kind_name(DescriptorKind kind);

class DescriptorError {
 public:
  enum class Kind : std::uint8_t {
    Path,                     // the path rule's own text
    IdentityOrGeometry,       // "Invalid {K} descriptor identity or geometry"
    EwfChunk,                 // "Invalid E01 descriptor chunk size, capacity or variant"
    EwfBackingCapacity,       // "Invalid E01 descriptor backing capacity"
    VhdVariantOrCapacity,     // "Invalid VHD descriptor variant or backing capacity"
    VhdxBlockSize,            // "Invalid VHDX descriptor block size"
    VhdxBatBudget,            // "VHDX descriptor BAT budget exceeded"
    VhdxVariant,              // "Invalid VHDX descriptor variant"
    VhdxBackingCapacity,      // "Invalid VHDX descriptor backing capacity"
    VmdkGrain,                // "Invalid VMDK descriptor grain size, capacity or variant"
    VmdkBackingCapacity,      // "Invalid VMDK descriptor backing capacity"
    NoncanonicalPath,         // "Noncanonical {K} descriptor path"
    InvalidName,              // "Invalid {K} name"
    InvalidBackingFilename,   // "Invalid {K} backing filename"
    ParentVolumeIdentity,     // "Invalid {K} parent volume identity"
    ParentDirectoryIdentity,  // "Invalid {K} parent directory identity"
    SplitHeader,              // "Invalid Split RAW descriptor version, geometry, count or identity"
    SplitPath,                // "Invalid Split RAW descriptor path"
    SplitFirstSegment,        // "Invalid Split RAW first segment"
    SplitOrderedBacking,      // "Invalid Split RAW ordered backing identity"
    SplitSizeOverflow,        // "Split RAW logical size overflow"
    SplitSizeOrUnion,         // "Invalid Split RAW logical size or disk union"
    BackingTopologyUnavailable,  // "Split RAW backing topology unavailable"
    ViewRangeOrGeometry,         // "Invalid virtual partition range or geometry"
    ViewPrimaryBoot,             // "Invalid virtual primary boot claim"
    ViewBackupRepair,            // "Invalid virtual backup repair claim"
    VirtualBackingIdentity,      // "Invalid virtual partition backing or session identity"
    SourceIdentityChanged,       // "{K} source identity changed"
    DiskIdentityChanged,         // "Source physical disk identity changed"
    Write,                       // the writer's own text
  };

  DescriptorError(Kind kind, DescriptorKind of) : kind_(kind), of_(of) {}
  static DescriptorError simple(Kind kind) { return DescriptorError(kind, DescriptorKind::Split); }
  static DescriptorError path(PathRuleError e) {
    DescriptorError d(Kind::Path, DescriptorKind::Split);
    d.path_ = e;
    return d;
  }
  static DescriptorError write(CacheStreamError e) {
    DescriptorError d(Kind::Write, DescriptorKind::Split);
    d.write_ = std::move(e);
    return d;
  }

  Kind kind() const { return kind_; }
  DescriptorKind of() const { return of_; }
  const std::optional<PathRuleError>& path_error() const { return path_; }
  const std::optional<CacheStreamError>& write_error() const { return write_; }
  std::string message() const;
  bool operator==(const DescriptorError&) const = default;

 private:
  Kind kind_;
  DescriptorKind of_;
  std::optional<PathRuleError> path_;
  std::optional<CacheStreamError> write_;
};

}  // namespace kld::engine
