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

std::expected<DiskLock, DiskLockError> lock_disk(const std::string& folder, std::uint32_t disk) {
  auto dir_fd = open_lock_folder(folder);
  if (!dir_fd) return std::unexpected(dir_fd.error());
  FdCloser dir{*dir_fd};
  const std::string name = disk_lock_file_name(disk);
  // O_NONBLOCK: whatever sits under the name, the open itself never waits.
  FdCloser file{
      ::openat(dir.fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600)};
  if (file.fd < 0) return failed_errno();
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return failed_errno();
  if (!S_ISREG(st.st_mode))
    return failed(
        IoError{EINVAL, fmt::format("lock file {}/{} is not a regular file", folder, name)});
  if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(DiskLockError{true, {}});
    return failed_errno();
  }
  return DiskLockAccess::make(file.release());
}

}  // namespace kld::platform
