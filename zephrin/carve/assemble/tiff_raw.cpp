// TIFF and the camera RAW files built on it. TIFF has no end marker: the
// object reaches the furthest byte any directory, out-of-line value, strip,
// tile or embedded JPEG points to. Image data is never read or decoded, and
// the true end of the file is never claimed.
#include <fmt/format.h>

#include <array>
#include <set>

#include "base/bytes.h"
#include "zephrin/carve/assemble/formats.h"
#include "zephrin/carve/assemble/walk_support.h"
#include "zephrin/format/tiff.h"

namespace zephrin::carve {

namespace {

using walk::check;

// Large enough for the biggest directory, 2 + 12 * 2048 + 4 = 24,582 bytes, and the biggest table
// value, 16,384 * 8 = 131,072 bytes. Raising those limits past this one would make
// read_within_limit refuse valid tables.
constexpr std::uint64_t MAX_VALUE_READ = 1'048'576;
// Bounds both the offsets waiting on the stack and the directories visited.
constexpr std::size_t MAX_IFDS = 128;
constexpr std::uint64_t MAX_ENTRIES = 2'048;
constexpr std::uint64_t MAX_TABLE_COUNT = 16'384;
// A larger image does not refuse the hit; its directory just does not count as bounded.
constexpr std::uint64_t MAX_DIMENSION = 200'000;
// A longer make string is ignored, not refused: it falls through to decode_tiff_values, which
// gives nothing for text.
constexpr std::size_t MAX_MAKE_CHARS = 256;

// Field type sizes by type number 1 to 13.
constexpr std::array<std::uint64_t, 14> TYPE_SIZE = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};

enum Tag : std::uint16_t {
  IMAGE_WIDTH = 256,
  IMAGE_LENGTH = 257,
  PHOTOMETRIC = 262,
  MAKE = 271,
  STRIP_OFFSETS = 273,
  STRIP_BYTE_COUNTS = 279,
  TILE_OFFSETS = 324,
  TILE_BYTE_COUNTS = 325,
  SUB_IFDS = 330,
  JPEG_OFFSET = 513,
  JPEG_LENGTH = 514,
  CFA_REPEAT_PATTERN_DIM = 33421,
  CFA_PATTERN = 33422,
  EXIF_IFD = 34665,
  GPS_IFD = 34853,
  INTEROP_IFD = 40965,
  DNG_VERSION = 50706,
};

constexpr std::uint16_t TABLE_TAGS[] = {
    IMAGE_WIDTH,  IMAGE_LENGTH,     PHOTOMETRIC, MAKE,        STRIP_OFFSETS, STRIP_BYTE_COUNTS,
    TILE_OFFSETS, TILE_BYTE_COUNTS, SUB_IFDS,    JPEG_OFFSET, JPEG_LENGTH,   CFA_REPEAT_PATTERN_DIM,
    CFA_PATTERN,  EXIF_IFD,         GPS_IFD,     INTEROP_IFD, DNG_VERSION};

constexpr std::uint16_t PHOTOMETRIC_CFA = 32803;
constexpr std::uint16_t PHOTOMETRIC_LINEAR_RAW = 34892;

// Values of other tags are not read, but walk_ifd still adds their out-of-line bytes to the
// extent.
bool is_table_tag(std::uint16_t tag) {
  return std::find(std::begin(TABLE_TAGS), std::end(TABLE_TAGS), tag) != std::end(TABLE_TAGS);
}

using zephrin::format::TiffEntry;
using Order = zephrin::format::TiffOrder;

// n bytes at offset + rel, or nothing when they do not lie inside the object
// limit or exceed the largest single read.
CarveResult<std::optional<std::vector<std::uint8_t>>> read_within_limit(CarveRegionReader& reader,
                                                                        std::uint64_t offset,
                                                                        std::uint64_t rel,
                                                                        std::uint64_t n,
                                                                        std::uint64_t limit) {
  // Two kinds of failure are kept apart: an empty optional means the range is unacceptable and the
  // hit is to be refused, while an error is a failed read that callers pass on.
  if (n > MAX_VALUE_READ) return std::nullopt;
  auto end = kld::base::checked_add(rel, n);
  if (!end || *end > limit) return std::nullopt;
  auto bytes = region_read_at(reader, offset + rel, n);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional(std::move(*bytes));
}

// SHORT, LONG and IFD values widened to u64; nothing for other types.
std::vector<std::uint64_t> decode_tiff_values(std::span<const std::uint8_t> bytes,
                                              std::uint16_t type, Order order) {
  std::vector<std::uint64_t> out;
  // Each loop ends when too few bytes remain for a full value, so a partial value at the end is
  // dropped.
  if (type == 3) {
    for (std::size_t at = 0; const auto v = kld::base::fixed<2>(bytes, at); at += 2)
      out.push_back(order.u16<0>(*v));
  } else if (type == 4 || type == 13) {
    for (std::size_t at = 0; const auto v = kld::base::fixed<4>(bytes, at); at += 4)
      out.push_back(order.u32<0>(*v));
  }
  return out;
}

// The largest offset + length of the pairs, when the lists pair up and every
// pair lies inside the limit past the header.
std::optional<std::uint64_t> pointer_pairs_extent(const std::vector<std::uint64_t>& offsets,
                                                  const std::vector<std::uint64_t>& lengths,
                                                  std::uint64_t limit) {
  // One bad pair rejects the whole list. Offsets below 8 would point into the TIFF header, and
  // empty pieces are not accepted. Offsets 8 and 1008 with lengths 1000 and 500 end at 1008 and
  // 1508, so the result is 1508.
  if (offsets.empty() || offsets.size() != lengths.size()) return std::nullopt;
  std::uint64_t furthest = 0;
  for (std::size_t k = 0; k < offsets.size(); ++k) {
    if (offsets[k] < 8 || lengths[k] < 1) return std::nullopt;
    auto end = kld::base::checked_add(offsets[k], lengths[k]);
    if (!end || *end > limit) return std::nullopt;
    furthest = std::max(furthest, *end);
  }
  return furthest;
}

// What one directory says about its image. Offsets and lengths arrive as separate entries, so they
// are collected here and paired after the entry loop.
struct Ifd {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::vector<std::uint64_t> strip_offsets, strip_counts, tile_offsets, tile_counts;
  std::vector<std::uint64_t> jpeg_offsets, jpeg_lengths;
  bool raw_sensor = false;
};

// State shared by all directories of one object. stack holds offsets still to be walked and
// visited those already taken; extent is the end of the furthest referenced byte. Positions are
// relative to the object's start, not the region's.
struct Walk {
  std::vector<std::uint64_t> stack;
  std::set<std::uint64_t> visited;
  std::uint64_t extent = 8;
  bool cr2 = false, dng = false, bounded = false, raw = false;
  std::uint64_t raw_ifd = 0;  // the CR2 RAW IFD offset
  std::string make;
};

std::string make_text(std::span<const std::uint8_t> bytes) {
  std::string text = walk::text_of(bytes);
  const auto first = text.find_first_not_of('\0');
  // Empty or all-zero text must leave here, since substr throws when its start is npos.
  if (first == std::string::npos) return {};
  text = text.substr(first, text.find_last_not_of('\0') - first + 1);
  // Lowercases ASCII only, independent of the locale, so "NIKON CORPORATION" is found by the
  // lowercase search in name_of.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// One directory: its entries, the next-IFD link and its data references.
// Nothing means the hit is refused.
CarveResult<bool> walk_ifd(CarveRegionReader& reader, std::uint64_t offset, std::uint64_t limit,
                           Order order, std::uint64_t o, Walk& w) {
  // The count is read on its own first because it decides how long the table is.
  auto count_bytes = read_within_limit(reader, offset, o, 2, limit);
  if (!count_bytes) return std::unexpected(count_bytes.error());
  if (!*count_bytes) return false;
  const auto entry_count = kld::base::fixed<2>(**count_bytes);
  if (!entry_count) return false;
  const std::uint64_t n = order.u16<0>(*entry_count);
  if (n < 1 || n > MAX_ENTRIES) return false;
  // Two count bytes, 12 per entry and 4 for the next link: 10 entries take 126 bytes, so a
  // directory at 8 raises the extent to 134.
  auto table = read_within_limit(reader, offset, o, 2 + 12 * n + 4, limit);
  if (!table) return std::unexpected(table.error());
  if (!*table) return false;
  const std::vector<std::uint8_t> ifd = std::move(**table);
  w.extent = std::max(w.extent, o + 12 * n + 6);
  if (ifd.size() < 2) return false;
  const auto directory = zephrin::format::read_tiff_directory(
      std::span<const std::uint8_t>(ifd).subspan(2), static_cast<std::uint32_t>(n), order, true);
  if (!directory) return false;

  Ifd d;
  for (const TiffEntry& entry : directory->entries) {
    const std::uint16_t tag = entry.tag;
    const std::uint16_t type = entry.type;
    const std::uint64_t count = entry.count;
    const std::uint64_t value_offset = zephrin::format::tiff_value_offset(entry, order);
    // Also keeps the TYPE_SIZE index in range.
    if (type < 1 || type > 13) return false;
    if (count == 0) continue;
    const std::uint64_t size = TYPE_SIZE[type] * count;
    // Values over four bytes live elsewhere and the entry holds their offset: three values of type
    // 5 take 24 bytes. This runs before the tag filter, so long values of unlisted tags widen the
    // extent too.
    if (size > 4) {
      if (value_offset < 8) return false;
      auto end = kld::base::checked_add(value_offset, size);
      if (!end || *end > limit) return false;
      w.extent = std::max(w.extent, *end);
    }
    // The mere presence of either tag marks sensor data; the contents do not matter.
    if (tag == CFA_REPEAT_PATTERN_DIM || tag == CFA_PATTERN) d.raw_sensor = true;
    // Four single bytes fit in the entry itself, so the version is read without another fetch. A
    // first byte of 0 does not mark a DNG.
    if (tag == DNG_VERSION && type == 1 && count == 4) {
      w.dng = w.dng || entry.inline_value[0] != 0;
      continue;
    }
    if (!is_table_tag(tag)) continue;
    if (count > MAX_TABLE_COUNT) return false;
    std::vector<std::uint8_t> value;
    // Inline values sit at the start of the four-byte field in both byte orders, so the first size
    // bytes are the value.
    if (size <= 4) {
      const auto inline_value = std::span<const std::uint8_t>(entry.inline_value).first(size);
      value.assign(inline_value.begin(), inline_value.end());
    } else {
      auto bytes = read_within_limit(reader, offset, value_offset, size, limit);
      if (!bytes) return std::unexpected(bytes.error());
      if (!*bytes) return false;
      value = std::move(**bytes);
    }
    if (tag == MAKE && type == 2 && count <= MAX_MAKE_CHARS) {
      // A later directory with a make replaces the earlier one.
      w.make = make_text(value);
      continue;
    }
    auto values = decode_tiff_values(value, type, order);
    // A listed tag with an unsupported type is skipped, not refused.
    if (values.empty()) continue;
    switch (tag) {
      case IMAGE_WIDTH:
        d.width = values.front();
        break;
      case IMAGE_LENGTH:
        d.height = values.front();
        break;
      case PHOTOMETRIC:
        for (auto v : values)
          if (v == PHOTOMETRIC_CFA || v == PHOTOMETRIC_LINEAR_RAW) d.raw_sensor = true;
        break;
      case STRIP_OFFSETS:
        d.strip_offsets = std::move(values);
        break;
      case STRIP_BYTE_COUNTS:
        d.strip_counts = std::move(values);
        break;
      case TILE_OFFSETS:
        d.tile_offsets = std::move(values);
        break;
      case TILE_BYTE_COUNTS:
        d.tile_counts = std::move(values);
        break;
      case JPEG_OFFSET:
        d.jpeg_offsets = std::move(values);
        break;
      case JPEG_LENGTH:
        d.jpeg_lengths = std::move(values);
        break;
      case SUB_IFDS:
      case EXIF_IFD:
      case GPS_IFD:
      case INTEROP_IFD:
        // Checked before inserting, so one long list of offsets cannot push the stack past
        // MAX_IFDS.
        if (values.size() + w.stack.size() > MAX_IFDS) return false;
        w.stack.insert(w.stack.end(), values.begin(), values.end());
        break;
      default:
        break;
    }
  }

  const std::uint64_t next = *directory->next;
  if (next != 0) {
    if (w.stack.size() > MAX_IFDS - 1) return false;
    w.stack.push_back(next);
  }

  bool image_data = false;
  // Having neither offsets nor counts is fine, but one without the other refuses the hit. Only
  // strips and tiles set image_data.
  auto data_pairs = [&](const std::vector<std::uint64_t>& offsets,
                        const std::vector<std::uint64_t>& counts) {
    if (offsets.empty()) return counts.empty();
    auto end = pointer_pairs_extent(offsets, counts, limit);
    if (!end) return false;
    w.extent = std::max(w.extent, *end);
    image_data = true;
    return true;
  };
  if (!data_pairs(d.strip_offsets, d.strip_counts)) return false;
  if (!data_pairs(d.tile_offsets, d.tile_counts)) return false;
  // An embedded JPEG widens the extent but is not image data, so a directory with nothing else
  // does not bound the object.
  if (!d.jpeg_offsets.empty() || !d.jpeg_lengths.empty()) {
    auto end = pointer_pairs_extent(d.jpeg_offsets, d.jpeg_lengths, limit);
    if (!end) return false;
    w.extent = std::max(w.extent, *end);
  }
  // At least one directory must get here for the hit to be accepted. Raw marks count only together
  // with usable image data in the same directory; for CR2, being the RAW IFD named in the header
  // is enough of a mark.
  if (image_data && d.width != 0 && d.height != 0 && d.width <= MAX_DIMENSION &&
      d.height <= MAX_DIMENSION) {
    w.bounded = true;
    w.raw = w.raw || d.raw_sensor || (w.cr2 && o == w.raw_ifd);
  }
  return true;
}

// The extension is separate here because type "tiff" is saved as "tif".
struct Naming {
  const char* type_id;
  const char* description;
  const char* extension;
};

// The order matters: CR2 and DNG marks come before the make, so a raw DNG with a Nikon make is
// named dng. Without raw image data even a marked CR2 or DNG is plain tiff.
Naming name_of(const Walk& w) {
  if (w.cr2 && w.raw) return {"cr2", "Canon CR2 RAW candidate", "cr2"};
  if (w.dng && w.raw) return {"dng", "DNG RAW candidate", "dng"};
  if (w.raw && w.make.find("nikon") != std::string::npos)
    return {"nef", "Nikon NEF RAW candidate", "nef"};
  if (w.raw && w.make.find("sony") != std::string::npos)
    return {"arw", "Sony ARW RAW candidate", "arw"};
  return {"tiff", "TIFF referenced-data candidate", "tif"};
}

}  // namespace

ValidatorResult validate_tiff(CarveRegionReader& reader, std::uint64_t offset,
                              std::uint64_t max_size) {
  // A length counted from offset, comparable with the offsets stored in the file. Under 16 bytes
  // the header read below would not fit.
  const std::uint64_t limit = std::min(max_size, walk::room(reader, offset));
  if (limit < 16) return std::nullopt;
  auto head = region_read_at(reader, offset, 16);
  if (!head) return std::unexpected(head.error());
  const auto h = kld::base::fixed<16>(*head);
  if (!h) return std::nullopt;
  const auto header = zephrin::format::parse_tiff_header(*head);
  if (!header) return std::nullopt;
  const Order order = header->order();
  const std::uint64_t first = header->first_directory;
  if (first < 8 || first >= limit) return std::nullopt;

  Walk w;
  std::uint64_t raw_ifd = 0;
  // CR2 marks itself after the first IFD offset: "CR", version 2.0, the RAW IFD.
  if (order.little && h->u8<8>() == 'C' && h->u8<9>() == 'R' && h->u8<10>() == 2 &&
      h->u8<11>() == 0) {
    w.cr2 = true;
    raw_ifd = order.u32<12>(*h);
    w.raw_ifd = raw_ifd;
  }
  w.stack.push_back(first);
  // The stack is last in, first out, so the RAW IFD is walked before the first directory. Values
  // below 8 would lie in the header and are ignored.
  if (raw_ifd >= 8 && raw_ifd != first) w.stack.push_back(raw_ifd);
  // A CR2 header takes 16 bytes, a plain TIFF header 8.
  w.extent = w.cr2 ? 16 : 8;

  while (!w.stack.empty()) {
    const std::uint64_t o = w.stack.back();
    w.stack.pop_back();
    // Directories may link back to each other or be named twice; skipping known offsets makes the
    // loop end. An offset of 0 means no directory.
    if (o == 0 || w.visited.contains(o)) continue;
    w.visited.insert(o);
    // The offset is already in visited, so the 129th distinct directory refuses the hit.
    if (o < 8 || w.visited.size() > MAX_IFDS) return std::nullopt;
    auto ok = walk_ifd(reader, offset, limit, order, o, w);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return std::nullopt;
  }

  // Without a directory that has image data and plausible dimensions there is nothing to carve,
  // even if every directory parsed.
  if (w.extent < 32 || w.extent > limit || !w.bounded) return std::nullopt;
  const Naming naming = name_of(w);
  CarveOutcome out;
  out.checks.push_back(
      check("TIFF directories", true,
            fmt::format("{} bounded IFDs with image data references", w.visited.size())));
  out.checks.push_back(
      check("Referenced extent", true,
            fmt::format("{} bytes inferred from IFD/value/strip/tile offsets", w.extent)));
  // This check fails for every object, in line with the fixed Unknown status and end_found staying
  // false below: the extent is inferred, not confirmed.
  out.checks.push_back(
      check("Original end / sensor decode", false,
            "Original file length, vendor MakerNote and pixel/sensor decoding are not verified"));
  out.type_id = naming.type_id;
  out.description = naming.description;
  out.extension = naming.extension;
  out.length = w.extent;
  out.end_found = false;
  out.status = ValidationStatus::Unknown;
  return out;
}

}  // namespace zephrin::carve
