// Reading a candidate's content: the checkers take the file-system layer's
// seekable byte stream and report its I/O error unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zephrin/fs/stream.h"

namespace zephrin::health {

using zephrin::fs::ByteStream;
using zephrin::fs::SeekFrom;
using zephrin::fs::StreamError;
using zephrin::fs::StreamResult;

inline StreamError unexpected_end(std::string text) {
  return StreamError(StreamError::Kind::UnexpectedEof, std::move(text));
}

// Seeks to an absolute position.
StreamResult<void> seek_to(ByteStream& stream, std::uint64_t position);

// Seeks to offset and reads exactly len bytes into a new buffer. The caller
// holds len to its own ceiling before calling.
StreamResult<std::vector<std::uint8_t>> read_stream_at(ByteStream& stream, std::uint64_t offset,
                                                       std::uint64_t len);

// Content held in memory (tests, fuzzing, small decoded buffers).
class SpanStream final : public ByteStream {
 public:
  explicit SpanStream(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  StreamResult<std::uint64_t> read(std::span<std::uint8_t> buf) override;
  StreamResult<std::uint64_t> seek(SeekFrom target) override;

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t pos_ = 0;
};

}  // namespace zephrin::health
