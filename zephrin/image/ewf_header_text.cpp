/*
 * Turns header-section bytes into a record whose present fields are trimmed and non-empty. Bytes
 * first become UTF-8, strictly from marked UTF-16LE or lossily otherwise; the text is then cut
 * into lines and tab-separated parts, and keys are paired with values by position. The helpers
 * pass views into the caller's text, which must outlive them, and strings are copied only when a
 * field is stored. One key table drives both the parser and has_any_field. White space is judged
 * by Unicode scalar value, so trimming and date splitting step through whole UTF-8 sequences.
 */
#include "zephrin/image/ewf_header_text.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <vector>

#include "base/time.h"
#include "base/utf16.h"

namespace zephrin::image {

namespace {

// Unicode White_Space.
bool is_white_space(char32_t c) {
  // U+200B, the zero-width space, lies just past the 2000 to 200A range and is not trimmed.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the scalar value starting at text[i] of a valid UTF-8 text and
// returns its byte length.
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& out) {
  // Requires i < text.size(). The lead byte alone sets the length: E3 80 80 gives 3 bytes, and 3,
  // then 3 << 6, then that << 6 again yields 0x3000.
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  // Keeps the loop below from reading past the end if a sequence is cut off. The length stays at
  // least 1, so callers that advance by it make progress.
  if (i + len > text.size()) len = text.size() - i;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k)
    c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  out = c;
  return len;
}

// Start of the scalar value that ends just before text[end].
std::size_t previous_start(std::string_view text, std::size_t end) {
  // Requires end > 0. Continuation bytes have the form 10xxxxxx, so for "ok" followed by E3 80 80
  // and end 5 it steps back from 4 to 2.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    const std::size_t len = decode_at(text, begin, c);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  // The first loop stopped at a character that is not white space, so this one stops there at the
  // latest. For text that is all white space begin equals end and the result is empty.
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    char32_t c;
    decode_at(text, start, c);
    if (!is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// A run of white space counts as one separator, so no part is empty. split_tabs differs on purpose
// of position: there an empty part holds a place.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t i = 0, part_start = 0;
  bool in_part = false;
  while (i < text.size()) {
    char32_t c;
    const std::size_t len = decode_at(text, i, c);
    if (is_white_space(c)) {
      if (in_part) parts.push_back(text.substr(part_start, i - part_start));
      in_part = false;
    } else if (!in_part) {
      in_part = true;
      part_start = i;
    }
    i += len;
  }
  // The last part has no white space after it to close it.
  if (in_part) parts.push_back(text.substr(part_start));
  return parts;
}

// An optional sign followed by decimal digits only, within the i64 range.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Collected unsigned, since the magnitude of the smallest i64 does not fit in an i64.
  std::uint64_t magnitude = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. With
    // 1844674407370955161 so far, a digit 5 still fits and a digit 6 is refused.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The smallest value is returned directly; casting its magnitude and negating it would
    // overflow.
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Lines split at line feeds; a final line feed does not open an empty line.
// Carriage returns at a line's end are not part of it.
std::vector<std::string_view> header_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Must be computed while end may still be npos. Adding 1 to npos would wrap to 0 and restart
    // the scan.
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Empty lines in the middle are kept, because the parser finds keys and values by counting
    // lines from "main".
    lines.push_back(line);
    start = next;
  }
  return lines;
}

// Keeps empty parts so that keys and values stay aligned: "a\t\tb" gives three parts, and an empty
// line gives one empty part.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      parts.push_back(line.substr(start));
      return parts;
    }
    parts.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

using Field = std::optional<std::string> EwfAcquisitionHeader::*;
struct KeyField {
  std::string_view key;
  Field field;
  bool is_date;
};
// Keys match exactly, including case. The array size must equal the number of entries: a spare
// slot would hold a null member pointer, which has_any_field would follow.
constexpr std::array<KeyField, 11> kKeys{{
    {"c", &EwfAcquisitionHeader::case_number, false},
    {"n", &EwfAcquisitionHeader::evidence_number, false},
    {"a", &EwfAcquisitionHeader::description, false},
    {"e", &EwfAcquisitionHeader::examiner, false},
    {"t", &EwfAcquisitionHeader::notes, false},
    {"m", &EwfAcquisitionHeader::acquisition_date, true},
    {"u", &EwfAcquisitionHeader::system_date, true},
    {"av", &EwfAcquisitionHeader::acquisition_software, false},
    {"ov", &EwfAcquisitionHeader::acquisition_platform, false},
    {"md", &EwfAcquisitionHeader::model, false},
    {"sn", &EwfAcquisitionHeader::serial_number, false},
}};

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) { return kld::base::utf8_lossy(bytes); }

ImageResult<std::string> decode_acquisition_header_text(std::span<const std::uint8_t> bytes) {
  // The size is tested first so that inputs of zero or one byte are not read past their end; they
  // take the UTF-8 path.
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    auto text = kld::base::utf16le_to_utf8(bytes.subspan(2));
    if (!text)
      return std::unexpected(ImageError::malformed(ImageFormat::Ewf, EWF_INVALID_UTF16_HEADER));
    return std::move(*text);
  }
  return decode_utf8_lossy(std::string(bytes.begin(), bytes.end()));
}

std::optional<EwfAcquisitionHeader> parse_acquisition_header(std::string_view text) {
  const auto lines = header_lines(text);
  std::size_t main = 0;
  while (main < lines.size() && lines[main] != "main") ++main;
  // Also covers a missing "main": main then equals lines.size(), so the sum is past the end.
  if (main + 2 >= lines.size()) return std::nullopt;
  const auto keys = split_tabs(lines[main + 1]);
  const auto values = split_tabs(lines[main + 2]);
  EwfAcquisitionHeader header;
  const std::size_t count = std::min(keys.size(), values.size());
  for (std::size_t i = 0; i < count; ++i) {
    // A repeated key overwrites the earlier value, so the last one wins.
    for (const auto& k : kKeys) {
      if (keys[i] != k.key) continue;
      const std::string_view value = trim_white_space(values[i]);
      // Upholds the record's rule that a present field is never empty, and lets an empty repeat
      // clear an earlier value.
      if (value.empty()) {
        (header.*k.field).reset();
      } else {
        header.*k.field = k.is_date ? normalize_header_date(value) : std::string(value);
      }
    }
  }
  return header;
}

std::string normalize_header_date(std::string_view value) {
  const auto parts = split_white_space(value);
  // Only the count and integer form are checked, not calendar ranges, so month 13 passes through.
  // A part that fails to parse leads on to the Unix-time test.
  if (parts.size() == 6) {
    std::array<std::int64_t, 6> v{};
    bool all = true;
    for (std::size_t i = 0; i < 6 && all; ++i) {
      auto n = parse_i64(parts[i]);
      if (!n)
        all = false;
      else
        v[i] = *n;
    }
    if (all)
      return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", v[0], v[1], v[2], v[3], v[4],
                         v[5]);
  }
  // The whole value must be one integer. The upper bound is 9999-12-31T23:59:59, which keeps the
  // year at four digits.
  if (auto seconds = parse_i64(value); seconds && *seconds >= 1 && *seconds <= 253'402'300'799)
    return kld::base::format_unix_time(*seconds, 0);
  return std::string(value);
}

bool has_any_field(const EwfAcquisitionHeader& header) {
  // Walks the key table, so a member that is not listed there would not count.
  for (const auto& k : kKeys)
    if ((header.*k.field).has_value()) return true;
  return false;
}

}  // namespace zephrin::image
