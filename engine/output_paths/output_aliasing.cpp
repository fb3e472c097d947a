/*
 * Works out from a source spec which files an output must not name, and refuses when it names one.
 * A virtual partition is settled first and returns at once. Then the image formats are tried in
 * turn, and the first one whose descriptor the spec carries decides the result through
 * `refuse_backing_output`. A mapped acquisition and a plain image come last and are compared by
 * `names_file`; a spec that is none of these passes.
 */
#include "engine/output_paths/output_aliasing.h"

#include <fcntl.h>

#include "engine/output_paths/backing_output.h"
#include "engine/paths/path_join.h"
#include "engine/source_records/source_checks.h"
#include "engine/sources/image_source_checks.h"
#include "engine/sources/same_path.h"
#include "engine/sources/source_open.h"
#include "engine/sources/virtual_partition_source.h"
#include "platform/file_status.h"
#include "platform/final_path.h"
#include "platform/unique_fd.h"

namespace kld::engine {

namespace {

using kld::platform::FileStatus;

// An inode number repeats across file systems, so the device numbers must match too.
bool same_object(const FileStatus& a, const FileStatus& b) {
  return a.dev_major == b.dev_major && a.dev_minor == b.dev_minor && a.ino == b.ino;
}

// The output names the file at `source`: by path, by the final path of its
// folder joined with its name, or (when it exists) as the very same file.
bool names_file(const std::string& output, const std::string& source) {
  if (same_path(output, source)) return true;
  const std::size_t slash = output.rfind('/');
  const std::string name = slash == std::string::npos ? output : output.substr(slash + 1);
  const kld::platform::UniqueFd dir(
      ::open(parent_folder(output).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // This step also serves an output that does not exist yet, since its folder can still be
  // resolved: with "/via" linked to "/images", "/via/disk.img" is compared as "/images/disk.img".
  // If the folder cannot be opened or resolved, the comparison by file remains.
  if (dir) {
    if (auto folder = kld::platform::final_path_of_fd(dir.get());
        folder && same_path(*folder + "/" + name, source))
      return true;
  }
  auto out = kld::platform::status_of_path(output, /*follow=*/true);
  if (!out) return false;
  auto src = kld::platform::status_of_path(source, /*follow=*/true);
  return src && same_object(*out, *src);
}

}  // namespace

std::expected<void, std::string> check_output_aliasing(const SourceSpec& s,
                                                       const std::string& output) {
  if (s.virtual_partition) {
    auto v = virtual_session_descriptor(s);
    if (!v) return std::unexpected(v.error());
    // Comes before the comparison, so a parent that fails verification is refused whatever the
    // output is.
    if (auto b = verify_virtual_partition_backing(**v, s); !b) return std::unexpected(b.error());
    // By path, through its folder's final path, or as the same file (a hard
    // link to the parent is the parent).
    if (names_file(output, s.path)) return std::unexpected(std::string(REFUSE_VIRTUAL_BACKING));
    return {};
  }
  // Has three answers: nullopt when the spec has no descriptor of this format, so the next one is
  // tried, or a success or an error that ends the whole check. A failing accessor counts as an
  // error, not as an absent descriptor.
  auto refuse = [&](auto accessor) -> std::optional<std::expected<void, std::string>> {
    auto d = accessor(s);
    if (!d) return std::unexpected(d.error().message());
    if (!*d) return std::nullopt;
    if (auto r = refuse_backing_output(**d, output); !r)
      return std::unexpected(r.error().message());
    return std::expected<void, std::string>{};
  };
  if (auto r = refuse(ewf_descriptor_of_spec)) return *r;
  if (auto r = refuse(vmdk_descriptor_of_spec)) return *r;
  if (auto r = refuse(vhdx_descriptor_of_spec)) return *r;
  if (auto r = refuse(vhd_descriptor_of_spec)) return *r;
  if (auto r = refuse(split_descriptor_of_spec)) return *r;
  // Either field is enough. This stands before the plain image rule, which does not cover the map
  // beside the image.
  if (s.mapped_acquisition || s.mapped_acquisition_digest) {
    if (names_file(output, s.path) || names_file(output, s.path + ".kldmap"))
      return std::unexpected(std::string(REFUSE_ACQUISITION_OUTPUT));
    return {};
  }
  if (s.image && names_file(output, s.path)) return std::unexpected(std::string(REFUSE_RAW_SOURCE));
  return {};
}

}  // namespace kld::engine
