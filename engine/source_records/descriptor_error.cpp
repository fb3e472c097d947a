/*
 * Turns a refusal into its sentence. message() picks the text by the stored kind, and where
 * several formats share a wording it inserts the name that descriptor_kind_name() gives. Path and
 * Write refusals pass on the text of the error they carry. Neither switch has a default label, so
 * a value outside the enumerators drops to the Split RAW text after it.
 */
#include "engine/source_records/descriptor_error.h"

#include <fmt/format.h>

namespace kld::engine {

// The name lands inside some sentences and at the front of others: Vhdx gives "Invalid VHDX
// descriptor block size" nothing, but makes "VHDX source identity changed". Changing a name
// changes every formatted message at once.
std::string_view descriptor_kind_name(DescriptorKind kind) {
  switch (kind) {
    case DescriptorKind::Split:
      return "Split RAW";
    case DescriptorKind::Ewf:
      return "E01";
    case DescriptorKind::Vhd:
      return "VHD";
    case DescriptorKind::Vhdx:
      return "VHDX";
    case DescriptorKind::Vmdk:
      return "VMDK";
    case DescriptorKind::Virtual:
      return "virtual partition";
  }
  return "Split RAW";
}

std::string DescriptorError::message() const {
  // Looked up for every kind, used only by the formatted ones. simple(), path() and write() store
  // DescriptorKind::Split whatever the source was, so of_ tells nothing about the format in errors
  // built that way.
  const std::string_view k = descriptor_kind_name(of_);
  switch (kind_) {
    case Kind::Path:
      // path() fills path_, but the public constructor can also make Kind::Path and leaves it
      // empty; the fixed text keeps an empty optional from being dereferenced.
      return path_ ? path_->message() : "Unsafe split RAW path component";
    case Kind::IdentityOrGeometry:
      return fmt::format("Invalid {} descriptor identity or geometry", k);
    case Kind::EwfChunk:
      return "Invalid E01 descriptor chunk size, capacity or variant";
    case Kind::EwfBackingCapacity:
      return "Invalid E01 descriptor backing capacity";
    case Kind::VhdVariantOrCapacity:
      return "Invalid VHD descriptor variant or backing capacity";
    case Kind::VhdxBlockSize:
      return "Invalid VHDX descriptor block size";
    case Kind::VhdxBatBudget:
      return "VHDX descriptor BAT budget exceeded";
    case Kind::VhdxVariant:
      return "Invalid VHDX descriptor variant";
    case Kind::VhdxBackingCapacity:
      return "Invalid VHDX descriptor backing capacity";
    case Kind::VmdkGrain:
      return "Invalid VMDK descriptor grain size, capacity or variant";
    case Kind::VmdkBackingCapacity:
      return "Invalid VMDK descriptor backing capacity";
    case Kind::NoncanonicalPath:
      return fmt::format("Noncanonical {} descriptor path", k);
    case Kind::InvalidName:
      return fmt::format("Invalid {} name", k);
    case Kind::InvalidBackingFilename:
      return fmt::format("Invalid {} backing filename", k);
    case Kind::ParentVolumeIdentity:
      return fmt::format("Invalid {} parent volume identity", k);
    case Kind::ParentDirectoryIdentity:
      return fmt::format("Invalid {} parent directory identity", k);
    case Kind::SplitHeader:
      return "Invalid Split RAW descriptor version, geometry, count or identity";
    case Kind::SplitPath:
      return "Invalid Split RAW descriptor path";
    case Kind::SplitFirstSegment:
      return "Invalid Split RAW first segment";
    case Kind::SplitOrderedBacking:
      return "Invalid Split RAW ordered backing identity";
    case Kind::SplitSizeOverflow:
      return "Split RAW logical size overflow";
    case Kind::SplitSizeOrUnion:
      return "Invalid Split RAW logical size or disk union";
    case Kind::BackingTopologyUnavailable:
      return "Split RAW backing topology unavailable";
    case Kind::ViewRangeOrGeometry:
      return "Invalid virtual partition range or geometry";
    case Kind::ViewPrimaryBoot:
      return "Invalid virtual primary boot claim";
    case Kind::ViewBackupRepair:
      return "Invalid virtual backup repair claim";
    case Kind::VirtualBackingIdentity:
      return "Invalid virtual partition backing or session identity";
    case Kind::SourceIdentityChanged:
      return fmt::format("{} source identity changed", k);
    case Kind::DiskIdentityChanged:
      return "Source physical disk identity changed";
    case Kind::Write:
      // As with Path, write_ is empty unless the error was built by write().
      return write_ ? write_->message() : "failed to write whole buffer";
  }
  return "Invalid Split RAW descriptor path";
}

}  // namespace kld::engine
