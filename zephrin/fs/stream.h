// The seekable byte stream handed out as file content (extent streams, NTFS
// streams, candidate content), with its I/O error.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zephrin::fs {

class StreamError {
 public:
  enum class Kind { Other, InvalidInput, InvalidData, UnexpectedEof, Interrupted };

  StreamError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static StreamError other(std::string text) { return {Kind::Other, std::move(text)}; }
  static StreamError invalid_input(std::string text) {
    return {Kind::InvalidInput, std::move(text)};
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }
  bool operator==(const StreamError&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

template <typename T>
using StreamResult = std::expected<T, StreamError>;

// A seek target: from the start by an unsigned offset, from the end or the
// current position by a signed delta.
struct SeekFrom {
  enum class Base { Start, End, Current };
  Base base = Base::Start;
  std::uint64_t offset = 0;  // Start
  std::int64_t delta = 0;    // End, Current

  static SeekFrom start(std::uint64_t offset) { return {Base::Start, offset, 0}; }
  static SeekFrom end(std::int64_t delta) { return {Base::End, 0, delta}; }
  static SeekFrom current(std::int64_t delta) { return {Base::Current, 0, delta}; }
};

// The new position of a seek; below 0 or above the largest u64 is the
// invalid-input error "seek out of range".
StreamResult<std::uint64_t> resolve_seek(SeekFrom target, std::uint64_t position,
                                         std::uint64_t length);

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Copies up to buf.size() bytes from the position and advances it; 0 at or
  // past the end, or for an empty buffer.
  virtual StreamResult<std::uint64_t> read(std::span<std::uint8_t> buf) = 0;
  // Moves the position and returns it; a failure leaves it unchanged.
  virtual StreamResult<std::uint64_t> seek(SeekFrom target) = 0;

  std::uint64_t position() { return seek(SeekFrom::current(0)).value_or(0); }
  StreamResult<std::uint64_t> rewind() { return seek(SeekFrom::start(0)); }
  // Repeated reads until the buffer is full; an early end is the
  // unexpected-end error "failed to fill whole buffer".
  StreamResult<void> read_exact(std::span<std::uint8_t> buf);
  // Reads from the position to the end, appending to `out`; the buffer grows
  // only by bytes actually read.
  StreamResult<std::uint64_t> read_to_end(std::vector<std::uint8_t>& out);
};

using BoxedStream = std::unique_ptr<ByteStream>;

}  // namespace zephrin::fs
