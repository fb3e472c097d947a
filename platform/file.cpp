/*
 * Opens files and block devices, reads them at given offsets and reports their kind and size.
 * Failed system calls become IoError values, built from errno directly after the call, before
 * anything else can change it. Open and read go through retry_unless_cancelled(), so an EINTR that
 * reaches the caller stands for a cancel of the thread.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/thread_cancel.h"

namespace kld::platform {

// EINTR alone gets its code written into the text here; for other errors with_code() adds the
// number.
IoError IoError::from_errno(int code) {
  if (code == EINTR) return interrupted();
  return IoError{code, std::strerror(code)};
}
IoError IoError::invalid_data(std::string text) { return IoError{EINVAL, std::move(text)}; }
IoError IoError::interrupted() {
  return IoError{EINTR, std::string(std::strerror(EINTR)) + " (os error 4)"};
}

// A device node without its device, or a drive without a medium, counts as absent too.
bool IoError::is_not_found() const {
  return code == ENOENT || code == ENOTDIR || code == ENXIO || code == ENODEV || code == ENOMEDIUM;
}
bool IoError::is_access_denied() const { return code == EACCES || code == EPERM; }
std::string IoError::with_code() const { return text + " (os error " + std::to_string(code) + ")"; }

std::expected<ReadOnlyFile, IoError> ReadOnlyFile::open(const std::string& path) {
  const int fd =
      retry_unless_cancelled([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); });
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return ReadOnlyFile(fd);
}

std::expected<std::size_t, IoError> ReadOnlyFile::pread(std::uint64_t offset,
                                                        std::span<std::uint8_t> buf) const {
  // A larger offset would turn negative as off_t, so it is treated as lying past the end of the
  // file.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  const ssize_t n = retry_unless_cancelled(
      [&] { return ::pread(fd(), buf.data(), buf.size(), static_cast<off_t>(offset)); });
  if (n < 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::size_t>(n);
}

namespace {
// Callers use fstat() or a stat() that follows links, so Symlink cannot occur; pipes and sockets
// become Other.
FileKind kind_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return FileKind::Regular;
  if (S_ISBLK(st.st_mode)) return FileKind::BlockDevice;
  if (S_ISCHR(st.st_mode)) return FileKind::CharDevice;
  if (S_ISDIR(st.st_mode)) return FileKind::Directory;
  return FileKind::Other;
}
}  // namespace

std::expected<FileKind, IoError> ReadOnlyFile::kind() const {
  struct stat st {};
  if (::fstat(fd(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return kind_of(st);
}

std::expected<std::uint64_t, IoError> ReadOnlyFile::length() const {
  struct stat st {};
  if (::fstat(fd(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  // st_size does not give a block device's capacity, so the kernel is asked for it in bytes.
  if (S_ISBLK(st.st_mode)) {
    std::uint64_t size = 0;
    if (::ioctl(fd(), BLKGETSIZE64, &size) != 0) return std::unexpected(IoError::from_errno(errno));
    return size;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<FileKind, IoError> path_kind(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return kind_of(st);
}

}  // namespace kld::platform
