// Read-only files and block devices with positioned reads.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/unique_fd.h"

namespace kld::platform {

// A system I/O error: the errno value and the system's own text (or a text
// the caller supplies for data errors that have no errno of their own).
struct IoError {
  int code = 0;
  std::string text;

  // EINTR only ends a call that a cancel of the thread interrupted, and
  // reads "Interrupted system call (os error 4)".
  static IoError from_errno(int code);
  // An "invalid data" error carrying a text (EINVAL with that text).
  static IoError invalid_data(std::string text);
  // A call that a cancel of the calling thread interrupted (EINTR).
  static IoError interrupted();
  bool is_not_found() const;
  bool is_access_denied() const;
  // The text users see for a failed system call: the system's message and
  // " (os error {code})".
  std::string with_code() const;
};

// Symlink is only ever reported for an object looked at without following it.
enum class FileKind { Regular, BlockDevice, CharDevice, Directory, Symlink, Other };

// An open read-only descriptor. Movable; closes on destruction.
class ReadOnlyFile {
 public:
  // Like the reads, an open interrupted by a cancel of the thread fails.
  static std::expected<ReadOnlyFile, IoError> open(const std::string& path);
  // Takes ownership of a descriptor the platform layer opened read-only.
  static ReadOnlyFile adopt(int fd) { return ReadOnlyFile(fd); }
  ReadOnlyFile(ReadOnlyFile&&) noexcept = default;
  ReadOnlyFile& operator=(ReadOnlyFile&&) noexcept = default;

  // One positioned read; 0 at end of file. EINTR is retried unless the
  // calling thread's cancel is pending (platform/thread_cancel.h).
  std::expected<std::size_t, IoError> pread(std::uint64_t offset,
                                            std::span<std::uint8_t> buf) const;
  // Length in bytes: the file size, or the device size for block devices.
  std::expected<std::uint64_t, IoError> length() const;
  std::expected<FileKind, IoError> kind() const;
  int fd() const { return fd_.get(); }

 private:
  explicit ReadOnlyFile(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

// stat() of a path (following links) without opening it.
std::expected<FileKind, IoError> path_kind(const std::string& path);

}  // namespace kld::platform
