#include "platform/final_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/file_status.h"

namespace kld::platform {

namespace {

std::expected<std::size_t, IoError> read_fd_link(int fd, std::span<char> buf) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::size_t>(n);
}

constexpr std::string_view DELETED_SUFFIX = " (deleted)";

// The kernel marks an unlinked object by appending " (deleted)"; a real name
// may end so too. The text is the object's name only when it names the very
// inode the descriptor holds.
bool names_the_descriptor(int fd, const std::string& text) {
  auto held = status_of_fd(fd);
  auto named = status_of_path(text, false);
  return held && named && held->dev_major == named->dev_major &&
         held->dev_minor == named->dev_minor && held->ino == named->ino;
}

}  // namespace

std::expected<std::string, FinalPathError> final_path_of_fd(int fd, const LinkReader& reader) {
  std::vector<char> buf(FINAL_PATH_FIRST_BYTES);
  auto n = reader(fd, buf);
  if (!n) return std::unexpected(FinalPathError{FinalPathError::Kind::Io, n.error()});
  if (*n >= buf.size()) {
    buf.assign(FINAL_PATH_MAX_BYTES, '\0');
    n = reader(fd, buf);
    if (!n) return std::unexpected(FinalPathError{FinalPathError::Kind::Io, n.error()});
    if (*n >= buf.size()) return std::unexpected(FinalPathError{FinalPathError::Kind::TooLong, {}});
  }
  std::string text(buf.data(), *n);
  if (text.ends_with(DELETED_SUFFIX) && !names_the_descriptor(fd, text))
    return std::unexpected(FinalPathError{FinalPathError::Kind::Deleted, {}});
  return text;
}

std::expected<std::string, FinalPathError> final_path_of_fd(int fd) {
  return final_path_of_fd(fd, read_fd_link);
}

}  // namespace kld::platform
