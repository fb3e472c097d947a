// What an open descriptor proves about the object behind it: its final path
// (where the kernel says it is now), its file identity (volume serial and
// 128-bit file id: inode, generation, four zero bytes), that it has a single
// link, and for a directory the volume and physical disks it sits on.
//
// Directories are opened only as a chain from "/", each level by name under
// the level above it; nothing is reopened by its path text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/source_records/source_identity.h"
#include "engine/sources/backing_error.h"
#include "platform/disk_topology.h"
#include "platform/file_status.h"
#include "platform/held_directory.h"

namespace kld::engine {

using kld::platform::DiskTopology;
using kld::platform::HeldDirectory;

enum class PathForm : std::uint8_t {
  Posix,   // "/srv/images/disk.vhd"
  Volume,  // "Volume{GUID}/srv/images/disk.vhd"
};

// The descriptor's final path in the given form.
BackingResult<std::string> final_path_of_handle(
    int fd, PathForm form, const DiskTopology& topology = kld::platform::system_disk_topology());
// The final path, which must pass check_canonical_path.
BackingResult<std::string> canonical_final_path_of_handle(int fd);
// The canonical final path, which must be `expected` byte for byte; any other
// place (or none: the object was deleted) is `mismatch`.
BackingResult<std::string> expect_final_path(int fd, std::string_view expected,
                                             BackingError mismatch);

// The identity record of a status; the generation is asked of `fd`.
FileIdentity file_identity_of(const kld::platform::FileStatus& status, int fd);
BackingResult<FileIdentity> file_id_of_handle(int fd);
// Refused when the file has more than one hard link.
BackingResult<FileIdentity> single_link_file_id(int fd);

// An open directory and its final path (canonical).
struct OpenedDirectory {
  HeldDirectory handle;
  std::string final_path;
};
// "/" itself.
BackingResult<OpenedDirectory> open_root_directory();
// One name under an opened directory: no link, no non-directory. Messages
// name the directory by `parent.final_path` joined with `name`.
BackingResult<OpenedDirectory> open_directory_handle(const OpenedDirectory& parent,
                                                     std::string_view name);

// The volume, identity and disks of a held directory whose final path must
// be `expected_path`. A folder in memory lies on no disk: no disks.
BackingResult<ParentVolume> parent_directory_topology(
    const HeldDirectory& directory, std::string_view expected_path,
    const DiskTopology& topology = kld::platform::system_disk_topology());
BackingResult<void> same_parent_volume(const ParentVolume& stored, const ParentVolume& fresh);
BackingResult<void> verify_parent_directory(
    const ParentVolume& stored, const HeldDirectory& directory, std::string_view expected_path,
    const DiskTopology& topology = kld::platform::system_disk_topology());
// A file opened by name under a held directory lies in that very directory on
// that very volume.
BackingResult<void> check_backing_volume_path(const ParentVolume& parent,
                                              std::string_view file_volume_path,
                                              std::string_view name, const FileIdentity& file);

struct ExistingFile {
  FileIdentity identity;
  std::string final_path;
};
// None when nothing is at the path; else the regular single-link file there.
// Looks without following a final link and opens nothing but an O_PATH
// descriptor (the generation through a read-only reopen of that inode).
BackingResult<std::optional<ExistingFile>> existing_file_identity(const std::string& path);

}  // namespace kld::engine
