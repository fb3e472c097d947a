// What the system reports about one file, directory or link: its volume and
// inode, link count, size and times, read with statx so that the birth time
// and the mount are known where the file system reports them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/file.h"

namespace kld::platform {

struct FileTime {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;
  bool operator==(const FileTime&) const = default;
};

struct FileStatus {
  FileKind kind = FileKind::Other;
  bool fifo_or_socket = false;  // kind Other, and a FIFO or socket (never opened)
  std::uint32_t dev_major = 0;
  std::uint32_t dev_minor = 0;
  std::uint64_t ino = 0;
  std::uint64_t nlink = 0;
  std::uint64_t size = 0;
  FileTime mtime;
  FileTime ctime;
  std::optional<FileTime> btime;        // when the file system reports one
  std::optional<std::uint64_t> mnt_id;  // when the kernel reports it
  // A block or character device's own numbers.
  std::uint32_t rdev_major = 0;
  std::uint32_t rdev_minor = 0;
};

// statx of an open descriptor (O_PATH ones included).
std::expected<FileStatus, IoError> status_of_fd(int fd);
// statx of a name under a directory descriptor (AT_FDCWD for a plain path);
// `follow` false looks at a final symbolic link itself.
std::expected<FileStatus, IoError> status_at(int dirfd, const std::string& name, bool follow);
std::expected<FileStatus, IoError> status_of_path(const std::string& path, bool follow);

// The inode's generation number (FS_IOC_GETVERSION); 0 where the file system
// has none or it cannot be read. A descriptor opened with O_PATH is asked
// through a read-only reopen of the very inode (/proc/self/fd), never of a
// name, and only for regular files and directories.
std::uint32_t inode_generation(int fd);

// The time in 100-nanosecond units since 1601-01-01 UTC (the unit identity
// records store); 0 for a time before that.
std::uint64_t file_time_100ns(const FileTime& t);

// The volume serial of identity records: (major << 32) | minor of st_dev.
inline std::uint64_t volume_serial_of(const FileStatus& s) {
  return (static_cast<std::uint64_t>(s.dev_major) << 32) | s.dev_minor;
}

}  // namespace kld::platform
