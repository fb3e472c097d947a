// Why a backing file, a held directory, a RAW image or an output path was
// refused. Every operation that opens or proves such a file answers with one
// of these; its message is the sentence the user sees. The path texts speak
// of Split RAW for every caller, as they always have.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "engine/source_records/canonical_path.h"
#include "engine/source_records/descriptor_error.h"
#include "platform/disk_topology.h"
#include "platform/file.h"
#include "zephrin/block/block_source.h"
#include "zephrin/image/image.h"

namespace kld::engine {

class BackingError {
 public:
  enum class Kind : std::uint8_t {
    // Wrapped errors of the layers below, shown as they are.
    PathRule,    // check_path_component / check_canonical_path / volume_guid_path
    Topology,    // the disk topology's own text
    Descriptor,  // a descriptor's validation text
    Read,        // a block read
    Cancelled,   // the cancel check's text
    System,      // "{e}"
    // Handle identity.
    ResolveHandlePath,    // "Cannot resolve split RAW handle path: {e}"
    HandlePathTooLong,    // "Split RAW handle path exceeds limit"
    FileIdQuery,          // "Cannot verify split RAW file ID: {e}"
    FileIdUnavailable,    // "Split RAW file ID unavailable"
    QueryBackingFile,     // "Cannot query split RAW backing file: {e}"
    HardLinked,           // "Split RAW hard-linked/aliased backing files are not supported"
    OpenDirectory,        // "Cannot open split RAW directory {path}: {e}"
    NotPlain,             // "Split RAW requires regular files and non-reparse directory components"
    ParentPathChanged,    // "Split RAW parent path changed"
    TopologyUnavailable,  // "Split RAW backing topology unavailable"
    ParentChanged,        // "Split RAW backing identity or topology changed during verification"
    VolumeOrPathChanged,  // "Split RAW backing volume or path changed"
    OutputIdentity,       // "Cannot verify image output identity: {e}"
    // Backing files under a verified parent.
    SelectBackingFile,  // "Select a regular image backing file"
    SelectExtension,    // "Select a regular {ext} file"
    RootAlias,          // "Split RAW drive root is an alias"
    DirectoryAlias,     // "Split RAW directory path is an alias or escapes its parent"
    LockSegment,        // "Cannot lock split RAW segment {name} read-only: {e}"
    E01Length,          // "Invalid E01 backing length: {name}"
    UnalignedSegment,   // "Empty or unaligned split RAW segment: {name}"
    BackingPathAlias,   // "Split RAW backing path changed or is an alias: {name}"
    BackingChanged,     // "Image backing identity changed during verification"
    // Single-file RAW images.
    ManagedImage,          // "Managed acquisition image requires its verified bad-range map"
    LockRaw,               // "Cannot lock RAW USN image against writes or replacement: {e}"
    UniqueRaw,             // "Cannot verify unique RAW USN backing file identity"
    ImageChanged,          // "Source image changed. Start a new scan."
    IdentifyImage,         // "Cannot identify disk image: {image error}"
    UnsupportedContainer,  // "Unsupported disk image container: {name}. Only single-file RAW ..."
    RawUsnChanged,         // "RAW USN backing file identity changed"
    RawBackingChanged,     // "RAW backing file identity changed"
    // Output paths.
    ExtNameTooLong,           // "EXT output name too long"
    AcquisitionName,          // "Choose a new acquisition filename ending in .kld.img"
    RefuseSegment,            // "Refusing to replace a Split RAW source segment"
    RefuseBackingFile,        // "Refusing to replace the {K} source backing file"
    OutputFolderUnavailable,  // "Output folder is unavailable"
    CachePathUnavailable,     // "Cache path unavailable"
    DiskIdentityUnavailable,  // "Physical disk identity unavailable"
    CacheOverlap,             // "Configured cache overlaps the source physical disk. Choose a ..."
  };

  // A kind without payload.
  explicit BackingError(Kind kind) : kind_(kind) {}
  // A kind whose text names something (a file name, a path, an extension).
  BackingError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  // A kind that ends in a system error ("{e}"); OpenDirectory and LockSegment
  // also name their path or file in `text`.
  BackingError(Kind kind, kld::platform::IoError io, std::string text = {})
      : kind_(kind), text_(std::move(text)), lower_(std::move(io)) {}

  static BackingError path_rule(PathRuleError e) { return wrap(Kind::PathRule, e); }
  static BackingError topology(kld::platform::TopologyError e) {
    return wrap(Kind::Topology, std::move(e));
  }
  static BackingError descriptor(DescriptorError e) { return wrap(Kind::Descriptor, std::move(e)); }
  static BackingError read(zephrin::block::BlockError e) { return wrap(Kind::Read, std::move(e)); }
  static BackingError identify_image(zephrin::image::ImageError e) {
    return wrap(Kind::IdentifyImage, std::move(e));
  }
  static BackingError cancelled(std::string text) {
    return BackingError(Kind::Cancelled, std::move(text));
  }
  static BackingError system(kld::platform::IoError e) {
    return BackingError(Kind::System, std::move(e));
  }
  static BackingError refuse_backing_file(DescriptorKind of) {
    BackingError b(Kind::RefuseBackingFile);
    b.of_ = of;
    return b;
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const kld::platform::IoError* io() const { return std::get_if<kld::platform::IoError>(&lower_); }
  std::string message() const;

 private:
  template <class E>
  static BackingError wrap(Kind kind, E e) {
    BackingError b(kind);
    b.lower_ = std::move(e);
    return b;
  }

  Kind kind_;
  std::string text_;
  DescriptorKind of_ = DescriptorKind::Split;
  std::variant<std::monostate, kld::platform::IoError, PathRuleError, kld::platform::TopologyError,
               DescriptorError, zephrin::block::BlockError, zephrin::image::ImageError>
      lower_;
};

template <class T>
using BackingResult = std::expected<T, BackingError>;

}  // namespace kld::engine
