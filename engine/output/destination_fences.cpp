/*
 * Decides whether output may go to a folder, by comparing the physical disks under the source with
 * those under the destination, and creates the subfolders a row needs. check_destination_disk
 * answers shared, not shared or an error. require_destination_allowed turns that into permission,
 * taking the same-disk acknowledgement into account. prepare_output_directory applies that rule to
 * the parent before each new folder and to the folder once it is resolved, so a path that leads
 * onto another disk partway down is still checked.
 */
#include "engine/output/destination_fences.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/digest.h"
#include "engine/output/output_names.h"
#include "engine/paths/path_join.h"
#include "engine/sources/physical_disks.h"
#include "platform/file_status.h"
#include "platform/unique_fd.h"

namespace kld::engine {

namespace {

using kld::platform::IoError;
using kld::platform::PhysicalDisks;
using kld::platform::TopologyError;

constexpr std::string_view OVERLAP = DESTINATION_OVERLAPS_SOURCE;

// The disks under the object at `path` (links followed).
std::expected<PhysicalDisks, TopologyError> disks_at(const kld::platform::DiskTopology& topology,
                                                     const std::string& path) {
  // O_PATH gives a descriptor that identifies the object without needing read permission on it;
  // UniqueFd closes it on return.
  kld::platform::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return std::unexpected(TopologyError::unreadable(path, IoError::from_errno(errno)));
  return topology.disks_of(fd.get(), path);
}

// What the destination's disks are: a set, or why they are not known.
struct DestinationDisks {
  std::optional<DiskSet> disks;
  std::string error;
  bool acknowledgeable = false;  // unresolvable rather than refused outright
};

// An unreadable path or one without a block device leaves the disks unknown, which an
// acknowledgement may cover. Other topology errors are refusals that it does not lift.
DestinationDisks destination_disks(const OutputSource& source, const std::string& destination) {
  auto d = disks_at(*source.topology, destination);
  if (!d) {
    const bool unknown = d.error().kind() == TopologyError::Kind::NoBlockDevice ||
                         d.error().kind() == TopologyError::Kind::Unreadable;
    return {std::nullopt, d.error().message(), unknown};
  }
  // A folder in memory lies on no disk: the empty set, which shares none.
  return {d->disks(), {}, false};
}

// Whether the only descriptor among the image kinds is a Split RAW one.
bool split_only(const SourceSpec& s) {
  return s.split && !s.virtual_partition && !s.vhd && !s.vhdx && !s.vmdk && !s.ewf;
}

// For a virtual partition or a mapped acquisition the same-disk acknowledgement has no effect,
// whatever the caller passes.
bool acknowledgement_allowed(const SourceSpec& s) {
  return !s.virtual_partition && !s.mapped_acquisition;
}

// One common number is enough: {2, 5} and {5} share a disk, while an empty set shares none with
// anything.
bool share_a_disk(const DiskSet& a, const DiskSet& b) {
  return std::any_of(a.begin(), a.end(),
                     [&](std::uint32_t n) { return std::find(b.begin(), b.end(), n) != b.end(); });
}

// `inner` is `outer` or below it, by whole names.
bool inside(const std::string& outer, const std::string& inner) {
  if (outer == "/") return inner.starts_with('/');
  // The separator check keeps "/output" from counting as inside "/out". The index is valid because
  // an unequal string starting with outer is longer than it. outer must not end in "/" (except the
  // root itself), or its own subfolders would not match.
  return inner == outer || (inner.starts_with(outer) && inner[outer.size()] == '/');
}

}  // namespace

std::expected<DiskSet, std::string> physical_disk_identity(const OutputSource& source) {
  const SourceSpec& spec = *source.spec;
  // backing_disks is optional, and it may also give no answer; in both cases the topology lookup
  // below decides.
  if (source.backing_disks) {
    if (auto backing = source.backing_disks(spec)) return *backing;
  }
  // The source layer's answer: the disks of an image's verified backing
  // files, or where a single image file, a volume or a drive lies.
  return physical_disk_identity(spec, *source.topology);
}

// True means the destination shares a disk with the source, false that it does not. An error means
// that this could not be established, and callers must not take it for false.
std::expected<bool, std::string> check_destination_disk(const OutputSource& source,
                                                        const std::string& destination) {
  auto st = kld::platform::status_of_path(destination, /*follow=*/true);
  if (!st || st->kind != kld::platform::FileKind::Directory)
    return std::unexpected(std::string("Select an existing destination folder"));
  const SourceSpec& spec = *source.spec;
  // A source that is only Split RAW skips the session check; for the others a missing verifier is
  // an error and not a pass.
  if (!split_only(spec)) {
    if (!source.verify_session_source)
      return std::unexpected(std::string("Source verification unavailable"));
    if (auto v = source.verify_session_source(spec); !v) return std::unexpected(v.error());
  }
  auto current = physical_disk_identity(source);
  if (!current) return std::unexpected(current.error());
  if (!spec.disks)
    return std::unexpected(
        std::string("Source disk topology was not verified at scan time. Rescan first."));
  // The whole sets must match. A source recorded on {2} and now found on {3} is refused even if
  // the destination lies on neither.
  if (*current != *spec.disks)
    return std::unexpected(std::string("Source disk identity changed. Rescan first."));
  auto target = destination_disks(source, destination);
  if (!target.disks) return std::unexpected(target.error);
  return share_a_disk(*current, *target.disks);
}

std::expected<void, std::string> require_destination_allowed(const OutputSource& source,
                                                             const std::string& destination,
                                                             bool allow_same_disk) {
  const bool ack = allow_same_disk && acknowledgement_allowed(*source.spec);
  auto shared = check_destination_disk(source, destination);
  if (!shared) {
    // Disks that cannot be told are never read as "another disk"; only the
    // acknowledgement lets output go there.
    if (ack && destination_disks(source, destination).acknowledgeable) {
      auto st = kld::platform::status_of_path(destination, true);
      if (st && st->kind == kld::platform::FileKind::Directory) return {};
    }
    return std::unexpected(shared.error());
  }
  if (*shared && !ack) return std::unexpected(std::string(OVERLAP));
  return {};
}

// Replacing characters can make different names equal: "a:b" and "a?b" can both become "a_b". A
// changed name therefore gets 12 hex digits of the original name's SHA-256, which keeps the
// folders apart and gives the same folder on every run. Unchanged names get no addition.
std::string safe_folder_name(std::string_view name) {
  std::string safe = safe_output_name(name);
  if (safe == name) return safe;
  return fmt::format("{}_{}", safe, kld::base::sha256_hex(name).substr(0, 12));
}

std::expected<std::string, std::string> prepare_output_directory(
    const kld::store::CandidateEntry& row, const std::string& destination, bool preserve,
    bool allow_same_disk, const OutputSource& source) {
  // With preserve these are the row's folders from the top down; otherwise a directory row gives
  // its own name. For a plain file the list stays empty and the destination is returned unchecked,
  // so the caller must have checked the fences itself.
  std::vector<std::string> names;
  if (preserve)
    names = row.row.folders;
  else if (row.directory)
    names.push_back(row.row.name);
  std::string folder = destination;
  for (const std::string& name : names) {
    if (auto a = require_destination_allowed(source, folder, allow_same_disk); !a)
      return std::unexpected(a.error());
    const std::string next = join_path(folder, safe_folder_name(name));
    // A folder that already exists is reused. EEXIST is also what a file or a link of that name
    // gives, which the status check below tells apart.
    if (::mkdir(next.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(IoError::from_errno(errno).with_code());
    // Links are not followed here; otherwise a link to a folder would pass as a directory.
    auto st = kld::platform::status_of_path(next, /*follow=*/false);
    if (!st) return std::unexpected(st.error().with_code());
    if (st->kind == kld::platform::FileKind::Symlink)
      return std::unexpected(std::string("Destination contains a symbolic link"));
    if (st->kind != kld::platform::FileKind::Directory)
      return std::unexpected(std::string("Destination component is not a directory"));
    auto resolved = resolved_path(next);
    if (!resolved) return std::unexpected(resolved.error());
    if (!inside(destination, *resolved))
      return std::unexpected(std::string("Output escaped destination"));
    // An existing subfolder can be a mount point on another disk, so the parent's result does not
    // hold for it.
    if (auto a = require_destination_allowed(source, *resolved, allow_same_disk); !a)
      return std::unexpected(a.error());
    folder = *resolved;
  }
  return folder;
}

}  // namespace kld::engine
