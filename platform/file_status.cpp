/*
 * Turns statx answers into FileStatus, reads the generation of an inode and converts times to 100
 * ns units. The status functions all end in do_statx, which refuses an answer that lacks a needed
 * field before from_statx copies it. Their errors come back as IoError, while inode_generation
 * answers 0 for each failure.
 */
#include "platform/file_status.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#ifndef STATX_MNT_ID
// For older kernel headers. A kernel that does not know the bit leaves it out of stx_mask, and
// mnt_id stays empty.
#define STATX_MNT_ID 0x00001000U
#endif

namespace kld::platform {

namespace {

FileStatus from_statx(const struct statx& x) {
  FileStatus s;
  const auto type = x.stx_mode & S_IFMT;
  switch (type) {
    case S_IFREG:
      s.kind = FileKind::Regular;
      break;
    case S_IFDIR:
      s.kind = FileKind::Directory;
      break;
    case S_IFBLK:
      s.kind = FileKind::BlockDevice;
      break;
    case S_IFCHR:
      s.kind = FileKind::CharDevice;
      break;
    case S_IFLNK:
      s.kind = FileKind::Symlink;
      break;
    default:
      s.kind = FileKind::Other;
      s.fifo_or_socket = type == S_IFIFO || type == S_IFSOCK;
  }
  s.dev_major = x.stx_dev_major;
  s.dev_minor = x.stx_dev_minor;
  s.ino = x.stx_ino;
  s.nlink = x.stx_nlink;
  s.size = x.stx_size;
  s.mtime = FileTime{x.stx_mtime.tv_sec, x.stx_mtime.tv_nsec};
  s.ctime = FileTime{x.stx_ctime.tv_sec, x.stx_ctime.tv_nsec};
  // Taken only when the returned mask has the bit, so a zeroed field is not mistaken for a real
  // birth time.
  if ((x.stx_mask & STATX_BTIME) != 0) s.btime = FileTime{x.stx_btime.tv_sec, x.stx_btime.tv_nsec};
  if ((x.stx_mask & STATX_MNT_ID) != 0) s.mnt_id = x.stx_mnt_id;
  s.rdev_major = x.stx_rdev_major;
  s.rdev_minor = x.stx_rdev_minor;
  return s;
}

std::expected<FileStatus, IoError> do_statx(int dirfd, const char* name, int flags) {
  struct statx x {};
  const unsigned mask = STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID;
  if (::statx(dirfd, name, flags | AT_STATX_SYNC_AS_STAT, mask, &x) != 0)
    return std::unexpected(IoError::from_errno(errno));
  // Type, link count, inode, size and both change times are what every
  // identity check relies on: a file system that leaves one out is refused.
  const unsigned needed =
      STATX_TYPE | STATX_NLINK | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;
  if ((x.stx_mask & needed) != needed) return std::unexpected(IoError::from_errno(EOPNOTSUPP));
  return from_statx(x);
}

}  // namespace

std::expected<FileStatus, IoError> status_of_fd(int fd) { return do_statx(fd, "", AT_EMPTY_PATH); }

std::expected<FileStatus, IoError> status_at(int dirfd, const std::string& name, bool follow) {
  return do_statx(dirfd, name.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

std::expected<FileStatus, IoError> status_of_path(const std::string& path, bool follow) {
  return status_at(AT_FDCWD, path, follow);
}

std::uint32_t inode_generation(int fd) {
  unsigned int version = 0;  // the ioctl's argument is an int-sized number
  if (::ioctl(fd, FS_IOC_GETVERSION, &version) == 0) return version;
  // A descriptor number that is not open gives EBADF too; status_of_fd then fails and the answer
  // is still 0.
  if (errno != EBADF) return 0;
  // An O_PATH descriptor answers no ioctl: ask a read-only reopen of its
  // inode. Only files and directories, so no device or FIFO is opened.
  auto st = status_of_fd(fd);
  if (!st || (st->kind != FileKind::Regular && st->kind != FileKind::Directory)) return 0;
  const std::string magic = "/proc/self/fd/" + std::to_string(fd);
  int reopened;
  do {
    reopened = ::open(magic.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (reopened < 0 && errno == EINTR);
  if (reopened < 0) return 0;
  version = 0;
  const bool ok = ::ioctl(reopened, FS_IOC_GETVERSION, &version) == 0;
  ::close(reopened);
  return ok ? version : 0;
}

std::uint64_t file_time_100ns(const FileTime& t) {
  // Seconds from 1601-01-01 to 1970-01-01.
  constexpr std::int64_t EPOCH_DELTA = 11'644'473'600;
  // This check keeps the sum below from going negative before it is cast to unsigned.
  if (t.sec < -EPOCH_DELTA) return 0;
  const auto since_1601 = static_cast<std::uint64_t>(t.sec + EPOCH_DELTA);
  // One second less than the quotient leaves room for the fraction added below, at most 9,999,999
  // units, so the result cannot wrap.
  constexpr std::uint64_t MAX_SECONDS = UINT64_MAX / 10'000'000 - 1;
  if (since_1601 > MAX_SECONDS) return UINT64_MAX;
  // For 1,700,000,000 s and 123,456,789 ns this is 13,344,473,600 * 10,000,000 + 1,234,567 =
  // 133,444,736,001,234,567.
  return since_1601 * 10'000'000 + t.nsec / 100;
}

}  // namespace kld::platform
