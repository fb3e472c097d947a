/*
 * Turns a refusal into the sentence shown to the user. The kind picks the sentence, and the
 * payload stored by the constructor or factory fills it: a name in text_, a lower layer's error in
 * lower_, or a descriptor kind in of_. Kind and payload have to match, since nothing here checks
 * the pairing beforehand.
 */
#include "engine/sources/backing_error.h"

#include <fmt/format.h>

namespace kld::engine {

std::string BackingError::message() const {
  using K = Kind;
  // Without a stored system error this gives an empty string, so such a message simply ends after
  // its colon instead of failing.
  const auto io_text = [&] {
    const auto* e = io();
    return e != nullptr ? e->with_code() : std::string();
  };
  switch (kind_) {
    case K::PathRule:
      // std::get throws when lower_ holds another type, so the four wrapped kinds here, and
      // IdentifyImage below, must be built through their factories. A bare
      // BackingError(Kind::PathRule) would throw as soon as its message is asked for.
      return std::get<PathRuleError>(lower_).message();
    case K::Topology:
      return std::get<kld::platform::TopologyError>(lower_).message();
    case K::Descriptor:
      return std::get<DescriptorError>(lower_).message();
    case K::Read:
      return std::get<zephrin::block::BlockError>(lower_).message();
    case K::Cancelled:
      return text_;
    case K::System:
      return io_text();
    case K::ResolveHandlePath:
      return "Cannot resolve split RAW handle path: " + io_text();
    case K::HandlePathTooLong:
      return "Split RAW handle path exceeds limit";
    case K::FileIdQuery:
      return "Cannot verify split RAW file ID: " + io_text();
    case K::FileIdUnavailable:
      return "Split RAW file ID unavailable";
    case K::QueryBackingFile:
      return "Cannot query split RAW backing file: " + io_text();
    case K::HardLinked:
      return "Split RAW hard-linked/aliased backing files are not supported";
    case K::OpenDirectory:
      // Uses both payloads: text_ names the directory and the system error gives the reason.
      // LockSegment does the same with a file name.
      return fmt::format("Cannot open split RAW directory {}: {}", text_, io_text());
    case K::NotPlain:
      return "Split RAW requires regular files and non-reparse directory components";
    case K::ParentPathChanged:
      return "Split RAW parent path changed";
    case K::TopologyUnavailable:
      return "Split RAW backing topology unavailable";
    case K::ParentChanged:
      return "Split RAW backing identity or topology changed during verification";
    case K::VolumeOrPathChanged:
      return "Split RAW backing volume or path changed";
    case K::OutputIdentity:
      return "Cannot verify image output identity: " + io_text();
    case K::SelectBackingFile:
      return "Select a regular image backing file";
    case K::SelectExtension:
      // The extension is inserted as it was given, with or without a dot.
      return fmt::format("Select a regular {} file", text_);
    case K::RootAlias:
      return "Split RAW drive root is an alias";
    case K::DirectoryAlias:
      return "Split RAW directory path is an alias or escapes its parent";
    case K::LockSegment:
      return fmt::format("Cannot lock split RAW segment {} read-only: {}", text_, io_text());
    case K::E01Length:
      return fmt::format("Invalid E01 backing length: {}", text_);
    case K::UnalignedSegment:
      return fmt::format("Empty or unaligned split RAW segment: {}", text_);
    case K::BackingPathAlias:
      return fmt::format("Split RAW backing path changed or is an alias: {}", text_);
    case K::BackingChanged:
      return "Image backing identity changed during verification";
    case K::ManagedImage:
      return "Managed acquisition image requires its verified bad-range map";
    case K::LockRaw:
      return "Cannot lock RAW USN image against writes or replacement: " + io_text();
    case K::UniqueRaw:
      return "Cannot verify unique RAW USN backing file identity";
    case K::ImageChanged:
      return "Source image changed. Start a new scan.";
    case K::IdentifyImage:
      return "Cannot identify disk image: " +
             std::get<zephrin::image::ImageError>(lower_).message();
    case K::UnsupportedContainer:
      return fmt::format(
          "Unsupported disk image container: {}. Only single-file RAW images are supported.",
          text_);
    case K::RawUsnChanged:
      return "RAW USN backing file identity changed";
    case K::RawBackingChanged:
      return "RAW backing file identity changed";
    case K::ExtNameTooLong:
      return "EXT output name too long";
    case K::AcquisitionName:
      return "Choose a new acquisition filename ending in .kld.img";
    case K::RefuseSegment:
      return "Refusing to replace a Split RAW source segment";
    case K::RefuseBackingFile:
      // of_ starts as Split, so a bare kind would name that source; refuse_backing_file sets the
      // real one.
      return fmt::format("Refusing to replace the {} source backing file",
                         descriptor_kind_name(of_));
    case K::OutputFolderUnavailable:
      return "Output folder is unavailable";
    case K::CachePathUnavailable:
      return "Cache path unavailable";
    case K::DiskIdentityUnavailable:
      return "Physical disk identity unavailable";
    case K::CacheOverlap:
      return "Configured cache overlaps the source physical disk. Choose a different disk in "
             "Settings.";
  }
  // Every enumerator returns above, so only a value outside the enum gets here. With no default
  // label, a compiler can warn when a new kind has no case; without that case it would show this
  // sentence, the same as ParentChanged.
  return "Split RAW backing identity or topology changed during verification";
}

}  // namespace kld::engine
