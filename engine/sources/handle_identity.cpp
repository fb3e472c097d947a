/*
 * Answers what an open descriptor stands for: the path the kernel reports, an identity built from
 * its status and, for a directory, the volume and disks under it. Directories are entered from the
 * root one name at a time, each step giving the held directory and canonical path that the next
 * one needs. parent_directory_topology gathers these facts into a ParentVolume, and
 * verify_parent_directory gathers them afresh to compare with a stored one. Platform and path-rule
 * errors are turned into BackingError values on the way up.
 */
#include "engine/sources/handle_identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine/paths/path_join.h"
#include "engine/source_records/canonical_path.h"
#include "platform/final_path.h"
#include "platform/unique_fd.h"

namespace kld::engine {

namespace {

using K = BackingError::Kind;
using kld::platform::FileKind;
using kld::platform::FinalPathError;
using kld::platform::IoError;

BackingResult<std::string> posix_final_path(int fd) {
  auto p = kld::platform::final_path_of_fd(fd);
  if (p) return std::move(*p);
  switch (p.error().kind) {
    case FinalPathError::Kind::TooLong:
      return std::unexpected(BackingError(K::HandlePathTooLong));
    case FinalPathError::Kind::Deleted:
      // This kind is reported with ENOENT, the error that looking up a missing file gives.
      return std::unexpected(BackingError(K::ResolveHandlePath, IoError::from_errno(ENOENT)));
    case FinalPathError::Kind::Io:
      break;
  }
  return std::unexpected(BackingError(K::ResolveHandlePath, p.error().io));
}

}  // namespace

BackingResult<std::string> final_path_of_handle(int fd, PathForm form,
                                                const DiskTopology& topology) {
  auto path = posix_final_path(fd);
  // The topology is asked only for the Volume form, so the Posix form does not depend on a volume
  // GUID being found.
  if (!path || form == PathForm::Posix) return path;
  auto guid = topology.volume_guid_of(fd, *path);
  if (!guid) return std::unexpected(BackingError::topology(guid.error()));
  // For /srv/images/disk.vhd this gives Volume{GUID}/srv/images/disk.vhd; the closing brace is
  // added here.
  return std::string(VOLUME_GUID_PREFIX) + *guid + "}" + *path;
}

BackingResult<std::string> canonical_final_path_of_handle(int fd) {
  auto path = posix_final_path(fd);
  if (!path) return path;
  if (auto c = check_canonical_path(*path); !c)
    return std::unexpected(BackingError::path_rule(c.error()));
  return path;
}

BackingResult<std::string> expect_final_path(int fd, std::string_view expected,
                                             BackingError mismatch) {
  // Asks the platform directly, because posix_final_path turns a deleted object into a
  // ResolveHandlePath error, and the caller's mismatch could not be given for it.
  auto p = kld::platform::final_path_of_fd(fd);
  if (!p) {
    if (p.error().kind == FinalPathError::Kind::Deleted) return std::unexpected(mismatch);
    if (p.error().kind == FinalPathError::Kind::TooLong)
      return std::unexpected(BackingError(K::HandlePathTooLong));
    return std::unexpected(BackingError(K::ResolveHandlePath, p.error().io));
  }
  // Checked before the comparison, so a path that breaks the rule is reported as that even when it
  // also differs from the expected one.
  if (auto c = check_canonical_path(*p); !c)
    return std::unexpected(BackingError::path_rule(c.error()));
  if (*p != expected) return std::unexpected(mismatch);
  return std::move(*p);
}

FileIdentity file_identity_of(const kld::platform::FileStatus& status, int fd) {
  FileIdentity id;
  id.volume_serial = kld::platform::volume_serial_of(status);
  const std::uint64_t ino = status.ino;
  // A file system may give a freed inode number to a new file; the generation tells the two apart.
  const std::uint32_t generation = kld::platform::inode_generation(fd);
  // The lowest byte goes first whatever the host's byte order: inode 0x0102 gives file_id[0] =
  // 0x02 and file_id[1] = 0x01. The generation fills bytes 8 to 11 in the same way.
  for (std::size_t i = 0; i < 8; ++i) id.file_id[i] = static_cast<std::uint8_t>(ino >> (8 * i));
  for (std::size_t i = 0; i < 4; ++i)
    id.file_id[8 + i] = static_cast<std::uint8_t>(generation >> (8 * i));
  return id;
}

BackingResult<FileIdentity> file_id_of_handle(int fd) {
  auto st = kld::platform::status_of_fd(fd);
  if (!st) return std::unexpected(BackingError(K::FileIdQuery, st.error()));
  FileIdentity id = file_identity_of(*st, fd);
  // file_identity_of makes no such check, so a caller that needs a usable id has to come through
  // here.
  if (file_id_is_zero(id.file_id)) return std::unexpected(BackingError(K::FileIdUnavailable));
  return id;
}

BackingResult<FileIdentity> single_link_file_id(int fd) {
  auto st = kld::platform::status_of_fd(fd);
  if (!st) return std::unexpected(BackingError(K::QueryBackingFile, st.error()));
  // A count of 0, for a file already removed from its directory, is refused here too.
  if (st->nlink != 1) return std::unexpected(BackingError(K::HardLinked));
  return file_id_of_handle(fd);
}

BackingResult<OpenedDirectory> open_root_directory() {
  auto root = HeldDirectory::open_root();
  if (!root) return std::unexpected(BackingError(K::OpenDirectory, root.error(), "/"));
  auto path = canonical_final_path_of_handle(root->fd());
  if (!path) return std::unexpected(path.error());
  return OpenedDirectory{std::move(*root), std::move(*path)};
}

BackingResult<OpenedDirectory> open_directory_handle(const OpenedDirectory& parent,
                                                     std::string_view name) {
  // Used only in the error text; the path handed back is the one the kernel reports for the opened
  // child.
  const std::string shown = join_path(parent.final_path, name);
  auto child = parent.handle.open_child(name);
  if (!child) {
    const int e = child.error().code;
    // A link or a file where a directory should be.
    if (e == ELOOP || e == ENOTDIR) return std::unexpected(BackingError(K::NotPlain));
    return std::unexpected(BackingError(K::OpenDirectory, child.error(), shown));
  }
  auto path = canonical_final_path_of_handle(child->fd());
  if (!path) return std::unexpected(path.error());
  return OpenedDirectory{std::move(*child), std::move(*path)};
}

BackingResult<ParentVolume> parent_directory_topology(const HeldDirectory& directory,
                                                      std::string_view expected_path,
                                                      const DiskTopology& topology) {
  const int fd = directory.fd();
  auto st = kld::platform::status_of_fd(fd);
  if (!st) return std::unexpected(BackingError::system(st.error()));
  if (st->kind != FileKind::Directory) return std::unexpected(BackingError(K::NotPlain));
  // The path has to be confirmed first, since the topology queries and directory_guid below are
  // built on it.
  auto path = expect_final_path(fd, expected_path, BackingError(K::ParentPathChanged));
  if (!path) return std::unexpected(path.error());
  auto guid = topology.volume_guid_of(fd, *path);
  if (!guid) return std::unexpected(BackingError::topology(guid.error()));
  ParentVolume parent;
  parent.directory_guid = std::string(VOLUME_GUID_PREFIX) + *guid + "}" + *path;
  // Derived from directory_guid, so both members rest on the one GUID asked for above.
  auto volume = volume_guid_path(parent.directory_guid);
  if (!volume) return std::unexpected(BackingError::path_rule(volume.error()));
  parent.volume_guid = std::move(*volume);
  auto identity = file_id_of_handle(fd);
  if (!identity) return std::unexpected(identity.error());
  parent.identity = *identity;
  auto disks = topology.disks_of(fd, *path);
  if (!disks) return std::unexpected(BackingError::topology(disks.error()));
  // A folder in memory lies on no disk: its set is empty, and stays so as
  // long as the folder is the same.
  if (disks->disks().size() > MAX_DESCRIPTOR_DISKS)
    return std::unexpected(BackingError(K::TopologyUnavailable));
  parent.disks = disks->disks();
  return parent;
}

// Paths are compared by paths_equal, identity and disks by their own operators. Any difference
// gives the same ParentChanged, without saying which member differs.
BackingResult<void> same_parent_volume(const ParentVolume& stored, const ParentVolume& fresh) {
  if (!paths_equal(stored.directory_guid, fresh.directory_guid) ||
      !paths_equal(stored.volume_guid, fresh.volume_guid) || stored.identity != fresh.identity ||
      stored.disks != fresh.disks)
    return std::unexpected(BackingError(K::ParentChanged));
  return {};
}

BackingResult<void> verify_parent_directory(const ParentVolume& stored,
                                            const HeldDirectory& directory,
                                            std::string_view expected_path,
                                            const DiskTopology& topology) {
  // A failed query returns its own error, and a moved or deleted directory gives
  // ParentPathChanged; ParentChanged is left for a directory still in place whose facts differ
  // from the stored ones.
  auto fresh = parent_directory_topology(directory, expected_path, topology);
  if (!fresh) return std::unexpected(fresh.error());
  return same_parent_volume(stored, *fresh);
}

BackingResult<void> check_backing_volume_path(const ParentVolume& parent,
                                              std::string_view file_volume_path,
                                              std::string_view name, const FileIdentity& file) {
  // The file's path must be in the Volume form: Volume{GUID}/srv/images joined with disk.vhd has
  // to equal it byte for byte, so a file moved into a subfolder fails. The serial ties the file's
  // own status to the directory's volume as well.
  if (join_path(parent.directory_guid, name) != file_volume_path ||
      file.volume_serial != parent.identity.volume_serial)
    return std::unexpected(BackingError(K::VolumeOrPathChanged));
  return {};
}

BackingResult<std::optional<ExistingFile>> existing_file_identity(const std::string& path) {
  // c_str() would end at an embedded NUL, and the open below would reach a shorter path than the
  // one asked for.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(BackingError::system(IoError::from_errno(EINVAL)));
  auto looked = kld::platform::status_of_path(path, false);
  if (!looked) {
    const int e = looked.error().code;
    // ENOTDIR means that a component above the name is no directory, so nothing can exist there.
    // The empty optional is a success, apart from the errors.
    if (e == ENOENT || e == ENOTDIR) return std::optional<ExistingFile>();
    return std::unexpected(BackingError::system(looked.error()));
  }
  if (looked->kind != FileKind::Regular) return std::unexpected(BackingError(K::NotPlain));
  kld::platform::UniqueFd handle;
  // Only an open interrupted by a signal is tried again; any other failure leaves the loop and is
  // reported.
  do {
    handle.reset(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  } while (!handle && errno == EINTR);
  if (!handle) return std::unexpected(BackingError(K::OutputIdentity, IoError::from_errno(errno)));
  // The object at the path may have been replaced since the first look, and O_PATH with O_NOFOLLOW
  // opens a symbolic link itself instead of failing. The kind is therefore checked again on the
  // descriptor, from which identity and path are then taken.
  auto opened = kld::platform::status_of_fd(handle.get());
  if (!opened) return std::unexpected(BackingError::system(opened.error()));
  if (opened->kind != FileKind::Regular) return std::unexpected(BackingError(K::NotPlain));
  auto identity = single_link_file_id(handle.get());
  if (!identity) return std::unexpected(identity.error());
  auto final_path = canonical_final_path_of_handle(handle.get());
  if (!final_path) return std::unexpected(final_path.error());
  return std::optional<ExistingFile>(ExistingFile{*identity, std::move(*final_path)});
}

}  // namespace kld::engine
