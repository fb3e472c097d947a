#include "zephrin/fs/stream.h"

#include <algorithm>

namespace zephrin::fs {

StreamResult<std::uint64_t> resolve_seek(SeekFrom target, std::uint64_t position,
                                         std::uint64_t length) {
  std::uint64_t base = 0;
  switch (target.base) {
    case SeekFrom::Base::Start:
      return target.offset;
    case SeekFrom::Base::End:
      base = length;
      break;
    case SeekFrom::Base::Current:
      base = position;
      break;
  }
  if (target.delta >= 0) {
    const auto d = static_cast<std::uint64_t>(target.delta);
    if (d > UINT64_MAX - base)
      return std::unexpected(StreamError::invalid_input("seek out of range"));
    return base + d;
  }
  // -(INT64_MIN) does not fit an i64; go through u64.
  const std::uint64_t back = static_cast<std::uint64_t>(-(target.delta + 1)) + 1;
  if (back > base) return std::unexpected(StreamError::invalid_input("seek out of range"));
  return base - back;
}

StreamResult<void> ByteStream::read_exact(std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = read(buf);
    if (!n) {
      if (n.error().kind() == StreamError::Kind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      return std::unexpected(
          StreamError(StreamError::Kind::UnexpectedEof, "failed to fill whole buffer"));
    }
    buf = buf.subspan(static_cast<std::size_t>(*n));
  }
  return {};
}

StreamResult<std::uint64_t> ByteStream::read_to_end(std::vector<std::uint8_t>& out) {
  constexpr std::size_t CHUNK = 64 * 1024;
  std::uint64_t total = 0;
  for (;;) {
    const std::size_t old = out.size();
    out.resize(old + CHUNK);
    auto n = read(std::span<std::uint8_t>(out).subspan(old));
    if (!n) {
      out.resize(old);
      if (n.error().kind() == StreamError::Kind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    out.resize(old + static_cast<std::size_t>(*n));
    if (*n == 0) return total;
    total += *n;
  }
}

}  // namespace zephrin::fs
