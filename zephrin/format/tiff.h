// TIFF: the header and the image file directories, in either byte order. A
// directory is a count, that many 12-byte entries and, where the caller's
// layout has one, a link to the next directory. Walks differ in what they
// follow and what they refuse, so this reads one directory at a time and
// leaves the order of visits to them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"

namespace zephrin::format {

using kld::base::Bytes;

inline constexpr std::uint64_t TIFF_HEADER_LEN = 8;
inline constexpr std::uint64_t TIFF_ENTRY_LEN = 12;
inline constexpr std::uint64_t TIFF_LINK_LEN = 4;

// The file's byte order applied to reads.
struct TiffOrder {
  bool little = true;

  template <std::size_t Off, std::size_t N>
  std::uint16_t u16(const kld::base::Fixed<N>& f) const {
    return little ? f.template le16<Off>() : f.template be16<Off>();
  }
  template <std::size_t Off, std::size_t N>
  std::uint32_t u32(const kld::base::Fixed<N>& f) const {
    return little ? f.template le32<Off>() : f.template be32<Off>();
  }
  // The value at `at`; nullopt when the bytes end before it.
  std::optional<std::uint16_t> u16(Bytes b, std::size_t at = 0) const;
  std::optional<std::uint32_t> u32(Bytes b, std::size_t at = 0) const;
};

// The first four bytes are a TIFF header's (49 49 2A 00 or 4D 4D 00 2A).
bool starts_tiff_header(Bytes bytes);

// "II" with 42 little-endian or "MM" with 42 big-endian, then the first
// directory's offset; nothing for fewer than 8 bytes or another start.
struct TiffHeader {
  bool little_endian = true;
  std::uint32_t first_directory = 0;
  TiffOrder order() const { return TiffOrder{little_endian}; }
};
std::optional<TiffHeader> parse_tiff_header(Bytes bytes);

// Tag, type, count, then the value itself or its offset as stored.
struct TiffEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::array<std::uint8_t, 4> inline_value{};
  bool operator==(const TiffEntry&) const = default;
};
TiffEntry tiff_entry(const kld::base::Fixed<TIFF_ENTRY_LEN>& bytes, TiffOrder order);

// The inline value read as one 32-bit number: a value offset, or a LONG.
std::uint32_t tiff_value_offset(const TiffEntry& entry, TiffOrder order);

// A directory's entries and its next link (when its layout has one), read
// from the bytes after its count.
struct TiffDirectoryTable {
  std::vector<TiffEntry> entries;
  std::optional<std::uint32_t> next;
};

// The bytes a directory of `count` entries holds after its count.
inline std::uint64_t tiff_directory_body_len(std::uint32_t count, bool next_link) {
  return TIFF_ENTRY_LEN * count + (next_link ? TIFF_LINK_LEN : 0);
}

// nullopt when `body` is shorter than the entries (and link) need.
std::optional<TiffDirectoryTable> read_tiff_directory(Bytes body, std::uint32_t count,
                                                      TiffOrder order, bool next_link);

}  // namespace zephrin::format
