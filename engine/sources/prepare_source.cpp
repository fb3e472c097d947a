/*
 * Turns an opened image backing or a split segment set into the SourceSpec it is registered under.
 * The four image entry points differ only in the descriptor type and the SourceSpec members they
 * hand to prepare_image, which runs the geometry check, keeps a descriptor from the resulting
 * session and drops the session. prepare_split_source takes the same steps over
 * map_split_backing_set, and both finish in spec_of. A failed check or a cancel returns an error
 * and no SourceSpec.
 */
#include "engine/sources/prepare_source.h"

#include "engine/sources/continue_check.h"
#include "engine/sources/image_session.h"
#include "engine/sources/split_session.h"

namespace kld::engine {

namespace {

// Exactly the SourceSpec the kind's accessor accepts: one descriptor, its path,
// length, disks and fingerprint, no last-write time and no samples.
template <class D>
SourceSpec spec_of(std::shared_ptr<const D> d, std::shared_ptr<const D> SourceSpec::*member,
                   bool SourceSpec::*flag, const std::string& path, const DiskSet& disks,
                   const SourceFingerprint& fp) {
  SourceSpec s;
  s.path = path;
  // Taken from the fingerprint, so the length and the fingerprint's size cannot disagree.
  s.len = fp.size;
  s.disks = disks;
  s.fingerprint = fp;
  s.image = true;
  s.volume = false;
  s.*member = std::move(d);
  s.*flag = true;
  return s;
}

// D fixes the type of `member`, but `flag` is a plain bool member, so the compiler does not notice
// a flag that belongs to another kind.
template <class D>
SourceResult<SourceSpec> prepare_image(ImageBacking backing, const DiskSet& reserved,
                                       const ScanControlPtr& control, const DiskTopology& topology,
                                       std::shared_ptr<const D> SourceSpec::*member,
                                       bool SourceSpec::*flag) {
  const IoThreadRegistration registration = register_io_thread(control);
  // This is an ordinary conditional, not `if constexpr`: both calls must compile for each D,
  // though only one runs and `backing` is moved once.
  SourceResult<std::shared_ptr<const ImageSession>> session =
      std::is_same_v<D, VhdDescriptor>
          ? check_vhd_geometry(std::move(backing), reserved, control.get(), topology)
          : check_image_geometry<D>(std::move(backing), reserved, control.get(), topology);
  if (!session) return std::unexpected(session.error());
  // A stop requested while the geometry was being checked wins over a good result.
  if (auto c = check_verification_cancel(*control); !c) return std::unexpected(c.error());
  // A separate object that outlives the session. std::get throws if the session holds a descriptor
  // of another kind.
  auto d = std::make_shared<const D>(std::get<D>((*session)->descriptor()));
  session->reset();
  // `d` is copied, not moved: argument order is unspecified, so a move could empty it before the
  // d-> arguments are read.
  return spec_of<D>(d, member, flag, d->path, d->backing.stamp.disks, d->logical_fingerprint);
}

}  // namespace

SourceResult<SourceSpec> prepare_ewf_source(ImageBacking backing, const DiskSet& reserved,
                                            const ScanControlPtr& control,
                                            const DiskTopology& topology) {
  return prepare_image<EwfDescriptor>(std::move(backing), reserved, control, topology,
                                      &SourceSpec::ewf, &SourceSpec::ewf_reconnect_verified);
}
SourceResult<SourceSpec> prepare_vhd_source(ImageBacking backing, const DiskSet& reserved,
                                            const ScanControlPtr& control,
                                            const DiskTopology& topology) {
  return prepare_image<VhdDescriptor>(std::move(backing), reserved, control, topology,
                                      &SourceSpec::vhd, &SourceSpec::vhd_reconnect_verified);
}
SourceResult<SourceSpec> prepare_vhdx_source(ImageBacking backing, const DiskSet& reserved,
                                             const ScanControlPtr& control,
                                             const DiskTopology& topology) {
  return prepare_image<VhdxDescriptor>(std::move(backing), reserved, control, topology,
                                       &SourceSpec::vhdx, &SourceSpec::vhdx_reconnect_verified);
}
SourceResult<SourceSpec> prepare_vmdk_source(ImageBacking backing, const DiskSet& reserved,
                                             const ScanControlPtr& control,
                                             const DiskTopology& topology) {
  return prepare_image<VmdkDescriptor>(std::move(backing), reserved, control, topology,
                                       &SourceSpec::vmdk, &SourceSpec::vmdk_reconnect_verified);
}

SourceResult<SourceSpec> prepare_split_source(SplitSegmentSet set, const DiskSet& reserved,
                                              const ScanControlPtr& control,
                                              const DiskTopology& topology) {
  const IoThreadRegistration registration = register_io_thread(control);
  auto session = map_split_backing_set(std::move(set), reserved, control.get(), topology);
  if (!session) return std::unexpected(session.error());
  if (auto c = check_verification_cancel(*control); !c) return std::unexpected(c.error());
  // This session's descriptor has a single type, so no std::get is needed, unlike in
  // prepare_image.
  auto d = std::make_shared<const SplitDescriptor>((*session)->descriptor());
  session->reset();
  // The path is that of `first`, and the disks are the descriptor's physical_disks, where an image
  // uses its backing stamp.
  return spec_of<SplitDescriptor>(d, &SourceSpec::split, &SourceSpec::split_reconnect_verified,
                                  d->first, d->physical_disks, d->logical_fingerprint);
}

}  // namespace kld::engine
