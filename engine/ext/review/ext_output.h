// Where EXT review sessions and recoveries write, and how: a chosen folder on
// another physical disk, its directory chain held open from "/"; the RAW
// image's own folder and file pinned beside it; a file written new as
// "{name}.partial" that only this operation owns, flushed, read back and
// renamed to its name without ever replacing one. Every stage proves again
// that the folder and the source are the ones checked at the start, and a
// guard (cancel, source, reservation) runs before each stage and each chunk.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ext/review/ext_requests.h"
#include "engine/paths/path_join.h"
#include "engine/source_records/source_spec.h"
#include "engine/sources/handle_identity.h"
#include "engine/sources/raw_image_lock.h"
#include "platform/disk_topology.h"

namespace kld::engine::ext {

using kld::engine::DiskSet;
using kld::engine::ParentVolume;
using kld::engine::SourceSpec;
using kld::platform::DiskTopology;

// A stage's check: nothing, or the refusal that ends the operation.
using ExtGuard = std::function<std::expected<void, std::string>()>;

inline constexpr std::size_t EXT_OUTPUT_CHUNK_BYTES = 65'536;

inline constexpr std::string_view EXT_OUTPUT_DISK_CHANGED = "EXT output disk identity changed";
inline constexpr std::string_view EXT_MISSING_DIRECTORY = "Missing directory";
inline constexpr std::string_view EXT_OUTPUT_EXISTS =
    "EXT output already exists or is inaccessible; choose another folder";
inline constexpr std::string_view EXT_CAPACITY =
    "EXT destination capacity unavailable or insufficient";
inline constexpr std::string_view EXT_EMPTY_OUTPUT = "EXT empty output refused";
inline constexpr std::string_view EXT_READBACK_MISMATCH = "EXT output readback digest mismatch";
inline constexpr std::string_view EXT_SESSION_SIZE = "EXT session file size outside limit";
inline constexpr std::string_view EXT_SESSION_SHORT = "EXT session read changed or short";

// An opened and checked place: the directories from "/" to the parent
// folder, the parent's final path and topology (with its physical disks),
// the file name, and for the RAW image's own place its reopened file.
struct ExtOutputLocation {
  std::vector<kld::platform::HeldDirectory> directories;
  std::string parent_path;
  std::string file_name;
  ParentVolume parent;
  std::optional<kld::engine::LockedRawFile> backing;

  const DiskSet& disks() const { return parent.disks; }
  std::string path() const { return join_path(parent_path, file_name); }
};

struct ExtPublished {
  std::string final_path;
  std::string sha256;  // of the file as read back, 64 lowercase hex digits
};

// The chain of `path`'s folders (the guard first and before every level); a
// `raw_source` path has no name rule, an output name at most 180 units.
std::expected<ExtOutputLocation, std::string> open_output_location(
    std::string_view path, const ExtGuard& guard, bool raw_source = false,
    const DiskTopology& topology = kld::platform::system_disk_topology());

// The disk set is non-empty and the recorded one; the parent is still the
// directory it was.
std::expected<void, std::string> verify_output_location(
    const ExtOutputLocation& location, const DiskSet& disks,
    const DiskTopology& topology = kld::platform::system_disk_topology());

// The output's place, refused on the source's disks before anything is
// opened. `cancel` guards the walk.
std::expected<ExtOutputLocation, std::string> prepare_ext_output(
    const SourceSpec& source, std::string_view path, const DiskSet& destination,
    const ExtGuard& cancel, const DiskTopology& topology = kld::platform::system_disk_topology());

// The RAW image's place and its file, reopened against its raw identity.
// `source_check` is the source guard, `cancel` guards the walk.
std::expected<ExtOutputLocation, std::string> reopen_ext_backing(
    const SourceSpec& source, const ExtGuard& source_check, const ExtGuard& cancel,
    const DiskTopology& topology = kld::platform::system_disk_topology());

// The publication guard: the source check, its recorded disks, the backing
// place and its file unchanged.
std::expected<void, std::string> check_source_reservation(
    const ExtOutputLocation& backing, const SourceSpec& source, const ExtGuard& source_check,
    const DiskTopology& topology = kld::platform::system_disk_topology());

// The descriptor is the plain single-link file of the location's name in its
// parent folder.
std::expected<void, std::string> check_backing_handle(
    const ExtOutputLocation& location, int fd,
    const DiskTopology& topology = kld::platform::system_disk_topology());

// Nothing is at `name` in the location's folder (not even a dangling link);
// anything else, or a failed look, refuses.
std::expected<void, std::string> check_output_absent(const ExtOutputLocation& location,
                                                     std::string_view name);

// Room for `bytes` on the folder's volume, and neither the name nor its
// ".partial" taken.
std::expected<void, std::string> check_output_space(
    const ExtOutputLocation& location, const DiskSet& disks, std::uint64_t bytes,
    const DiskTopology& topology = kld::platform::system_disk_topology());

// Writes `bytes` under the location's name through its ".partial"; a failure
// once the partial exists names it and leaves it in place.
std::expected<ExtPublished, std::string> publish_ext_output(
    const ExtOutputLocation& location, std::span<const std::uint8_t> bytes, const DiskSet& disks,
    const ExtGuard& guard, const DiskTopology& topology = kld::platform::system_disk_topology());

// The bytes of the location's file, 1..`limit` of them; a FIFO or device
// put there is refused without blocking.
std::expected<std::vector<std::uint8_t>, std::string> read_ext_session_file(
    const ExtOutputLocation& location, const DiskSet& disks, std::uint64_t limit,
    const ExtGuard& guard, const DiskTopology& topology = kld::platform::system_disk_topology());

// Moves the file open as `fd`, still named `from` in the folder `dir`, to
// `to` there; an existing `to` is never replaced.
std::expected<void, std::string> rename_without_replace(int dir, int fd, std::string_view from,
                                                        std::string_view to);

}  // namespace kld::engine::ext
