// The EXIF facts of one photo candidate, their JSON form, and the rules that
// turn raw EXIF values into the stored texts and numbers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/json/json_reader.h"
#include "engine/json/json_writer.h"

namespace kld::engine {

struct PhotoMetadata {
  std::string status;
  std::string source;
  std::optional<std::string> date_source;
  std::optional<std::string> date_taken;
  std::optional<std::string> date_digitized;
  std::optional<std::string> exif_modified;
  std::optional<std::string> date_offset;
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::string> lens;
  std::optional<std::uint32_t> orientation;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> iso;
  std::optional<std::string> aperture;
  std::optional<std::string> shutter;
  bool operator==(const PhotoMetadata&) const = default;
};

std::expected<PhotoMetadata, JsonError> read_photo_metadata(JsonReader& r);
std::expected<std::optional<PhotoMetadata>, JsonError> deserialize_option_photo_metadata(
    JsonReader& r);
std::optional<std::size_t> visit_photo_metadata_field(std::string_view key);
void write_json(JsonOut& o, const PhotoMetadata& v);
std::expected<void, CacheStreamError> serialize_photo_metadata(const PhotoMetadata& v,
                                                               CacheValueWriter& w);

// "YYYY:MM:DD HH:MM:SS" (ASCII up to the first NUL, trimmed) of a real
// Gregorian date and time as "YYYY-MM-DDTHH:MM:SS"; anything else is none.
std::optional<std::string> exif_date_text(std::string_view raw);
// "+HH:MM" or "-HH:MM" (hours 00-23, minutes 00-59), kept only beside a
// capture date.
std::optional<std::string> exif_offset_text(std::string_view raw, bool has_date_taken);
// Maker, model and lens: the text up to the first NUL, trimmed; none when
// empty, not UTF-8 or holding a control character (C0, DEL or C1); its first
// 160 characters.
std::optional<std::string> exif_ascii_text(std::string_view raw);
std::optional<std::uint32_t> exif_orientation(std::uint32_t value);  // 1 to 8
std::optional<std::uint32_t> exif_dimension(std::uint32_t value);    // 1 to 100,000
std::optional<std::uint32_t> exif_iso(std::uint32_t value);          // 1 to 10,000,000
// "f/" and the FNumber with two decimals (28/10 gives "f/2.80").
std::optional<std::string> exif_aperture_text(std::uint32_t numerator, std::uint32_t denominator);
// "1/250 s" when the numerator divides a larger denominator, else "n/d s".
std::optional<std::string> exif_shutter_text(std::uint32_t numerator, std::uint32_t denominator);

}  // namespace kld::engine
