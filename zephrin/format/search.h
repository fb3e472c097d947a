// Searches and checksums over a window, and small byte predicates the
// walkers share. Long ranges go in pieces of the window's max_read(), with one
// stop poll per piece of a search.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "zephrin/format/window.h"

namespace zephrin::format {

// The first full occurrence of the needle at or after `from`.
inline std::optional<std::size_t> find_in(Bytes haystack, Bytes needle, std::size_t from = 0) {
  if (from > haystack.size()) return std::nullopt;
  if (needle.empty()) return from;
  const Bytes rest = haystack.subspan(from);
  if (needle.size() > rest.size()) return std::nullopt;
  // One byte (the JPEG scan's FF, a step per marker) goes straight to memchr.
  const void* hit = needle.size() == 1
                        ? std::memchr(rest.data(), needle[0], rest.size())
                        : memmem(rest.data(), rest.size(), needle.data(), needle.size());
  if (hit == nullptr) return std::nullopt;
  return from + static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - rest.data());
}
// The last full occurrence of the needle.
std::optional<std::size_t> find_last(Bytes haystack, Bytes needle);
// An empty needle, or one longer than the haystack, gives false.
inline bool bytes_contain(Bytes haystack, Bytes needle) {
  if (needle.empty() || needle.size() > haystack.size()) return false;
  return memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}
bool is_all_zero(Bytes bytes);
bool starts_with(Bytes bytes, std::string_view prefix);

// The bytes of a text literal without its terminating zero, as a needle.
template <std::size_t N>
constexpr std::array<std::uint8_t, N - 1> needle(const char (&text)[N]) {
  std::array<std::uint8_t, N - 1> out{};
  for (std::size_t i = 0; i + 1 < N; ++i) out[i] = static_cast<std::uint8_t>(text[i]);
  return out;
}

// Asked of each full piece of a search in which the needle was not found.
using WindowStop = bool (*)(Bytes piece);

struct FindResult {
  enum class Kind { Found, Stopped, NotFound };
  Kind kind = Kind::NotFound;
  std::uint64_t position = 0;  // Found: the match; Stopped: the piece's start
  bool operator==(const FindResult&) const = default;
};

// The first needle occurrence inside [from, min(to, end())), searched in
// pieces of up to max_read() bytes that overlap by the needle's length - 1.
// Bytes the window already holds from a piece's start answer first, so a
// match there reads nothing. Stopped at a full piece for which `stop` answers
// yes; a stop request of the window ends the search with a Stopped error.
WindowResult<FindResult> find_forward(Window& window, Bytes needle, std::uint64_t from,
                                      std::uint64_t to, WindowStop stop);

// CRC-32 of len bytes at offset, continuing `running`, read in pieces.
WindowResult<std::uint32_t> crc32_of(Window& window, std::uint64_t offset, std::uint64_t len,
                                     std::uint32_t running = 0);

}  // namespace zephrin::format
