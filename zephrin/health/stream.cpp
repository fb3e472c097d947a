/*
 * Positions a byte stream and reads exact ranges from it, and serves a span of memory as such a
 * stream; a failed seek or read is handed back with the error it produced.
 */
#include "zephrin/health/stream.h"

#include <algorithm>
#include <cstring>

namespace zephrin::health {

StreamResult<void> seek_to(ByteStream& stream, std::uint64_t position) {
  auto r = stream.seek(SeekFrom::start(position));
  if (!r) return std::unexpected(r.error());
  return {};
}

StreamResult<std::vector<std::uint8_t>> read_stream_at(ByteStream& stream, std::uint64_t offset,
                                                       std::uint64_t len) {
  if (auto s = seek_to(stream, offset); !s) return std::unexpected(s.error());
  std::vector<std::uint8_t> out(static_cast<std::size_t>(len));
  if (auto r = stream.read_exact(out); !r) return std::unexpected(r.error());
  return out;
}

StreamResult<std::uint64_t> SpanStream::read(std::span<std::uint8_t> buf) {
  if (pos_ >= bytes_.size()) return 0;
  // The check above keeps the subtraction from wrapping: with 10 bytes and the position at 8, a
  // 5-byte request gets 2.
  std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes_.size() - pos_));
  if (n != 0) std::memcpy(buf.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

StreamResult<std::uint64_t> SpanStream::seek(SeekFrom target) {
  auto p = zephrin::fs::resolve_seek(target, pos_, bytes_.size());
  if (!p) return p;
  // Assigned only after the target resolved, so a failed seek leaves the position unchanged.
  pos_ = *p;
  return pos_;
}

}  // namespace zephrin::health
