// The path an open descriptor stands for now, as the kernel names it
// (readlink of /proc/self/fd/N): the object's current place, whatever name it
// was opened by.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "platform/file.h"

namespace kld::platform {

// The first read takes 1,024 bytes; a path that fills it is read again into
// 32,768 bytes, and one that fills that too is refused.
inline constexpr std::size_t FINAL_PATH_FIRST_BYTES = 1'024;
inline constexpr std::size_t FINAL_PATH_MAX_BYTES = 32'768;

struct FinalPathError {
  enum class Kind : std::uint8_t {
    Io,       // the link could not be read
    TooLong,  // the path fills 32,768 bytes
    Deleted,  // the object has no name any more (" (deleted)")
  };
  Kind kind = Kind::Io;
  IoError io;  // Io only
};

// Reads the link text of a descriptor into `buf`; the byte count, which
// equals buf.size() when the text was cut.
using LinkReader = std::function<std::expected<std::size_t, IoError>(int fd, std::span<char> buf)>;

std::expected<std::string, FinalPathError> final_path_of_fd(int fd);
// The same over another link reader (tests of the buffer rule).
std::expected<std::string, FinalPathError> final_path_of_fd(int fd, const LinkReader& reader);

}  // namespace kld::platform
