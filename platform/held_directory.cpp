/*
 * Walks down a directory tree by descriptor and opens regular files in it. A walk starts at
 * open_root, takes one name per open_child, and ends in open_regular_file_at; open_regular_file
 * takes a whole path instead. Both file opens share open_looked_at, which compares the object seen
 * before the open with the one behind the new descriptor. Names and paths are checked first, and a
 * bad one comes back as EINVAL without reaching the kernel.
 */
#include "platform/held_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file_status.h"

namespace kld::platform {

namespace {

// One name, never a path: a separator, a NUL or a dot name would leave the
// held directory.
bool is_single_name(std::string_view name) {
  // The length 2 is needed: built from the literal alone, the set would end at the NUL and hold
  // only the slash.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// A signal can interrupt openat before it opens anything, so EINTR means try again. On failure
// errno still belongs to the last try, and callers read it at once.
int open_retrying(int dirfd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// O_NOCTTY keeps a terminal swapped in under the name from becoming the controlling terminal;
// O_CLOEXEC keeps the descriptor out of programs started later.
constexpr int FILE_FLAGS = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Inode numbers are unique only within one filesystem, so the device numbers must match too.
bool same_object(const FileStatus& a, const FileStatus& b) {
  return a.dev_major == b.dev_major && a.dev_minor == b.dev_minor && a.ino == b.ino;
}

// Looks, opens, and proves the opened object is the regular file looked at.
std::expected<ReadOnlyFile, FileOpenError> open_looked_at(int dirfd, const std::string& name,
                                                          bool follow) {
  using K = FileOpenError::Kind;
  auto looked = status_at(dirfd, name, follow);
  if (!looked) return std::unexpected(FileOpenError{K::Io, looked.error()});
  if (looked->kind != FileKind::Regular) return std::unexpected(FileOpenError{K::NotRegular, {}});
  const int fd = open_retrying(dirfd, name.c_str(), FILE_FLAGS | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    // Without follow, a link put in place after the look fails here with ELOOP and is reported
    // like one seen by the look.
    if (errno == ELOOP) return std::unexpected(FileOpenError{K::NotRegular, {}});
    return std::unexpected(FileOpenError{K::Io, IoError::from_errno(errno)});
  }
  // The descriptor is handed over before the checks below, so none of their returns closes it by
  // hand.
  ReadOnlyFile file = ReadOnlyFile::adopt(fd);
  auto opened = status_of_fd(fd);
  if (!opened) return std::unexpected(FileOpenError{K::Io, opened.error()});
  if (opened->kind != FileKind::Regular) return std::unexpected(FileOpenError{K::NotRegular, {}});
  // Both can be regular files and still differ: inode 70 looked at and inode 71 opened on the same
  // device gives Replaced.
  if (!same_object(*looked, *opened)) return std::unexpected(FileOpenError{K::Replaced, {}});
  return file;
}

}  // namespace

std::expected<HeldDirectory, IoError> HeldDirectory::open_root() {
  // O_PATH yields a descriptor that serves as a starting point for openat without needing read
  // permission on the directory.
  const int fd = open_retrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return HeldDirectory(fd);
}

std::expected<HeldDirectory, IoError> HeldDirectory::open_child(std::string_view name) const {
  if (!is_single_name(name)) return std::unexpected(IoError::from_errno(EINVAL));
  // A string_view need not end in a NUL, which openat requires.
  const std::string text(name);
  const int opened =
      open_retrying(fd(), text.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) return std::unexpected(IoError::from_errno(errno));
  HeldDirectory child(opened);
  // O_PATH with O_NOFOLLOW may hand back a link itself on some kernels.
  auto st = status_of_fd(opened);
  if (!st) return std::unexpected(st.error());
  if (st->kind != FileKind::Directory) return std::unexpected(IoError::from_errno(ENOTDIR));
  return child;
}

std::expected<ReadOnlyFile, FileOpenError> open_regular_file_at(const HeldDirectory& dir,
                                                                std::string_view name) {
  if (!is_single_name(name))
    return std::unexpected(FileOpenError{FileOpenError::Kind::Io, IoError::from_errno(EINVAL)});
  return open_looked_at(dir.fd(), std::string(name), false);
}

std::expected<ReadOnlyFile, FileOpenError> open_regular_file(const std::string& path, bool follow) {
  // c_str() would end at the first NUL, so "a\0b" would open "a".
  if (path.find('\0') != std::string::npos)
    return std::unexpected(FileOpenError{FileOpenError::Kind::Io, IoError::from_errno(EINVAL)});
  return open_looked_at(AT_FDCWD, path, follow);
}

}  // namespace kld::platform
