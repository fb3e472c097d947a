/*
 * Serves exact byte ranges from memory or from a seekable stream, and turns failures into text or
 * into a stream error. Both read() functions test the range against the end before they form a
 * view or touch the stream. The stream variant keeps its last fill as a single cached range that
 * read() and held() answer from, and a refill overwrites that range along with the views into it.
 */
#include "zephrin/format/window.h"

#include <fmt/format.h>

#include <algorithm>

namespace zephrin::format {

namespace {

// Whether [offset, offset + len) lies within [0, end).
bool inside(std::uint64_t offset, std::uint64_t len, std::uint64_t end) {
  // Testing offset first keeps the subtraction from wrapping, where offset + len could: UINT64_MAX
  // with len 2 fails the first test. An empty range exactly at end passes.
  return offset <= end && end - offset >= len;
}

}  // namespace

std::string WindowError::message() const {
  switch (kind_) {
    case Kind::End:
      return fmt::format("read of {} bytes at offset {} passes the end {}", len_, offset_,
                         window_end_);
    case Kind::Io:
      if (const auto* b = block_error()) return b->message();
      if (const auto* s = stream_error()) return s->message();
      return "read failed";
    case Kind::Stopped:
      return "stopped";
  }
  return "read failed";
}

WindowResult<Bytes> SpanWindow::read(std::uint64_t offset, std::uint64_t len) {
  if (!inside(offset, len, bytes_.size()))
    return std::unexpected(WindowError::end(offset, len, bytes_.size()));
  return bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(len));
}

Bytes SpanWindow::held(std::uint64_t offset, std::uint64_t max_len) const {
  if (offset >= bytes_.size()) return {};
  const std::uint64_t n = std::min<std::uint64_t>(bytes_.size() - offset, max_len);
  return bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(n));
}

WindowResult<Bytes> StreamWindow::read(std::uint64_t offset, std::uint64_t len) {
  if (!inside(offset, len, end())) return std::unexpected(WindowError::end(offset, len, end()));
  // Returns before the buffer is touched, so an empty read neither seeks nor drops the held bytes.
  if (len == 0) return Bytes{};
  // With 50 bytes held from 100, a read of 10 at 120 becomes inside(20, 10, 50) and is served from
  // the buffer. The first test keeps the subtraction from wrapping.
  if (offset >= buffer_at_ && inside(offset - buffer_at_, len, buffer_len_))
    return buffered().subspan(static_cast<std::size_t>(offset - buffer_at_),
                              static_cast<std::size_t>(len));
  // The buffer no longer holds what it held once it is refilled.
  buffer_len_ = 0;
  if (auto s = stream_.seek(zephrin::fs::SeekFrom::start(offset)); !s)
    return std::unexpected(WindowError::io(s.error()));
  const auto n = static_cast<std::size_t>(len);
  // A smaller read reuses the larger allocation, so the capacity may exceed buffer_len_. Old bytes
  // need no copying because buffer_len_ is already 0.
  if (buffer_capacity_ < n) {
    buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    buffer_capacity_ = n;
  }
  if (auto r = stream_.read_exact(std::span<std::uint8_t>(buffer_.get(), n)); !r)
    return std::unexpected(WindowError::io(r.error()));
  // Set only after a complete fill, so a failed seek or short read leaves held() empty and sends
  // the next read back to the stream.
  buffer_len_ = n;
  buffer_at_ = offset;
  return buffered();
}

Bytes StreamWindow::held(std::uint64_t offset, std::uint64_t max_len) const {
  if (offset < buffer_at_ || offset - buffer_at_ >= buffer_len_) return {};
  const std::uint64_t rel = offset - buffer_at_;
  const std::uint64_t n = std::min<std::uint64_t>(buffer_len_ - rel, max_len);
  return buffered().subspan(static_cast<std::size_t>(rel), static_cast<std::size_t>(n));
}

zephrin::fs::StreamError stream_error(const WindowError& error) {
  if (const auto* s = error.stream_error()) return *s;
  if (error.kind() == WindowError::Kind::End)
    return zephrin::fs::StreamError(zephrin::fs::StreamError::Kind::UnexpectedEof,
                                    "failed to fill whole buffer");
  // Block errors and stops have no stream error to pass on, so only their text survives.
  return zephrin::fs::StreamError::other(error.message());
}

}  // namespace zephrin::format
