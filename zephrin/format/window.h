// The one way the format walkers read: a window that hands out `len` bytes at
// an offset, over a carving region or over a candidate's content stream.
//
// A walker never owns the bytes it reads: a view stays valid until the next
// read through the same window, and every integer in it is read through
// base/bytes.h. A failed read says why (the bytes are not there, the reader
// below failed, or the caller asked to stop) and carries the reader's own
// error unchanged, so each caller turns it back into its component's error.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "zephrin/block/block_source.h"
#include "zephrin/fs/stream.h"

namespace zephrin::format {

using kld::base::Bytes;

class WindowError {
 public:
  enum class Kind {
    End,      // the range passes the end of the window's bytes
    Io,       // the reader below failed; its error is carried
    Stopped,  // the caller's stop or cancel request
  };

  static WindowError end(std::uint64_t offset, std::uint64_t len, std::uint64_t window_end) {
    WindowError e(Kind::End);
    e.offset_ = offset;
    e.len_ = len;
    e.window_end_ = window_end;
    return e;
  }
  static WindowError io(zephrin::block::BlockError error) {
    WindowError e(Kind::Io);
    e.io_ = std::make_shared<const IoCause>(std::move(error));
    return e;
  }
  static WindowError io(zephrin::fs::StreamError error) {
    WindowError e(Kind::Io);
    e.io_ = std::make_shared<const IoCause>(std::move(error));
    return e;
  }
  static WindowError stopped() { return WindowError(Kind::Stopped); }

  Kind kind() const { return kind_; }
  // End: the range asked for and where the bytes end.
  std::uint64_t offset() const { return offset_; }
  std::uint64_t len() const { return len_; }
  std::uint64_t window_end() const { return window_end_; }
  // Io: the reader's error, one of these two.
  const zephrin::block::BlockError* block_error() const {
    return io_ ? std::get_if<zephrin::block::BlockError>(io_.get()) : nullptr;
  }
  const zephrin::fs::StreamError* stream_error() const {
    return io_ ? std::get_if<zephrin::fs::StreamError>(io_.get()) : nullptr;
  }

  // For diagnostics; each caller words its own error from the parts.
  std::string message() const;

  bool operator==(const WindowError& o) const {
    return kind_ == o.kind_ && offset_ == o.offset_ && len_ == o.len_ &&
           window_end_ == o.window_end_ && (io_ == o.io_ || (io_ && o.io_ && *io_ == *o.io_));
  }

 private:
  using IoCause = std::variant<zephrin::block::BlockError, zephrin::fs::StreamError>;
  explicit WindowError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::uint64_t offset_ = 0;
  std::uint64_t len_ = 0;
  std::uint64_t window_end_ = 0;
  // Held apart so that a result carrying no error stays small: walkers
  // return one per read.
  std::shared_ptr<const IoCause> io_;
};

template <typename T>
using WindowResult = std::expected<T, WindowError>;

class Window {
 public:
  // `end`: where the bytes end (a region end, a content length); `max_read`:
  // the piece size of long ranges (searches, checksums). Both are fixed for
  // the window's life, so walkers ask them often.
  Window(std::uint64_t end, std::uint64_t max_read) : end_(end), max_read_(max_read) {}
  virtual ~Window() = default;
  // Exactly len bytes at offset, valid until the next read through this
  // window. A range past end() is End and reads nothing; an adapter may also
  // refuse a range longer than max_read() with End.
  virtual WindowResult<Bytes> read(std::uint64_t offset, std::uint64_t len) = 0;
  // Up to max_len bytes from offset that the window already holds, without
  // reading (empty when it holds none there).
  virtual Bytes held(std::uint64_t offset, std::uint64_t max_len) const {
    (void)offset;
    (void)max_len;
    return {};
  }
  // Asked once per piece of a long search.
  virtual bool stop_requested() const { return false; }
  std::uint64_t end() const { return end_; }
  std::uint64_t max_read() const { return max_read_; }

 private:
  std::uint64_t end_;
  std::uint64_t max_read_;
};

// The bytes below end() from offset, 0 at or past it.
inline std::uint64_t room(const Window& window, std::uint64_t offset) {
  return offset >= window.end() ? 0 : window.end() - offset;
}

// N bytes at offset as a checked fixed layout, valid as long as a read().
template <std::size_t N>
WindowResult<kld::base::Fixed<N>> read_fixed(Window& window, std::uint64_t offset) {
  auto view = window.read(offset, N);
  if (!view) return std::unexpected(view.error());
  auto f = kld::base::fixed<N>(*view);
  if (!f) return std::unexpected(WindowError::end(offset, N, window.end()));
  return *f;
}

// Bytes held in memory (tests, fuzzing, content already read).
class SpanWindow final : public Window {
 public:
  explicit SpanWindow(Bytes bytes, std::uint64_t max_read = 262'144)
      : Window(bytes.size(), max_read), bytes_(bytes) {}
  WindowResult<Bytes> read(std::uint64_t offset, std::uint64_t len) override;
  Bytes held(std::uint64_t offset, std::uint64_t max_len) const override;

 private:
  Bytes bytes_;
};

// A candidate's content through its seekable stream: each read seeks and
// fills exactly the bytes asked for (nothing beyond them is read), unless the
// last read already holds them. A read may be longer than max_read(); the
// caller bounds it. Never stops.
class StreamWindow final : public Window {
 public:
  StreamWindow(zephrin::fs::ByteStream& stream, std::uint64_t content_len,
               std::uint64_t max_read = 1'048'576)
      : Window(content_len, max_read), stream_(stream) {}
  WindowResult<Bytes> read(std::uint64_t offset, std::uint64_t len) override;
  Bytes held(std::uint64_t offset, std::uint64_t max_len) const override;

 private:
  Bytes buffered() const { return Bytes(buffer_.get(), buffer_len_); }

  zephrin::fs::ByteStream& stream_;
  // Grown to the largest read, never zero-filled: a read fills what it hands out.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t buffer_capacity_ = 0;
  std::size_t buffer_len_ = 0;
  std::uint64_t buffer_at_ = 0;
};

// A StreamWindow's failed read as the stream's own error: the one it met, or
// for a range past the content's end the unexpected end a short read gives.
zephrin::fs::StreamError stream_error(const WindowError& error);

}  // namespace zephrin::format
