/*
 * Reads and writes the JSON form of a photo's metadata and turns raw EXIF values into stored texts
 * and numbers. Reading goes through the PHOTO_FIELDS table, while writing spells the same keys by
 * hand, so the two must change together. The exif_ functions share no state: the text ones trim
 * their input first, then check it, and a value that breaks a rule becomes nullopt instead of an
 * error.
 */
#include "engine/records/photo_metadata.h"

#include <fmt/format.h>

#include "base/utf16.h"
#include "engine/json/json_values.h"
#include "engine/json/record_support.h"

namespace kld::engine {

namespace {

// The order counts: visit_photo_metadata_field returns a position in this table, where "shutter"
// is 15. Only status and source must be present in an object.
constexpr std::array<FieldSpec<PhotoMetadata>, 16> PHOTO_FIELDS = {{
    KLD_FIELD(PhotoMetadata, status, Required, json_read_string),
    KLD_FIELD(PhotoMetadata, source, Required, json_read_string),
    KLD_FIELD(PhotoMetadata, date_source, Optional, deserialize_option_string),
    KLD_FIELD(PhotoMetadata, date_taken, Optional, deserialize_option_string),
    KLD_FIELD(PhotoMetadata, date_digitized, Optional, deserialize_option_string),
    KLD_FIELD(PhotoMetadata, exif_modified, Optional, deserialize_option_string),
    KLD_FIELD(PhotoMetadata, date_offset, Optional, deserialize_option_string),
    KLD_FIELD(PhotoMetadata, make, Optional, deserialize_option_string),
    KLD_FIELD(PhotoMetadata, model, Optional, deserialize_option_string),
    KLD_FIELD(PhotoMetadata, lens, Optional, deserialize_option_string),
    KLD_FIELD(PhotoMetadata, orientation, Optional, deserialize_option_u32),
    KLD_FIELD(PhotoMetadata, width, Optional, deserialize_option_u32),
    KLD_FIELD(PhotoMetadata, height, Optional, deserialize_option_u32),
    KLD_FIELD(PhotoMetadata, iso, Optional, deserialize_option_u32),
    KLD_FIELD(PhotoMetadata, aperture, Optional, deserialize_option_string),
    KLD_FIELD(PhotoMetadata, shutter, Optional, deserialize_option_string),
}};

// ASCII text up to the first NUL, without leading or trailing blanks.
std::string_view exif_trimmed(std::string_view raw) {
  // Without a NUL, find gives npos and substr keeps the whole text. The cut comes before the
  // trimming, so blanks in front of the NUL go too.
  raw = raw.substr(0, raw.find('\0'));
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!raw.empty() && blank(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && blank(raw.back())) raw.remove_suffix(1);
  return raw;
}

// Reads n decimal digits starting at `from`. It checks no bounds, so callers test the length of s
// first. After a false return, out may hold a partial number.
bool digits(std::string_view s, std::size_t from, std::size_t n, unsigned& out) {
  out = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

bool leap_year(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table. February has 29 days in 2024 and 2000, but 28 in
// 2100.
unsigned days_in_month(unsigned y, unsigned m) {
  static constexpr unsigned DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : DAYS[m - 1];
}

std::optional<std::uint32_t> in_range(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) {
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

}  // namespace

std::expected<PhotoMetadata, JsonError> read_photo_metadata(JsonReader& r) {
  return read_as(r, PHOTO_FIELDS, RecordKind::Open, "struct PhotoMetadata");
}
std::expected<std::optional<PhotoMetadata>, JsonError> deserialize_option_photo_metadata(
    JsonReader& r) {
  return read_optional(r, read_photo_metadata);
}
std::optional<std::size_t> visit_photo_metadata_field(std::string_view key) {
  return open_field_position(PHOTO_FIELDS, key);
}

// Writes the 16 keys in a fixed order, and an absent optional as null instead of leaving its key
// out.
void write_json(JsonOut& o, const PhotoMetadata& v) {
  o.raw("{\"status\":").string(v.status);
  o.raw(",\"source\":").string(v.source);
  o.raw(",\"date_source\":").opt_string(v.date_source);
  o.raw(",\"date_taken\":").opt_string(v.date_taken);
  o.raw(",\"date_digitized\":").opt_string(v.date_digitized);
  o.raw(",\"exif_modified\":").opt_string(v.exif_modified);
  o.raw(",\"date_offset\":").opt_string(v.date_offset);
  o.raw(",\"make\":").opt_string(v.make);
  o.raw(",\"model\":").opt_string(v.model);
  o.raw(",\"lens\":").opt_string(v.lens);
  o.raw(",\"orientation\":").opt_u64(v.orientation);
  o.raw(",\"width\":").opt_u64(v.width);
  o.raw(",\"height\":").opt_u64(v.height);
  o.raw(",\"iso\":").opt_u64(v.iso);
  o.raw(",\"aperture\":").opt_string(v.aperture);
  o.raw(",\"shutter\":").opt_string(v.shutter).raw("}");
}

std::expected<void, CacheStreamError> serialize_photo_metadata(const PhotoMetadata& v,
                                                               CacheValueWriter& w) {
  return serialize_value(v, w);
}

std::optional<std::string> exif_date_text(std::string_view raw) {
  const std::string_view s = exif_trimmed(raw);
  // The length test has to stand first: it makes the fixed indexes here and in the digits calls
  // below valid.
  if (s.size() != 19 || s[4] != ':' || s[7] != ':' || s[10] != ' ' || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  unsigned y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) || !digits(s, 11, 2, h) ||
      !digits(s, 14, 2, mi) || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  // The month is checked before days_in_month uses it as an index; the short-circuit order must
  // stay.
  if (y == 0 || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 ||
      se > 59) {
    return std::nullopt;
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, mo, d, h, mi, se);
}

std::optional<std::string> exif_offset_text(std::string_view raw, bool has_date_taken) {
  if (!has_date_taken) return std::nullopt;
  const std::string_view s = exif_trimmed(raw);
  unsigned h, m;
  // As with dates, the length test comes first and guards the indexes and the digits calls after
  // it.
  if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':' || !digits(s, 1, 2, h) ||
      !digits(s, 4, 2, m) || h > 23 || m > 59) {
    return std::nullopt;
  }
  return std::string(s);
}

std::optional<std::string> exif_ascii_text(std::string_view raw) {
  const std::string_view s = exif_trimmed(raw);
  // The loop below relies on this check: in valid UTF-8 a C2 byte has a byte after it, so s[i + 1]
  // exists, and the lead byte alone tells the length.
  if (s.empty() || !kld::base::is_valid_utf8(s)) return std::nullopt;
  // Walk the code points: C0, DEL and the C1 controls (U+0080-U+009F, C2 80
  // to C2 9F in UTF-8) refuse the value; the cut falls after 160 of them.
  std::size_t chars = 0, cut = s.size();
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return std::nullopt;
    if (c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return std::nullopt;
    // cut == s.size() means that no cut is set yet. The loop runs on after the cut, so a control
    // character past the 160th still refuses the whole value. With 170 three-byte characters the
    // cut falls at byte 480.
    if (chars == 160 && cut == s.size()) cut = i;
    ++chars;
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  return std::string(s.substr(0, cut));
}

std::optional<std::uint32_t> exif_orientation(std::uint32_t v) { return in_range(v, 1, 8); }
std::optional<std::uint32_t> exif_dimension(std::uint32_t v) { return in_range(v, 1, 100'000); }
std::optional<std::uint32_t> exif_iso(std::uint32_t v) { return in_range(v, 1, 10'000'000); }

std::optional<std::string> exif_aperture_text(std::uint32_t n, std::uint32_t d) {
  if (n == 0 || d == 0) return std::nullopt;
  return fmt::format("f/{:.2f}", static_cast<double>(n) / static_cast<double>(d));
}

std::optional<std::string> exif_shutter_text(std::uint32_t n, std::uint32_t d) {
  if (n == 0 || d == 0) return std::nullopt;
  // 2/500 becomes "1/250 s" since 500 % 2 is 0. 3/500 does not divide and stays "3/500 s"; 10/1
  // also keeps its form, as it is not below one second.
  if (n < d && d % n == 0) return fmt::format("1/{} s", d / n);
  return fmt::format("{}/{} s", n, d);
}

}  // namespace kld::engine
