// One walker over the image file directories of a TIFF structure in either
// byte order, for the photo metadata reader and the embedded-JPEG finders.
// The bytes come from a buffer or from bounded range reads of a content
// stream; each caller gives its own table of limits, so a hostile chain of
// directories costs at most that many visits, entries and pending links.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "zephrin/format/tiff.h"

namespace kld::engine {

// Where a walk reads: exactly [offset, offset + length) of a structure of
// `length()` bytes, or nothing. A span source hands out views of itself;
// others fill `scratch` and view that.
class TiffBytes {
 public:
  virtual ~TiffBytes() = default;
  virtual std::uint64_t length() const = 0;
  virtual std::optional<std::span<const std::uint8_t>> read(std::uint64_t offset,
                                                            std::uint64_t length,
                                                            std::vector<std::uint8_t>& scratch) = 0;
};

// A buffer in memory.
class SpanTiffBytes final : public TiffBytes {
 public:
  explicit SpanTiffBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t length() const override { return bytes_.size(); }
  std::optional<std::span<const std::uint8_t>> read(std::uint64_t offset, std::uint64_t length,
                                                    std::vector<std::uint8_t>& scratch) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// The header and a directory's entries are the library's.
using zephrin::format::parse_tiff_header;
using zephrin::format::starts_tiff_header;
using zephrin::format::TiffEntry;
using zephrin::format::TiffHeader;

inline constexpr std::uint16_t TIFF_SHORT = 3;
inline constexpr std::uint16_t TIFF_LONG = 4;
inline constexpr std::uint16_t TIFF_IFD = 13;

struct TiffDirectory {
  std::uint64_t offset = 0;
  std::uint32_t kind = 0;  // what the link that led here says (0: the first)
  std::vector<TiffEntry> entries;
  std::optional<std::uint32_t> next;  // the next-directory link, when read
};

struct TiffWalkLimits {
  std::size_t max_directories = 0;  // distinct offsets visited
  std::uint64_t min_offset = 0;     // directories below it are skipped
  // Entry counts outside [min, max] skip the directory; a count of 0 (only
  // when min is 0) is a directory that reads nothing.
  std::uint32_t min_entries = 1;
  std::uint32_t max_entries = 0;
  bool next_link = false;  // the 4-byte next link belongs to the directory
  // A link is queued only while fewer than `max_pending` wait; a link array
  // is read only while at most `max_pending_for_array` wait.
  std::size_t max_pending = SIZE_MAX;
  std::size_t max_pending_for_array = SIZE_MAX;
  std::uint32_t min_array = 2;
  std::uint32_t max_array = 0;
  // Drop at the push what the pop would skip (offset 0 or below the least,
  // visited, not fitting), and keep only the links that visits remain for:
  // the stack's top is popped first and every pop of a fresh offset takes a
  // visit, so links below the visits left are never reached. A link pushed
  // again moves to the top, where its last push would stand.
  bool trim_pending = false;
};

// Pops the most recently pushed offset first; offsets are visited once.
class TiffWalker {
 public:
  TiffWalker(TiffBytes& bytes, bool little_endian, const TiffWalkLimits& limits)
      : bytes_(bytes), little_endian_(little_endian), limits_(limits) {}

  bool little_endian() const { return little_endian_; }
  TiffBytes& bytes() { return bytes_; }

  // Queues one directory offset with its kind, under the pending limits.
  void push(std::uint32_t offset, std::uint32_t kind);
  // A link entry of type LONG or IFD: count 1 is its value, a longer one an
  // array of 32-bit offsets at the value offset (within the array limits; an
  // unreadable array is skipped). Other types are not links.
  void push_links(const TiffEntry& entry, std::uint32_t kind);
  // The next directory that reads within the limits, or none left.
  std::optional<TiffDirectory> next();

  // The entry's value bytes when they lie in the entry (count x size at most
  // 4); nothing otherwise.
  std::optional<std::span<const std::uint8_t>> inline_bytes(const TiffEntry& entry,
                                                            std::uint32_t type_size) const;
  // The value at `at` in the file's byte order; nothing when the bytes end
  // before it.
  std::optional<std::uint16_t> u16(std::span<const std::uint8_t> bytes, std::size_t at = 0) const;
  std::optional<std::uint32_t> u32(std::span<const std::uint8_t> bytes, std::size_t at = 0) const;
  // The entry's inline value as one 32-bit number (a value offset).
  std::uint32_t value_offset(const TiffEntry& entry) const;
  // A single SHORT, LONG or IFD value (count 1); nothing for another form.
  std::optional<std::uint32_t> single_integer(const TiffEntry& entry) const;

 private:
  struct Pending {
    std::uint32_t offset;
    std::uint32_t kind;
  };
  bool skipped(std::uint64_t offset) const;

  TiffBytes& bytes_;
  bool little_endian_;
  zephrin::format::TiffOrder order_{little_endian_};
  TiffWalkLimits limits_;
  std::deque<Pending> pending_;  // back is the top
  std::unordered_set<std::uint64_t> visited_;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace kld::engine
