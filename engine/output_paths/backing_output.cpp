/*
 * Tells whether writing to a path would destroy a file that an image descriptor relies on. An
 * overload validates its descriptor, looks up what is at the output, and compares it twice: by
 * volume and inode with the recorded stamp, and by final path with the recorded path. The
 * single-file formats share one template, while a split set goes through its segments. Errors from
 * validation and from the lookup are passed on as refusals.
 */
#include "engine/output_paths/backing_output.h"

#include "engine/paths/path_join.h"
#include "engine/source_records/descriptor_validation.h"
#include "engine/sources/handle_identity.h"

namespace kld::engine {

namespace {

using K = BackingError::Kind;

// The same file: one volume, one inode. The generation is left out, since an
// output the program may write but not read has none to show; an inode
// number reused by another file then refuses too, which only errs on the safe
// side.
bool same_file(const FileIdentity& a, const FileIdentity& b) {
  // The first 8 bytes of the id are the inode; stopping there is what leaves the generation out.
  return a.volume_serial == b.volume_serial &&
         std::equal(a.file_id.begin(), a.file_id.begin() + 8, b.file_id.begin());
}

std::string segment_path(const std::string& first, const std::string& basename) {
  // A segment's stamp gives a basename only, so the folder comes from the first segment:
  // "/set/disk.001" and "disk.002" give "/set/disk.002". A slash at index 0 is the root, where
  // substr(0, 0) would give an empty folder.
  const std::size_t slash = first.rfind('/');
  return join_path(slash == 0 ? std::string_view("/") : std::string_view(first).substr(0, slash),
                   basename);
}

template <class D>
BackingResult<void> refuse_image(const D& d, std::expected<void, DescriptorError> valid,
                                 DescriptorKind kind, const std::string& output) {
  // The caller has already run the validator, so a bad descriptor is reported even when nothing is
  // at the output.
  if (!valid) return std::unexpected(BackingError::descriptor(valid.error()));
  auto existing = existing_file_identity(output);
  if (!existing) return std::unexpected(existing.error());
  if (!*existing) return {};
  // Identity catches the image under another name; the path catches a different file that has
  // since taken the image's name.
  if (same_file((*existing)->identity, d.backing.stamp.file) || (*existing)->final_path == d.path)
    return std::unexpected(BackingError::refuse_backing_file(kind));
  return {};
}

}  // namespace

BackingResult<void> refuse_backing_output(const SplitDescriptor& d, const std::string& output) {
  if (auto v = validate_split_descriptor(d); !v)
    return std::unexpected(BackingError::descriptor(v.error()));
  auto existing = existing_file_identity(output);
  if (!existing) return std::unexpected(existing.error());
  if (!*existing) return {};
  for (const auto& segment : d.backing) {
    if (same_file((*existing)->identity, segment.stamp.file))
      return std::unexpected(BackingError(K::RefuseSegment));
  }
  // A segment replaced since the descriptor was built no longer matches by identity, so its place
  // in the set's folder is compared as well.
  for (const auto& segment : d.backing) {
    if ((*existing)->final_path == segment_path(d.first, segment.stamp.basename))
      return std::unexpected(BackingError(K::RefuseSegment));
  }
  return {};
}

BackingResult<void> refuse_backing_output(const EwfDescriptor& d, const std::string& output) {
  return refuse_image(d, validate_ewf_descriptor(d), DescriptorKind::Ewf, output);
}
BackingResult<void> refuse_backing_output(const VhdDescriptor& d, const std::string& output) {
  return refuse_image(d, validate_vhd_descriptor(d), DescriptorKind::Vhd, output);
}
BackingResult<void> refuse_backing_output(const VhdxDescriptor& d, const std::string& output) {
  return refuse_image(d, validate_vhdx_descriptor(d), DescriptorKind::Vhdx, output);
}
BackingResult<void> refuse_backing_output(const VmdkDescriptor& d, const std::string& output) {
  return refuse_image(d, validate_vmdk_descriptor(d), DescriptorKind::Vmdk, output);
}

}  // namespace kld::engine
