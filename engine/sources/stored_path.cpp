/*
 * Opens a path in two steps: the name is resolved to a handle that cannot read, the object's type
 * is checked through it, and the inode is then opened for reading by way of that handle. The
 * handle must stay open until the second open is done, because the /proc path refers to it by
 * number. Failures come back as a StoredPathError, which keeps the errno code when the system
 * refused.
 */
#include "engine/sources/stored_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf16.h"
#include "platform/unique_fd.h"

namespace kld::engine {

namespace {

using kld::platform::FileKind;
using kld::platform::IoError;

}  // namespace

std::string StoredPathError::message() const {
  switch (kind_) {
    case Kind::NulInPath:
      return "Stored source path contains a NUL character";
    case Kind::NotUtf8:
      return "path contains invalid UTF-8 characters";
    case Kind::NotFileOrDisk:
      return "Stored source path is neither a regular file nor a block device";
    case Kind::Io:
      return text_;
  }
  return text_;
}

std::expected<StoredFile, StoredPathError> open_stored_path(std::string_view path) {
  using K = StoredPathError::Kind;
  // A NUL would end the text the system sees and name another file.
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(StoredPathError::of(K::NulInPath));
  // Does not replace the test above, since a NUL is valid UTF-8.
  if (!kld::base::is_valid_utf8(path)) return std::unexpected(StoredPathError::of(K::NotUtf8));
  const std::string text(path);
  kld::platform::UniqueFd handle;
  do {
    // O_PATH resolves the name without opening the object behind it.
    handle.reset(::open(text.c_str(), O_PATH | O_CLOEXEC));
  } while (!handle && errno == EINTR);
  if (!handle) return std::unexpected(StoredPathError::io(IoError::from_errno(errno)));
  struct stat looked {};
  if (::fstat(handle.get(), &looked) != 0) {
    return std::unexpected(StoredPathError::io(IoError::from_errno(errno)));
  }
  // The first open follows links, so the type is the target's: a link to /dev/zero counts as a
  // character device.
  if (!S_ISREG(looked.st_mode) && !S_ISBLK(looked.st_mode)) {
    return std::unexpected(StoredPathError::of(K::NotFileOrDisk));
  }
  // Reopen the inode just examined, not the name, which may have changed.
  auto file = kld::platform::ReadOnlyFile::open("/proc/self/fd/" + std::to_string(handle.get()));
  if (!file) return std::unexpected(StoredPathError::io(std::move(file.error())));
  struct stat opened {};
  if (::fstat(file->fd(), &opened) != 0) {
    return std::unexpected(StoredPathError::io(IoError::from_errno(errno)));
  }
  // Device and inode numbers together identify the object. The mask drops the permission bits, so
  // a chmod between the two looks does not count as a change.
  if (opened.st_dev != looked.st_dev || opened.st_ino != looked.st_ino ||
      (opened.st_mode & S_IFMT) != (looked.st_mode & S_IFMT)) {
    return std::unexpected(StoredPathError::of(K::NotFileOrDisk));
  }
  const FileKind kind = S_ISREG(looked.st_mode) ? FileKind::Regular : FileKind::BlockDevice;
  return StoredFile{std::move(*file), kind};
}

}  // namespace kld::engine
