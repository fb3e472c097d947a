/*
 * Finds the physical disks a folder lies on, or would lie on once created, and compares them with
 * a source's disks. Both public functions use one helper, which climbs to the nearest existing
 * ancestor, opens it and asks the topology about that handle. They differ in the error for a path
 * without such an ancestor and in what they do with the disks. An empty set is a success; a failed
 * topology query is an error.
 */
#include "engine/output_paths/output_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "engine/sources/handle_identity.h"
#include "platform/file_status.h"
#include "platform/unique_fd.h"

namespace kld::engine {

namespace {

using K = BackingError::Kind;
using kld::platform::IoError;
using kld::platform::PhysicalDisks;

// The path one level up, by its text; none above "/" or a single name.
std::optional<std::string> parent_text(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // "/a/b//" is trimmed to "/a/b" and gives "/a", then "/", then nothing; the relative "a/b" gives
  // "a", then nothing.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || path == "/") return std::nullopt;
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The disks of the nearest ancestor that exists, or `none` when there is
// none at all.
BackingResult<PhysicalDisks> nearest_existing_disks(std::string_view folder, BackingError none,
                                                    const DiskTopology& topology) {
  // A C call would stop at the NUL and judge another folder: "/tmp\0x" would be read as "/tmp".
  if (folder.find('\0') != std::string_view::npos) return std::unexpected(none);
  std::optional<std::string> path{std::string(folder)};
  while (path && !kld::platform::status_of_path(*path, true)) path = parent_text(*path);
  if (!path) return std::unexpected(none);
  // One O_PATH handle, which needs no read permission on the folder, serves both the final path
  // and the topology query, so both describe the same object.
  kld::platform::UniqueFd fd;
  do {
    fd.reset(::open(path->c_str(), O_PATH | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (!fd) return std::unexpected(BackingError::system(IoError::from_errno(errno)));
  auto shown = final_path_of_handle(fd.get(), PathForm::Posix);
  if (!shown) return std::unexpected(shown.error());
  auto disks = topology.disks_of(fd.get(), *shown);
  if (!disks) return std::unexpected(BackingError::topology(disks.error()));
  return std::move(*disks);
}

}  // namespace

BackingResult<DiskSet> output_folder_disk_set(std::string_view folder,
                                              const DiskTopology& topology) {
  auto disks = nearest_existing_disks(folder, BackingError(K::OutputFolderUnavailable), topology);
  if (!disks) return std::unexpected(disks.error());
  // Empty for a folder in memory: it lies on no disk.
  return disks->disks();
}

BackingResult<void> check_cache_location(const DiskSet& source_disks, std::string_view cache_folder,
                                         const DiskTopology& topology) {
  auto disks =
      nearest_existing_disks(cache_folder, BackingError(K::CachePathUnavailable), topology);
  if (!disks) return std::unexpected(disks.error());
  // One shared disk is enough: a folder on 77 and 78 overlaps a source on 77. A folder in memory
  // has no disks, so the loop does not run.
  for (const std::uint32_t d : disks->disks()) {
    if (std::find(source_disks.begin(), source_disks.end(), d) != source_disks.end())
      return std::unexpected(BackingError(K::CacheOverlap));
  }
  return {};
}

}  // namespace kld::engine
