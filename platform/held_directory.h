// Directories held open while a file below them is in use, and files opened
// by name under such a directory. Every step goes from the held descriptor
// (openat), never from a path text, so a name swapped on the way cannot
// redirect the walk. Holding a directory does not stop others from renaming
// or removing it: callers prove the place again by its final path and
// identity.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/unique_fd.h"

namespace kld::platform {

class HeldDirectory {
 public:
  // "/" itself.
  static std::expected<HeldDirectory, IoError> open_root();
  // One name below this directory (O_PATH, O_DIRECTORY, O_NOFOLLOW): a
  // symbolic link or a non-directory fails with ELOOP or ENOTDIR.
  std::expected<HeldDirectory, IoError> open_child(std::string_view name) const;

  int fd() const { return fd_.get(); }

 private:
  explicit HeldDirectory(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

// Why a regular-file open refused without an error of its own.
struct FileOpenError {
  enum class Kind : std::uint8_t {
    Io,          // the system refused (io holds why)
    NotRegular,  // a directory, link, FIFO, socket or device
    Replaced,    // the name came to stand for another object while it was opened
  };
  Kind kind = Kind::Io;
  IoError io;
};

// A regular file opened read-only, looked at before it is opened so that no
// FIFO or device is ever opened (and O_NONBLOCK keeps an object swapped in
// meanwhile from blocking the open). `follow` false refuses a final symbolic
// link; true opens what it points to.
std::expected<ReadOnlyFile, FileOpenError> open_regular_file_at(const HeldDirectory& dir,
                                                                std::string_view name);
std::expected<ReadOnlyFile, FileOpenError> open_regular_file(const std::string& path, bool follow);

}  // namespace kld::platform
