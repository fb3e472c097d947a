/*
 * Fills a photo record from the tags of a TIFF structure. The walker hands out directories one at
 * a time; each wanted entry has its size checked, its value fetched from the entry or from
 * elsewhere in the bytes, and the result turned into a record field by a rule for that tag. An
 * Exif link found on the way is queued on the same walker, so the loop in walk_exif_tags reaches
 * it later. The record's status is settled only after the last directory.
 */
#include "engine/preview/exif_walk.h"

#include <string>
#include <string_view>

namespace kld::engine {

namespace {

constexpr std::uint16_t TAG_MAKE = 271, TAG_MODEL = 272, TAG_ORIENTATION = 274, TAG_DATE_TIME = 306,
                        TAG_EXIF_IFD = 34665;
constexpr std::uint16_t TAG_EXPOSURE = 33434, TAG_FNUMBER = 33437, TAG_ISO = 34855,
                        TAG_ORIGINAL = 36867, TAG_DIGITIZED = 36868, TAG_OFFSET_ORIGINAL = 36881,
                        TAG_WIDTH = 40962, TAG_HEIGHT = 40963, TAG_LENS = 42036;
constexpr std::uint16_t TIFF_ASCII = 2, TIFF_RATIONAL = 5;

// Bytes per element of the five types read; 0 for any other.
std::uint32_t type_size(std::uint16_t type) {
  switch (type) {
    case TIFF_ASCII:
      return 1;
    case TIFF_SHORT:
      return 2;
    case TIFF_LONG:
    case TIFF_IFD:
      return 4;
    case TIFF_RATIONAL:
      return 8;
    default:
      return 0;
  }
}

// The two kinds of directory have separate tag lists, so an exposure tag in the first directory is
// ignored. The Exif list leaves out the link tag, so an Exif directory cannot queue another one.
bool wanted(std::uint16_t tag, bool exif_directory) {
  if (!exif_directory)
    return tag == TAG_MAKE || tag == TAG_MODEL || tag == TAG_ORIENTATION || tag == TAG_DATE_TIME ||
           tag == TAG_EXIF_IFD;
  switch (tag) {
    case TAG_EXPOSURE:
    case TAG_FNUMBER:
    case TAG_ISO:
    case TAG_ORIGINAL:
    case TAG_DIGITIZED:
    case TAG_OFFSET_ORIGINAL:
    case TAG_WIDTH:
    case TAG_HEIGHT:
    case TAG_LENS:
      return true;
    default:
      return false;
  }
}

// The view borrows the bytes and spans the entry's whole count, including a terminating zero if
// one is stored; the text rules receive it as it is.
std::string_view as_text(std::span<const std::uint8_t> v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

// Turns directory entries into record fields. One object must serve the whole walk, because the
// allowance of out-of-line values is shared by all its directories.
class TagWalk {
 public:
  TagWalk(TiffWalker& walker, PhotoMetadata& record) : walker_(walker), r_(record) {}

  void directory(const TiffDirectory& dir) {
    const bool exif = dir.kind != 0;
    for (const TiffEntry& e : dir.entries) {
      if (!wanted(e.tag, exif)) continue;
      const std::uint32_t size = type_size(e.type);
      if (e.count == 0 || size == 0) continue;
      // Multiplied in 64 bits: a count of 536,870,912 rationals of 8 bytes is 4,294,967,296, which
      // would wrap to 0 in 32 bits and pass the size check.
      const std::uint64_t bytes = static_cast<std::uint64_t>(e.count) * size;
      if (bytes > EXIF_MAX_VALUE_BYTES) continue;
      std::optional<std::span<const std::uint8_t>> value = walker_.inline_bytes(e, size);
      if (!value) {
        // With the allowance spent, out-of-line values are skipped but the loop goes on, as later
        // entries may hold theirs inline.
        if (out_of_line_left_ == 0) continue;
        // Charged before the offset is checked or read, so entries with bad offsets also use up
        // the allowance and the number of reads stays bounded.
        --out_of_line_left_;
        const std::uint32_t at = walker_.value_offset(e);
        if (at < EXIF_MIN_OFFSET) continue;
        value = walker_.bytes().read(at, bytes, scratch_);
        if (!value) continue;
      }
      take(e, *value, exif);
    }
  }

 private:
  std::optional<std::uint32_t> integer(const TiffEntry& e) const {
    return walker_.single_integer(e);
  }

  // Passes a single integer through a rule that may itself refuse it; a missing integer and a
  // refused one both leave the field absent.
  template <typename Rule>
  std::optional<std::uint32_t> ranged(const TiffEntry& e, Rule rule) const {
    auto v = integer(e);
    return v ? rule(*v) : std::nullopt;
  }

  // Numerator and denominator are two 32-bit numbers at bytes 0 and 4 of the value, so 28 and 10
  // reach the text function as 28/10. A zero in either place gives no text, which also keeps a
  // zero divisor away from it.
  std::optional<std::string> rational(const TiffEntry& e, std::span<const std::uint8_t> v,
                                      std::optional<std::string> (*text)(std::uint32_t,
                                                                         std::uint32_t)) const {
    if (e.type != TIFF_RATIONAL || e.count != 1) return std::nullopt;
    const auto n = walker_.u32(v), d = walker_.u32(v, 4);
    if (!n || !d || *n == 0 || *d == 0) return std::nullopt;
    return text(*n, *d);
  }

  std::optional<std::string> ascii(const TiffEntry& e, std::span<const std::uint8_t> v,
                                   std::optional<std::string> (*rule)(std::string_view)) const {
    if (e.type != TIFF_ASCII) return std::nullopt;
    return rule(as_text(v));
  }

  static std::optional<std::string> offset_rule(std::string_view raw) {
    // Kept for now; dropped at the end when no date taken was found.
    return exif_offset_text(raw, true);
  }

  // Stores one value under its tag. Each assignment replaces the field, so when a tag is repeated
  // the last entry handled decides, even if its value is refused and the field becomes absent.
  void take(const TiffEntry& e, std::span<const std::uint8_t> v, bool exif) {
    if (!exif) {
      switch (e.tag) {
        case TAG_MAKE:
          r_.make = ascii(e, v, exif_ascii_text);
          return;
        case TAG_MODEL:
          r_.model = ascii(e, v, exif_ascii_text);
          return;
        case TAG_DATE_TIME:
          r_.exif_modified = ascii(e, v, exif_date_text);
          return;
        case TAG_ORIENTATION:
          r_.orientation = ranged(e, exif_orientation);
          return;
        case TAG_EXIF_IFD:
          // Kind 1 makes directory() use the Exif tag list when this link is walked. It is only
          // queued here, so the current directory is finished first.
          if (auto link = integer(e)) walker_.push(*link, 1);
          return;
      }
      return;
    }
    switch (e.tag) {
      case TAG_ORIGINAL:
        r_.date_taken = ascii(e, v, exif_date_text);
        return;
      case TAG_DIGITIZED:
        r_.date_digitized = ascii(e, v, exif_date_text);
        return;
      case TAG_OFFSET_ORIGINAL:
        r_.date_offset = ascii(e, v, offset_rule);
        return;
      case TAG_LENS:
        r_.lens = ascii(e, v, exif_ascii_text);
        return;
      case TAG_WIDTH:
        r_.width = ranged(e, exif_dimension);
        return;
      case TAG_HEIGHT:
        r_.height = ranged(e, exif_dimension);
        return;
      case TAG_ISO:
        r_.iso = ranged(e, exif_iso);
        return;
      case TAG_FNUMBER:
        r_.aperture = rational(e, v, exif_aperture_text);
        return;
      case TAG_EXPOSURE:
        r_.shutter = rational(e, v, exif_shutter_text);
        return;
    }
  }

  TiffWalker& walker_;
  PhotoMetadata& r_;
  std::uint32_t out_of_line_left_ = EXIF_MAX_OUT_OF_LINE;
  // Reused by each out-of-line read, so a value must be turned into its field by take() before the
  // next entry is read.
  std::vector<std::uint8_t> scratch_;
};

constexpr TiffWalkLimits EXIF_WALK_LIMITS{
    .max_directories = EXIF_MAX_DIRECTORIES,
    .min_offset = EXIF_MIN_OFFSET,
    .min_entries = 1,
    .max_entries = EXIF_MAX_ENTRIES,
    .next_link = false,
    .trim_pending = true,
};

}  // namespace

PhotoMetadata new_photo_metadata(std::string_view source, std::string_view status) {
  PhotoMetadata r;
  r.source = source;
  r.status = status;
  return r;
}

bool photo_has_data(const PhotoMetadata& r) {
  return r.date_taken || r.date_digitized || r.exif_modified || r.make || r.model || r.lens ||
         r.orientation || r.width || r.height || r.iso || r.aperture || r.shutter;
}

void walk_exif_tags(TiffBytes& bytes, PhotoMetadata& record) {
  // Declared outside the read so that it outlives the header bytes, which may lie in it.
  std::vector<std::uint8_t> scratch;
  auto head = bytes.read(0, 8, scratch);
  const auto header = head ? parse_tiff_header(*head) : std::nullopt;
  if (header) {
    TiffWalker walker(bytes, header->little_endian, EXIF_WALK_LIMITS);
    TagWalk tags(walker, record);
    walker.push(header->first_directory, 0);
    while (auto dir = walker.next()) tags.directory(*dir);
  }
  // Runs after every directory, because the offset can be met before the date it belongs to. A
  // failed header also comes through here, and a record without data keeps the status it was
  // given.
  if (!record.date_taken) record.date_offset.reset();
  if (photo_has_data(record)) {
    record.status = PHOTO_FOUND;
    if (record.date_taken) record.date_source = record.source;
  }
}

}  // namespace kld::engine
