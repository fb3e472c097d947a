/*
 * Serves a regular file as a seekable stream and writes photo metadata records as JSON members.
 * The stream owns its descriptor and keeps its own position, which both reading and seeking move;
 * the length is fixed when the file is opened.
 */
#include "tests/tools/kld-inspect/photo_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kld::inspect {

std::unique_ptr<FileStream> FileStream::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Anything but a regular file is refused, since st_size is taken as the stream's length. The
  // descriptor has no owner yet, so it is closed by hand.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<FileStream>(new FileStream(fd, static_cast<std::uint64_t>(st.st_size)));
}

FileStream::~FileStream() { ::close(fd_); }

zephrin::fs::StreamResult<std::uint64_t> FileStream::read(std::span<std::uint8_t> buf) {
  // A position at or past the recorded length reads as the end, even if the file has grown since.
  if (buf.empty() || pos_ >= length_) return 0;
  for (;;) {
    const ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(pos_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(zephrin::fs::StreamError::other(std::strerror(errno)));
    // A short read moves the position by the bytes received only, so the next call goes on from
    // there.
    pos_ += static_cast<std::uint64_t>(n);
    return static_cast<std::uint64_t>(n);
  }
}

zephrin::fs::StreamResult<std::uint64_t> FileStream::seek(zephrin::fs::SeekFrom target) {
  // A refused seek returns before the position is touched.
  auto p = zephrin::fs::resolve_seek(target, pos_, length_);
  if (!p) return p;
  pos_ = *p;
  return pos_;
}

void photo_members(JsonLine& line, const engine::PhotoMetadata& r) {
  line.field("status", r.status).field("source", r.source);
  line.field("date_source", r.date_source).field("date_taken", r.date_taken);
  line.field("date_digitized", r.date_digitized).field("exif_modified", r.exif_modified);
  line.field("date_offset", r.date_offset).field("make", r.make).field("model", r.model);
  line.field("lens", r.lens).field("orientation", r.orientation).field("width", r.width);
  line.field("height", r.height).field("iso", r.iso).field("aperture", r.aperture);
  line.field("shutter", r.shutter);
}

}  // namespace kld::inspect
