// Per-disk reservation locks that every Keldara process of the user sees.
//
// A disk is reserved while some process holds an exclusive flock on the lock
// file "Keldara-PhysicalDisk-{n}" in the user's lock folder. flock conflicts
// between open file descriptions, so a second open of the same file in this
// very process is refused too: sharing a reservation means sharing one
// DiskLock. The kernel drops the lock when its last descriptor closes, also
// when the process dies. Lock files are never removed (removing one while
// another process opens it would let two holders lock two different files).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace kld::platform {

// "Keldara-PhysicalDisk-{n}", n in decimal.
std::string disk_lock_file_name(std::uint32_t disk);

// $XDG_RUNTIME_DIR/keldara when XDG_RUNTIME_DIR names an absolute path, else
// /tmp/keldara-{uid}.
std::string default_disk_lock_folder();

// One held lock: an open descriptor of the lock file. Movable; closing it
// releases the disk unless another descriptor of the same open shares it.
class DiskLock {
 public:
  DiskLock(DiskLock&& other) noexcept;
  DiskLock& operator=(DiskLock&& other) noexcept;
  DiskLock(const DiskLock&) = delete;
  DiskLock& operator=(const DiskLock&) = delete;
  ~DiskLock();

 private:
  friend struct DiskLockAccess;
  explicit DiskLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct DiskLockError {
  // Another holder has the lock (in this process or another).
  bool held_elsewhere = false;
  // Otherwise: why the lock could not be taken.
  IoError error;
};

// A folder that lies on no disk (a folder in memory) held for one writer:
// an exclusive flock on the lock file FOLDER_LOCK_NAME inside it, which every
// Keldara process sees, whoever it runs as. The file is removed when the lock
// is dropped, while it is still held: a taker that opened the old file
// before that finds, once it holds it, that the name no longer leads to it,
// and tries again with a new one.
inline constexpr std::string_view FOLDER_LOCK_NAME = ".keldara-folder.lock";

class FolderLock {
 public:
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  friend struct DiskLockAccess;
  FolderLock(int folder_fd, int fd) : folder_fd_(folder_fd), fd_(fd) {}
  void release();
  int folder_fd_ = -1;
  int fd_ = -1;
};

// Takes the lock of the folder (followed through links) without waiting.
std::expected<FolderLock, DiskLockError> lock_folder(const std::string& folder);

// Takes the lock of `disk` in `folder` without waiting. The folder is made
// (mode 0700) when missing; it must be a real folder, not a link, owned by
// this user and closed to everyone else.
std::expected<DiskLock, DiskLockError> lock_disk(const std::string& folder, std::uint32_t disk);

}  // namespace kld::platform
