#include "zephrin/format/search.h"

#include <algorithm>
#include <cstring>

#include "base/crc.h"

namespace zephrin::format {

std::optional<std::size_t> find_last(Bytes haystack, Bytes needle) {
  if (needle.empty() || needle.size() > haystack.size()) return std::nullopt;
  auto it = std::find_end(haystack.begin(), haystack.end(), needle.begin(), needle.end());
  if (it == haystack.end()) return std::nullopt;
  return static_cast<std::size_t>(it - haystack.begin());
}

bool is_all_zero(Bytes bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool starts_with(Bytes bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

WindowResult<FindResult> find_forward(Window& window, Bytes needle, std::uint64_t from,
                                      std::uint64_t to, WindowStop stop) {
  const std::uint64_t n = needle.size();
  if (n == 0) return FindResult{};
  const std::uint64_t piece = window.max_read();
  const std::uint64_t limit = std::min(window.end(), to);
  std::uint64_t pos = from;
  while (pos < limit) {
    if (window.stop_requested()) return std::unexpected(WindowError::stopped());
    const std::uint64_t w = std::min(limit - pos, piece);
    // The first complete match in a prefix of the piece is the first match of
    // the whole piece, so held bytes that contain one answer without a read.
    if (auto i = find_in(window.held(pos, w), needle))
      return FindResult{FindResult::Kind::Found, pos + *i};
    auto view = window.read(pos, w);
    if (!view) return std::unexpected(view.error());
    if (view->size() < n) break;
    if (auto i = find_in(*view, needle)) return FindResult{FindResult::Kind::Found, pos + *i};
    if (view->size() == piece && stop != nullptr && stop(*view))
      return FindResult{FindResult::Kind::Stopped, pos};
    pos += view->size() - (n - 1);
  }
  return FindResult{};
}

WindowResult<std::uint32_t> crc32_of(Window& window, std::uint64_t offset, std::uint64_t len,
                                     std::uint32_t running) {
  std::uint32_t crc = running;
  const std::uint64_t most = std::max<std::uint64_t>(window.max_read(), 1);
  for (std::uint64_t done = 0; done < len;) {
    const std::uint64_t piece = std::min(len - done, most);
    auto view = window.read(offset + done, piece);
    if (!view) return std::unexpected(view.error());
    crc = kld::base::crc32(*view, crc);
    done += piece;
  }
  return crc;
}

}  // namespace zephrin::format
