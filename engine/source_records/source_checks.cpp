/*
 * Decides whether a SourceSpec still matches the descriptor attached to it and, if so, yields that
 * descriptor's identity key. The image formats share one path: the descriptor's facts are
 * gathered, compared with the spec, and the descriptor is handed back or SourceIdentityChanged is
 * returned. A virtual partition has a separate check, because its spec describes a volume whose
 * bytes come from a parent image. source_descriptor_json picks the descriptor and runs the
 * matching check before any key is built. No state is kept between calls.
 */
#include "engine/source_records/source_checks.h"

#include "base/utf16.h"
#include "engine/source_records/descriptor_validation.h"

namespace kld::engine {

namespace {

using EK = DescriptorError::Kind;

// What an image descriptor of any kind fixes about its SourceSpec.
struct DescriptorFacts {
  // Apart from the size, the members are references into the descriptor, so a DescriptorFacts must
  // not outlive it. Here each one lives for a single call.
  const std::string& path;
  std::uint64_t logical_size;
  const DiskSet& disks;
  const SourceFingerprint& fingerprint;
};

// A virtual partition is not counted. Image specs need a result of 1 and virtual partitions a
// result of 0.
int image_descriptor_count(const SourceSpec& s) {
  return (s.split ? 1 : 0) + (s.vhd ? 1 : 0) + (s.vhdx ? 1 : 0) + (s.vmdk ? 1 : 0) +
         (s.ewf ? 1 : 0);
}

// Two descriptors give a count of 2 and fail, even if one of them matches. A spec whose disks were
// never set fails too, because an empty optional does not equal a set, not even an empty set.
bool spec_agrees(const SourceSpec& s, const DescriptorFacts& d) {
  return image_descriptor_count(s) == 1 && s.image && !s.volume && s.path == d.path &&
         s.len == d.logical_size && !s.modified && s.disks == d.disks &&
         s.fingerprint == d.fingerprint && !s.sampled_identity && !s.fingerprint_error;
}

template <class D>
std::expected<std::shared_ptr<const D>, DescriptorError> agreeing(const SourceSpec& s,
                                                                  const std::shared_ptr<const D>& d,
                                                                  DescriptorKind kind,
                                                                  const DescriptorFacts* facts) {
  // No descriptor is a success that holds a null pointer, and facts is not read in that case.
  if (!d) return std::shared_ptr<const D>{};
  if (!spec_agrees(s, *facts)) {
    return std::unexpected(DescriptorError(EK::SourceIdentityChanged, kind));
  }
  return d;
}

template <class D>
std::expected<std::shared_ptr<const D>, DescriptorError> image_of_spec(
    const SourceSpec& s, const std::shared_ptr<const D>& d, DescriptorKind kind) {
  // Must come before the facts are built, since they are taken through d.
  if (!d) return std::shared_ptr<const D>{};
  // The length comes from the fingerprint and the disks from the one backing stamp, whereas a
  // split descriptor has fields of its own for both.
  const DescriptorFacts facts{d->path, d->logical_fingerprint.size, d->backing.stamp.disks,
                              d->logical_fingerprint};
  return agreeing(s, d, kind, &facts);
}

// The pointer inside d must not be null, because **d reads through it. source_descriptor_json
// ensures this by testing the spec's field before it asks for the descriptor.
template <class D, class Key>
std::expected<std::optional<std::string>, DescriptorError> key_if(
    const std::expected<std::shared_ptr<const D>, DescriptorError>& d, Key&& key) {
  if (!d) return std::unexpected(d.error());
  auto k = key(**d);
  if (!k) return std::unexpected(k.error());
  return std::optional<std::string>(std::move(*k));
}

}  // namespace

std::expected<std::shared_ptr<const SplitDescriptor>, DescriptorError> split_descriptor_of_spec(
    const SourceSpec& spec) {
  if (!spec.split) return std::shared_ptr<const SplitDescriptor>{};
  const auto& d = *spec.split;
  const DescriptorFacts facts{d.first, d.logical_size, d.physical_disks, d.logical_fingerprint};
  return agreeing(spec, spec.split, DescriptorKind::Split, &facts);
}
std::expected<std::shared_ptr<const EwfDescriptor>, DescriptorError> ewf_descriptor_of_spec(
    const SourceSpec& spec) {
  return image_of_spec(spec, spec.ewf, DescriptorKind::Ewf);
}
std::expected<std::shared_ptr<const VhdDescriptor>, DescriptorError> vhd_descriptor_of_spec(
    const SourceSpec& spec) {
  return image_of_spec(spec, spec.vhd, DescriptorKind::Vhd);
}
std::expected<std::shared_ptr<const VhdxDescriptor>, DescriptorError> vhdx_descriptor_of_spec(
    const SourceSpec& spec) {
  return image_of_spec(spec, spec.vhdx, DescriptorKind::Vhdx);
}
std::expected<std::shared_ptr<const VmdkDescriptor>, DescriptorError> vmdk_descriptor_of_spec(
    const SourceSpec& spec) {
  return image_of_spec(spec, spec.vmdk, DescriptorKind::Vmdk);
}

std::expected<void, DescriptorError> check_virtual_descriptor(const VirtualDescriptor& d,
                                                              const SourceSpec& s) {
  // The view goes first and its own error is passed on. Failures of the comparisons below all
  // become VirtualBackingIdentity.
  if (auto v = validate_view_claim(d.view); !v) return v;
  const ViewClaim& view = d.view;
  const std::string_view name = path_file_name(d.parent_path);
  const auto ext = file_name_extension(name);
  // The parent path must be absolute and end in a known RAW extension. ext is tested before it is
  // read, and its UTF-8 validity before the lookup.
  const bool raw_parent = d.parent_path.starts_with('/') && ext && kld::base::is_valid_utf8(*ext) &&
                          find_name_ignore_ascii_case(RAW_IMAGE_EXTENSIONS, *ext).has_value();
  // The spec mixes two sources: its length is the parent's, but its fingerprint is the view's.
  // Unlike image descriptors, a virtual partition needs a modified time and at least one disk.
  const bool ok =
      s.image && s.volume && paths_equal(s.path, d.parent_path) && raw_parent &&
      s.len == view.parent_length && s.modified.has_value() && s.disks == d.disks &&
      !d.disks.empty() && d.disks.size() <= MAX_DESCRIPTOR_DISKS &&
      s.fingerprint == d.view_fingerprint && !s.sampled_identity && !s.fingerprint_error &&
      !s.usn_backing && image_descriptor_count(s) == 0 && !file_id_is_zero(d.backing.file_id) &&
      d.parent_fingerprint.size == view.parent_length && d.view_fingerprint.size == view.length &&
      last_digest_matches_size(d.parent_fingerprint, view.parent_length) &&
      last_digest_matches_size(d.view_fingerprint, view.length);
  if (!ok) {
    return std::unexpected(DescriptorError(EK::VirtualBackingIdentity, DescriptorKind::Virtual));
  }
  return {};
}

std::expected<std::optional<std::string>, DescriptorError> source_descriptor_json(
    const SourceSpec& spec) {
  // Checked first, and its check wants no image descriptor at all, so a spec with both fails here
  // and does not fall through to the image branches.
  if (spec.virtual_partition) {
    if (auto c = check_virtual_descriptor(*spec.virtual_partition, spec); !c) {
      return std::unexpected(c.error());
    }
    auto k = virtual_descriptor_json(*spec.virtual_partition);
    if (!k) return std::unexpected(k.error());
    return std::optional<std::string>(std::move(*k));
  }
  // The order picks which descriptor is checked, but does not hide a second one: with both ewf and
  // vmdk set, the ewf branch runs, counts 2 and returns SourceIdentityChanged.
  if (spec.ewf) return key_if(ewf_descriptor_of_spec(spec), ewf_descriptor_key);
  if (spec.vmdk) return key_if(vmdk_descriptor_of_spec(spec), vmdk_descriptor_key);
  if (spec.vhdx) return key_if(vhdx_descriptor_of_spec(spec), vhdx_descriptor_key);
  if (spec.vhd) return key_if(vhd_descriptor_of_spec(spec), vhd_descriptor_key);
  if (spec.split) return key_if(split_descriptor_of_spec(spec), split_descriptor_key);
  return std::optional<std::string>{};
}

std::expected<SourceSpec, DescriptorError> bind_source_disks(SourceSpec spec, DiskSet disks) {
  // The comparison must precede the move below, which empties the argument. A spec without disks
  // takes whatever set is given.
  if (spec.disks && *spec.disks != disks) {
    return std::unexpected(DescriptorError::simple(EK::DiskIdentityChanged));
  }
  spec.disks = std::move(disks);
  return spec;
}

}  // namespace kld::engine
