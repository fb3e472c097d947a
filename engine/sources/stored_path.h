// Reopening a path stored in a session file. The text comes from outside, so
// it must be a real file or a disk: a FIFO or a character device would hang
// the open or stream without end.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace kld::engine {

class StoredPathError {
 public:
  enum class Kind : std::uint8_t {
    NulInPath,      // "Stored source path contains a NUL character"
    NotUtf8,        // "path contains invalid UTF-8 characters"
    NotFileOrDisk,  // "Stored source path is neither a regular file nor a block device"
    Io,             // the system's text
  };
  static StoredPathError of(Kind kind) { return StoredPathError(kind, {}); }
  static StoredPathError io(kld::platform::IoError e) {
    StoredPathError s(Kind::Io, std::move(e.text));
    s.code_ = e.code;
    return s;
  }
  Kind kind() const { return kind_; }
  int code() const { return code_; }
  std::string message() const;

 private:
  StoredPathError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  int code_ = 0;
  std::string text_;
};

struct StoredFile {
  kld::platform::ReadOnlyFile file;
  kld::platform::FileKind kind;  // Regular or BlockDevice
};

// Looks at the path without opening what it names (no FIFO or device open is
// ever started), accepts only a regular file or a block device, then opens
// that very inode read-only.
std::expected<StoredFile, StoredPathError> open_stored_path(std::string_view path);

}  // namespace kld::engine
