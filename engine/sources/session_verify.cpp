/*
 * Decides whether a SourceSpec can still be used, by trying the kinds of source in a fixed order:
 * mapped acquisition, virtual partition, container image, then plain path. The first kind that
 * applies gives the answer, and later branches rely on the earlier ones having been ruled out.
 * verify_session_source looks at the present state of the backing, while same_source and
 * source_reconnect_verified judge the records the SourceSpecs carry.
 */
#include "engine/sources/session_verify.h"

#include "engine/source_records/source_checks.h"
#include "engine/sources/acquisition_map_guard.h"
#include "engine/sources/descriptor_eq.h"
#include "engine/sources/image_source_checks.h"
#include "engine/sources/interactive_scope.h"
#include "engine/sources/mapped_acquisition.h"
#include "engine/sources/raw_image_lock.h"
#include "engine/sources/same_path.h"
#include "engine/sources/source_open.h"
#include "engine/sources/virtual_partition_source.h"

namespace kld::engine {

namespace {

template <class D>
bool same_descriptor(const std::shared_ptr<const D>& a, const std::shared_ptr<const D>& b) {
  // Two missing descriptors do not count as equal, since nothing proves a common source.
  if (!a || !b) return false;
  if (a == b) return true;
  if constexpr (std::is_same_v<D, VirtualDescriptor>) {
    return *a == *b;
  } else {
    return descriptor_eq(*a, *b);  // paths by their names
  }
}

// The first image kind present in either SourceSpec decides.
template <class D, class Accessor>
std::optional<bool> image_kind_decides(const SourceSpec& a, const SourceSpec& b,
                                       std::shared_ptr<const D> SourceSpec::*member,
                                       Accessor accessor) {
  // No value means neither side has this kind and the caller tries the next one. A descriptor that
  // its accessor rejects gives false instead, which ends the comparison.
  if (!(a.*member) && !(b.*member)) return std::nullopt;
  auto da = accessor(a);
  auto db = accessor(b);
  return da && db && same_descriptor(*da, *db);
}

}  // namespace

std::expected<void, std::string> verify_session_source(
    const SourceSpec& s, const kld::platform::DiskTopology& topology) {
  // A matching record was proven through its verified map when it was built.
  auto mapped = mapped_acquisition_of_spec(s, topology);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  // An empty result is no failure: it means no mapped record applied, and the checks below go on.
  if (*mapped) return {};
  if (s.virtual_partition && !s.mapped_acquisition && !s.mapped_acquisition_digest) {
    auto d = virtual_session_descriptor(s);
    if (!d) return std::unexpected(d.error());
    return verify_virtual_partition_backing(**d, s, topology);
  }
  if (auto refused = descriptor_kind_refusal(s)) return std::unexpected(std::move(*refused));
  {
    // Inside an interactive scope the check runs under the scope's control.
    const ScanControlPtr scope = current_interactive_control();
    std::optional<IoThreadRegistration> registration;
    if (scope) registration.emplace(register_io_thread(scope));
    // A value is the final verdict, success or error, for an image kind; without one the
    // SourceSpec is a RAW image, a device or a volume.
    if (auto v = verify_image_kind(s, scope.get(), topology)) return std::move(*v);
  }
  if (!s.image) return {};
  // Asked before the file's size and time, so an image lacking its required map is refused even
  // when both still match.
  if (auto m = require_acquisition_map(s.path); !m) return std::unexpected(m.error().message());
  auto view = file_view_of_path(s.path);
  if (!view) return std::unexpected(view.error().message());
  // The write time is needed beside the length: a rewrite of equal size would pass on length
  // alone.
  if (!view->regular || s.len != view->length || s.modified != view->last_write_time)
    return std::unexpected(std::string(SOURCE_IMAGE_CHANGED));
  if (s.usn_backing) {
    if (auto u = verify_raw_usn_identity(s.path, *s.usn_backing); !u)
      return std::unexpected(u.error().message());
  }
  return {};
}

std::function<std::expected<void, std::string>(const SourceSpec&)> session_source_check(
    const kld::platform::DiskTopology& topology) {
  return [topology = &topology](const SourceSpec& spec) {
    return verify_session_source(spec, *topology);
  };
}

bool same_source(const SourceSpec& a, const SourceSpec& b) {
  if (a.mapped_acquisition_digest) {
    return b.mapped_acquisition_digest == a.mapped_acquisition_digest &&
           same_path(a.path, b.path) && a.disks == b.disks && a.len == b.len;
  }
  // Here a has no digest, so a mapped mark on either side means a mismatch or a record that cannot
  // be compared. This keeps the answer the same when only b carries the digest.
  if (a.mapped_acquisition || b.mapped_acquisition || b.mapped_acquisition_digest) return false;
  if (a.virtual_partition || b.virtual_partition) {
    if (!a.virtual_partition || !b.virtual_partition) return false;
    // Both descriptors must fit their own SourceSpec first; even a shared pointer does not make
    // two SourceSpecs equal if one of them contradicts it.
    if (!check_virtual_descriptor(*a.virtual_partition, a) ||
        !check_virtual_descriptor(*b.virtual_partition, b))
      return false;
    return same_descriptor(a.virtual_partition, b.virtual_partition);
  }
  // With EWF on one side and VHD on the other, this line already answers false and the VHD line is
  // never reached.
  if (auto d = image_kind_decides(a, b, &SourceSpec::ewf, ewf_descriptor_of_spec)) return *d;
  if (auto d = image_kind_decides(a, b, &SourceSpec::vmdk, vmdk_descriptor_of_spec)) return *d;
  if (auto d = image_kind_decides(a, b, &SourceSpec::vhdx, vhdx_descriptor_of_spec)) return *d;
  if (auto d = image_kind_decides(a, b, &SourceSpec::vhd, vhd_descriptor_of_spec)) return *d;
  if (auto d = image_kind_decides(a, b, &SourceSpec::split, split_descriptor_of_spec)) return *d;
  // Size and write time are not compared here; verify_session_source checks those for an image.
  return same_path(a.path, b.path) && a.image == b.image && a.volume == b.volume;
}

bool source_reconnect_verified(const SourceSpec& s) {
  if (s.mapped_acquisition_digest || s.mapped_acquisition) return false;
  if (s.virtual_partition)
    return s.virtual_reconnect_verified && check_virtual_descriptor(*s.virtual_partition, s);
  // The session flag alone is not enough: the descriptor must still be accepted for this
  // SourceSpec, here and for the other image kinds.
  if (s.ewf) return s.ewf_reconnect_verified && ewf_descriptor_of_spec(s).has_value();
  if (s.vmdk) return s.vmdk_reconnect_verified && vmdk_descriptor_of_spec(s).has_value();
  if (s.vhdx) return s.vhdx_reconnect_verified && vhdx_descriptor_of_spec(s).has_value();
  if (s.split) return s.split_reconnect_verified && split_descriptor_of_spec(s).has_value();
  if (s.vhd) return s.vhd_reconnect_verified && vhd_descriptor_of_spec(s).has_value();
  // Without a container kind, either proof of identity will do, but the disks must also have been
  // recorded.
  if (!s.fingerprint && !s.sampled_identity) return false;
  return s.disks.has_value();
}

}  // namespace kld::engine
