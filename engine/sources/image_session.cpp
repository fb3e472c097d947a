/*
 * Turns a backing file into an ImageSession, through templates over four descriptor types and a
 * Format specialisation for each. Two routes meet in build_session: open_image_session opens and
 * compares the backing of a stored descriptor, while check_image_geometry takes a backing its
 * caller opened and first compares its disks with the reservation. build_session reads the image
 * between two rechecks of the backing, derives a descriptor from what it finds and, if a stored
 * one was given, requires the two to be equal. verify_image_backing ends before that stage. Errors
 * leave here as plain text.
 */
#include "engine/sources/image_session.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/source_records/descriptor_validation.h"
#include "engine/sources/descriptor_eq.h"
#include "engine/sources/handle_identity.h"
#include "engine/sources/vhd_mapping.h"
#include "zephrin/block/fingerprint.h"
#include "zephrin/image/ewf.h"
#include "zephrin/image/vhdx.h"
#include "zephrin/image/vmdk.h"

namespace kld::engine {

namespace {

using zephrin::block::SharedSource;
using zephrin::image::ImageResult;

// What differs per format.
template <class D>
struct Format;

template <>
struct Format<EwfDescriptor> {
  using Reader = zephrin::image::EwfImage;
  // `kind` begins the messages built below; `extension` and `e01` are handed to
  // open_image_backing.
  static constexpr std::string_view kind = "E01";
  static constexpr std::string_view extension = ".e01";
  static constexpr bool e01 = true;
  // A generic lambda, because open_reader calls it with two or with three arguments and a single
  // function pointer could not take both.
  static constexpr auto open = [](auto&&... a) { return zephrin::image::ewf_reader_open(a...); };
  static auto validate(const EwfDescriptor& d) { return validate_ewf_descriptor(d); }
};
template <>
struct Format<VhdDescriptor> {
  using Reader = zephrin::image::VhdImage;
  static constexpr std::string_view kind = "VHD";
  static constexpr std::string_view extension = ".vhd";
  static constexpr bool e01 = false;
  static constexpr auto open = [](auto&&... a) { return zephrin::image::vhd_reader_open(a...); };
  static auto validate(const VhdDescriptor& d) { return validate_vhd_descriptor(d); }
};
template <>
struct Format<VhdxDescriptor> {
  using Reader = zephrin::image::VhdxImage;
  static constexpr std::string_view kind = "VHDX";
  static constexpr std::string_view extension = ".vhdx";
  static constexpr bool e01 = false;
  static constexpr auto open = [](auto&&... a) { return zephrin::image::vhdx_reader_open(a...); };
  static auto validate(const VhdxDescriptor& d) { return validate_vhdx_descriptor(d); }
};
template <>
struct Format<VmdkDescriptor> {
  using Reader = zephrin::image::VmdkImage;
  static constexpr std::string_view kind = "VMDK";
  static constexpr std::string_view extension = ".vmdk";
  static constexpr bool e01 = false;
  static constexpr auto open = [](auto&&... a) { return zephrin::image::vmdk_reader_open(a...); };
  static auto validate(const VmdkDescriptor& d) { return validate_vmdk_descriptor(d); }
};

// For differences found on opening (path, stamp or parent), before the image itself is read.
template <class D>
std::string topology_text() {
  return fmt::format("{} backing identity or topology changed; rescan the source", Format<D>::kind);
}
// For a derived descriptor that differs from the stored one, which is known only after the image
// has been read.
template <class D>
std::string changed_text() {
  return fmt::format(
      "{} backing identity, logical fingerprint or mapping changed; rescan the source",
      Format<D>::kind);
}

// Keeps only the message and drops the error's kind, so a caller further up can tell a cancel from
// another failure by its text alone. `r` is taken by value, which is why its content can be moved
// out.
template <class T>
SourceResult<T> text_of(BackingResult<T> r) {
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

SourceResult<void> cancel_text(const CancelHook* cancel) {
  return zephrin::block::check_verification_cancel(cancel);
}

// Applied at both ends: to a stored descriptor before its path is opened, and to a derived one
// before it is compared or handed out.
template <class D>
SourceResult<void> valid(const D& d) {
  if (auto v = Format<D>::validate(d); !v) return std::unexpected(v.error().message());
  return {};
}

template <class D>
ImageResult<std::shared_ptr<const typename Format<D>::Reader>> open_reader(
    const ImageBacking& b, const CancelHook* cancel) {
  // The copy shares ownership of the source with `b`, whose own life ends when build_session
  // returns.
  const SharedSource backing = b.reader;
  if (cancel != nullptr) return Format<D>::open(backing, b.path, *cancel);
  return Format<D>::open(backing, b.path);
}

// Path, full stamp and parent as the descriptor recorded them.
template <class D>
bool backing_matches(const ImageBacking& b, const D& d) {
  // The path must match as text. The disk lists are compared as they stand, whereas geometry_check
  // sorts both sides and drops duplicates first.
  return b.path == d.path && b.stamp == d.backing.stamp &&
         same_parent_volume(d.parent_volume, b.parent).has_value() &&
         b.parent.disks == d.parent_volume.disks;
}

// The geometry rules of a format's reader, in their order; VHD has none and
// computes its mapping digest instead.
template <class D, class R>
SourceResult<Digest32> check_reader(const R& reader, const CancelHook* cancel) {
  // Besides refusing unsupported geometry, this returns the mapping digest that goes into the
  // descriptor, so it has to run before derive_descriptor.
  const auto& g = reader.geometry();
  const auto& size = reader.info().block_size;
  if constexpr (std::is_same_v<D, EwfDescriptor>) {
    if (g.logical_sector_size != 512)
      return std::unexpected(std::string("E01 recovery requires 512-byte logical sectors"));
    // A missing size and a size of zero are both refused. For E01, VHDX and VMDK this means the
    // value_or(0) in derive_descriptor never has to fall back on zero.
    if (!size || *size == 0) return std::unexpected(std::string("E01 chunk size unavailable"));
  } else if constexpr (std::is_same_v<D, VhdxDescriptor>) {
    if (g.logical_sector_size != 512 && g.logical_sector_size != 4096)
      return std::unexpected(std::string("Unsupported VHDX logical sector geometry"));
    if (!g.physical_sector_size)
      return std::unexpected(std::string("VHDX physical sector geometry unavailable"));
    if (!size || *size == 0) return std::unexpected(std::string("VHDX block size unavailable"));
  } else if constexpr (std::is_same_v<D, VmdkDescriptor>) {
    if (g.logical_sector_size != 512)
      return std::unexpected(std::string("VMDK recovery requires 512-byte logical sectors"));
    if (!size || *size == 0) return std::unexpected(std::string("VMDK grain size unavailable"));
  } else {
    // Unlike the ready digest of the other formats, this one is computed under a budget, can fail
    // and can be cancelled, so its error is passed on as text.
    auto m = vhd_mapping_fingerprint(reader, VHD_BITMAP_BUDGET, cancel);
    if (!m) return std::unexpected(m.error().message());
    return *m;
  }
  return reader.mapping_digest();
}

template <class D, class R>
D derive_descriptor(const ImageBacking& b, const Digest32& sampled, const R& reader,
                    const SourceFingerprint& fp, const Digest32& mapping) {
  D d;
  d.identity_version = 1;
  d.path = b.path;
  d.backing = BackingIdentity{b.stamp, sampled};
  d.parent_volume = b.parent;
  d.variant = reader.info().variant;
  // For E01 and VMDK check_reader has already refused any other size. VHDX replaces the value
  // below with its own, 512 or 4096.
  d.logical_sector_size = 512;
  const auto size = reader.info().block_size;
  if constexpr (std::is_same_v<D, EwfDescriptor>) {
    d.chunk_size = size.value_or(0);
  } else if constexpr (std::is_same_v<D, VhdDescriptor>) {
    // The block size is recorded only if the reader has a block allocation table. Otherwise the
    // field stays unset, which descriptor comparison can tell apart from a number.
    if (reader.bat()) d.block_size = size;
  } else if constexpr (std::is_same_v<D, VhdxDescriptor>) {
    d.block_size = size.value_or(0);
    d.logical_sector_size = reader.geometry().logical_sector_size;
    // check_reader required this value to be present, so the zero is not reached through
    // build_session.
    d.physical_sector_size = reader.geometry().physical_sector_size.value_or(0);
  } else {
    d.grain_size = size.value_or(0);
  }
  d.logical_fingerprint = fp;
  d.mapping_sha256 = mapping;
  return d;
}

// The reads shared by a reopen and a registration, from the first recheck to
// the validated descriptor of the live file (steps that differ are the
// callers').
template <class D>
SourceResult<std::shared_ptr<const ImageSession>> build_session(ImageBacking b,
                                                                const CancelHook* cancel,
                                                                const DiskTopology& topology,
                                                                const D* stored) {
  // Time may have passed since the backing was opened, above all in a registration, where the
  // caller held it in between. A file that changed meanwhile is refused before the first read.
  if (auto r = recheck_image_backing(b, cancel, topology); !r)
    return std::unexpected(r.error().message());
  auto sampled = text_of(compute_sampled_sha256(*b.reader, cancel));
  if (!sampled) return std::unexpected(sampled.error());
  auto reader = open_reader<D>(b, cancel);
  if (!reader) return std::unexpected((reader.error()).message());
  auto mapping = check_reader<D>(**reader, cancel);
  if (!mapping) return std::unexpected(mapping.error());
  // The fingerprint call below takes no cancel hook, so this is the last chance to stop before its
  // reads.
  if (auto c = cancel_text(cancel); !c) return std::unexpected(c.error());
  auto fp = zephrin::block::source_fingerprint(**reader);
  if (!fp) return std::unexpected(fp.error().message());
  // The second recheck closes the bracket around the reads. Without it, digests taken from a file
  // that changed halfway could be stored beside the stamp of its earlier state.
  if (auto r = recheck_image_backing(b, cancel, topology); !r)
    return std::unexpected(r.error().message());
  // Must come before the moves at the end, because it copies the path, stamp and parent out of
  // `b`.
  D derived = derive_descriptor<D>(b, *sampled, **reader, *fp, *mapping);
  if (auto v = valid(derived); !v) return std::unexpected(v.error());
  // `stored` is null in a registration, where nothing exists to compare with. On a reopen every
  // difference ends in the same text, whichever member caused it.
  if (stored != nullptr && !descriptor_eq(derived, *stored))
    return std::unexpected(changed_text<D>());
  // The folder handles move into the session, so they stay open as long as it lives. The rest of
  // `b` is released on return.
  return std::make_shared<const ImageSession>(SharedSource(std::move(*reader)),
                                              ImageDescriptor(std::move(derived)),
                                              std::move(b.path), std::move(b.directories));
}

template <class D>
SourceResult<ImageBacking> open_backing_for(const D& d, const CancelHook* cancel,
                                            const DiskTopology& topology) {
  // The order matters: a cancelled call or an invalid descriptor ends here, before its path is
  // used to open anything.
  if (auto c = cancel_text(cancel); !c) return std::unexpected(c.error());
  if (auto v = valid(d); !v) return std::unexpected(v.error());
  auto b =
      text_of(open_image_backing(d.path, Format<D>::extension, Format<D>::e01, cancel, topology));
  if (!b) return b;
  // On a mismatch the backing just opened is dropped with `b`, and the caller gets only the text.
  if (!backing_matches(*b, d)) return std::unexpected(topology_text<D>());
  return b;
}

template <class D>
SourceResult<ImageBacking> open_chosen_backing(const std::string& path,
                                               const ScanControlPtr& control,
                                               const DiskTopology& topology) {
  // Needs a name: an unnamed temporary would be destroyed at the semicolon, and the thread would
  // no longer be registered while the file is being opened.
  const IoThreadRegistration registration = register_io_thread(control);
  return text_of(
      open_image_backing(path, Format<D>::extension, Format<D>::e01, control.get(), topology));
}

// {5, 0, 5} becomes {0, 5}. std::unique removes only neighbouring repeats, so the sort has to come
// first.
DiskSet as_set(DiskSet disks) {
  std::sort(disks.begin(), disks.end());
  disks.erase(std::unique(disks.begin(), disks.end()), disks.end());
  return disks;
}

// The match must be exact in both directions. For a backing on disk 0, a reservation of {0, 1} is
// refused just like an empty one, while order and repeats make no difference.
template <class D>
SourceResult<std::shared_ptr<const ImageSession>> geometry_check(ImageBacking b,
                                                                 const DiskSet& reserved,
                                                                 const CancelHook* cancel,
                                                                 const DiskTopology& topology) {
  // Before any byte of the backing is read. A backing in memory lies on no
  // disk: only then is nothing reserved.
  if (as_set(reserved) != as_set(b.stamp.disks))
    return std::unexpected(reservation_text(Format<D>::kind));
  // The null pointer marks a registration: the derived descriptor is validated but has nothing to
  // be compared with.
  return build_session<D>(std::move(b), cancel, topology, nullptr);
}

}  // namespace

// Checks nothing itself. Whoever calls it directly, without build_session, must have proved that
// the reader, descriptor and folders belong together.
ImageSession::ImageSession(SharedSource reader, ImageDescriptor descriptor, std::string path,
                           std::vector<HeldDirectory> directories)
    : reader_(std::move(reader)),
      descriptor_(std::move(descriptor)),
      path_(std::move(path)),
      directories_(std::move(directories)) {}

std::string reservation_text(std::string_view kind) {
  return fmt::format("{} physical disk reservation does not cover the exact backing set", kind);
}

// Compares in two stages: path, stamp and parent first, then the content. A replaced or moved file
// is thus refused without its image being read. `d` is only borrowed for the length of the call.
template <class D>
SourceResult<std::shared_ptr<const ImageSession>> open_image_session(const D& d,
                                                                     const CancelHook* cancel,
                                                                     const DiskTopology& topology) {
  auto b = open_backing_for(d, cancel, topology);
  if (!b) return std::unexpected(b.error());
  return build_session<D>(std::move(*b), cancel, topology, &d);
}

// Runs just the first stage of open_image_session, so success says nothing about the image's
// content or mapping.
template <class D>
SourceResult<ImageBacking> verify_image_backing(const D& d, const CancelHook* cancel,
                                                const DiskTopology& topology) {
  return open_backing_for(d, cancel, topology);
}

template <class D>
SourceResult<std::shared_ptr<const ImageSession>> check_image_geometry(
    ImageBacking backing, const DiskSet& reserved, const CancelHook* cancel,
    const DiskTopology& topology) {
  return geometry_check<D>(std::move(backing), reserved, cancel, topology);
}

SourceResult<std::shared_ptr<const ImageSession>> check_vhd_geometry(ImageBacking backing,
                                                                     const DiskSet& reserved,
                                                                     const CancelHook* cancel,
                                                                     const DiskTopology& topology) {
  return geometry_check<VhdDescriptor>(std::move(backing), reserved, cancel, topology);
}

// No descriptor exists yet at this point, so there is nothing to compare. The caller passes the
// result on to the geometry check, which compares its disks and derives the descriptor.
SourceResult<ImageBacking> open_ewf_backing_file(const std::string& path,
                                                 const ScanControlPtr& control,
                                                 const DiskTopology& topology) {
  return open_chosen_backing<EwfDescriptor>(path, control, topology);
}
SourceResult<ImageBacking> open_vhd_backing_file(const std::string& path,
                                                 const ScanControlPtr& control,
                                                 const DiskTopology& topology) {
  return open_chosen_backing<VhdDescriptor>(path, control, topology);
}
SourceResult<ImageBacking> open_vhdx_backing_file(const std::string& path,
                                                  const ScanControlPtr& control,
                                                  const DiskTopology& topology) {
  return open_chosen_backing<VhdxDescriptor>(path, control, topology);
}
SourceResult<ImageBacking> open_vmdk_backing_file(const std::string& path,
                                                  const ScanControlPtr& control,
                                                  const DiskTopology& topology) {
  return open_chosen_backing<VmdkDescriptor>(path, control, topology);
}

// The templates are defined in this source file and only declared in the header, so other code
// links against these instances. Another format needs a Format specialisation, a branch in
// check_reader and derive_descriptor, and a line here; leaving out the line shows up as a link
// error.
#define KLD_IMAGE_SESSION_INSTANCES(D)                                                     \
  template SourceResult<std::shared_ptr<const ImageSession>> open_image_session<D>(        \
      const D&, const CancelHook*, const DiskTopology&);                                   \
  template SourceResult<ImageBacking> verify_image_backing<D>(const D&, const CancelHook*, \
                                                              const DiskTopology&);        \
  template SourceResult<std::shared_ptr<const ImageSession>> check_image_geometry<D>(      \
      ImageBacking, const DiskSet&, const CancelHook*, const DiskTopology&);
KLD_IMAGE_SESSION_INSTANCES(EwfDescriptor)
KLD_IMAGE_SESSION_INSTANCES(VhdDescriptor)
KLD_IMAGE_SESSION_INSTANCES(VhdxDescriptor)
KLD_IMAGE_SESSION_INSTANCES(VmdkDescriptor)
#undef KLD_IMAGE_SESSION_INSTANCES

}  // namespace kld::engine
