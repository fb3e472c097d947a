#include "platform/disk_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace kld::platform {

struct DiskLockAccess {
  static DiskLock make(int fd) { return DiskLock(fd); }
  static FolderLock make_folder(int folder_fd, int fd) { return FolderLock(folder_fd, fd); }
};

namespace {

// Closes a descriptor at the end of a scope unless it was handed on.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

std::unexpected<DiskLockError> failed(IoError error) {
  return std::unexpected(DiskLockError{false, std::move(error)});
}
std::unexpected<DiskLockError> failed_errno() { return failed(IoError::from_errno(errno)); }

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder, opened without following a link, checked on the descriptor so
// a swap after the check cannot fool it.
std::expected<int, DiskLockError> open_lock_folder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return failed_errno();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return failed(IoError{ELOOP, fmt::format("lock folder {} is a symbolic link", folder)});
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP)
      return failed(IoError{ELOOP, fmt::format("lock folder {} is a symbolic link", folder)});
    return failed_errno();
  }
  FdCloser dir{fd};
  if (::fstat(fd, &st) != 0) return failed_errno();
  if (st.st_uid != ::geteuid())
    return failed(IoError{EPERM, fmt::format("lock folder {} belongs to another user", folder)});
  if ((st.st_mode & 077) != 0)
    return failed(IoError{EPERM, fmt::format("lock folder {} is open to other users (mode {:04o})",
                                             folder, st.st_mode & 07777)});
  return dir.release();
}

}  // namespace

std::string disk_lock_file_name(std::uint32_t disk) {
  return fmt::format("Keldara-PhysicalDisk-{}", disk);
}

std::string default_disk_lock_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/keldara";
  return fmt::format("/tmp/keldara-{}", ::geteuid());
}

DiskLock::DiskLock(DiskLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
DiskLock& DiskLock::operator=(DiskLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
DiskLock::~DiskLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The lock file `name` in the open folder `dir` (named `folder` in texts),
// made when missing and locked without waiting; its descriptor and what it
// is. Another user's lock file, which this user may not open, counts as held
// when `foreign_is_held`.
std::expected<std::pair<int, struct stat>, DiskLockError> take_lock_file(int dir,
                                                                         const std::string& folder,
                                                                         const std::string& name,
                                                                         bool foreign_is_held) {
  // O_NONBLOCK: whatever sits under the name, the open itself never waits.
  FdCloser file{
      ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600)};
  if (file.fd < 0) {
    const int error = errno;
    // Refused although the file is there: it is another user's. (A folder
    // this user may not write to refuses the new file the same way.)
    struct stat there {};
    if (error == EACCES && foreign_is_held &&
        ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        there.st_uid != ::geteuid())
      return std::unexpected(DiskLockError{true, {}});
    return failed(IoError::from_errno(error));
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return failed_errno();
  if (!S_ISREG(st.st_mode))
    return failed(
        IoError{EINVAL, fmt::format("lock file {}/{} is not a regular file", folder, name)});
  if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(DiskLockError{true, {}});
    return failed_errno();
  }
  return std::pair{file.release(), st};
}

}  // namespace

std::expected<DiskLock, DiskLockError> lock_disk(const std::string& folder, std::uint32_t disk) {
  auto dir_fd = open_lock_folder(folder);
  if (!dir_fd) return std::unexpected(dir_fd.error());
  FdCloser dir{*dir_fd};
  auto file = take_lock_file(dir.fd, folder, disk_lock_file_name(disk), false);
  if (!file) return std::unexpected(file.error());
  return DiskLockAccess::make(file->first);
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : folder_fd_(std::exchange(other.folder_fd_, -1)), fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    release();
    folder_fd_ = std::exchange(other.folder_fd_, -1);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() { release(); }

void FolderLock::release() {
  if (fd_ >= 0) {
    // Removed while still held, and only while the name leads to this file.
    struct stat held {
    }, named{};
    const std::string name(FOLDER_LOCK_NAME);
    if (::fstat(fd_, &held) == 0 &&
        ::fstatat(folder_fd_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(held, named))
      ::unlinkat(folder_fd_, name.c_str(), 0);
    ::close(fd_);
    fd_ = -1;
  }
  if (folder_fd_ >= 0) {
    ::close(folder_fd_);
    folder_fd_ = -1;
  }
}

std::expected<FolderLock, DiskLockError> lock_folder(const std::string& folder) {
  FdCloser dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return failed_errno();
  const std::string name(FOLDER_LOCK_NAME);
  // Each round loses only to a holder that removed its file in between.
  for (int round = 0; round < 64; ++round) {
    auto file = take_lock_file(dir.fd, folder, name, true);
    if (!file) return std::unexpected(file.error());
    FdCloser held{file->first};
    struct stat named {};
    if (::fstatat(dir.fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(file->second, named))
      return DiskLockAccess::make_folder(dir.release(), held.release());
  }
  // Another process keeps taking it.
  return std::unexpected(DiskLockError{true, {}});
}

}  // namespace kld::platform
