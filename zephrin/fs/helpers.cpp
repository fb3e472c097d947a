#include "zephrin/fs/helpers.h"

#include <fmt/format.h>

#include "base/decimal.h"
#include "base/time.h"
#include "base/utf16.h"
#include "zephrin/block/read.h"
#include "zephrin/fs/candidate.h"

namespace zephrin::fs {

std::string format_unix_time(std::int64_t seconds, std::uint32_t micros) {
  return kld::base::format_unix_time(seconds, micros);
}

CandidateTimestamps whole_second_timestamps(std::optional<std::int64_t> created,
                                            std::optional<std::int64_t> modified,
                                            std::optional<std::int64_t> accessed) {
  const auto text = [](const std::optional<std::int64_t>& t) -> std::optional<std::string> {
    if (!t) return std::nullopt;
    return format_unix_time(*t, 0);
  };
  CandidateTimestamps out;
  out.created = created;
  out.modified = modified;
  out.accessed = accessed;
  out.created_iso = text(created);
  out.modified_iso = text(modified);
  out.accessed_iso = text(accessed);
  return out;
}

std::optional<std::int64_t> dos_datetime_to_unix(std::uint16_t date, std::uint16_t time,
                                                 std::uint8_t centiseconds) {
  const unsigned day = date & 0x1F;
  const unsigned month = (date >> 5) & 0x0F;
  const unsigned year = 1980 + (date >> 9);
  const unsigned half_seconds = time & 0x1F;
  const unsigned minute = (time >> 5) & 0x3F;
  const unsigned hour = time >> 11;
  if (date == 0 || month < 1 || month > 12 || day == 0) return std::nullopt;
  if (half_seconds > 29 || time > 0xBFFF || minute > 59) return std::nullopt;
  // A day past the month's end carries into the next month.
  return kld::base::days_from_civil(year, month, day) * 86400 + std::int64_t{hour} * 3600 +
         std::int64_t{minute} * 60 + 2 * std::int64_t{half_seconds} + centiseconds / 100;
}

std::string group_thousands(std::uint64_t value) {
  const std::string digits = fmt::format("{}", value);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string printable_ascii(std::span<const std::uint8_t> field) {
  std::string out;
  for (std::uint8_t b : field) {
    if (b == 0) break;
    out.push_back(b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '?');
  }
  return out;
}

std::optional<std::string> utf16le_to_string(std::span<const std::uint8_t> bytes) {
  return kld::base::utf16le_to_utf8(bytes);
}

std::string utf16le_to_string_lossy(std::span<const std::uint8_t> bytes) {
  return kld::base::utf16le_to_utf8_lossy(bytes);
}

namespace {
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::pair<std::uint64_t, std::optional<std::string>>> parse_carved_token(
    std::string_view text) {
  text = trim_ascii_space(text);
  if (text.empty() || text.front() != 'c') return std::nullopt;
  text.remove_prefix(1);
  std::string_view number = text;
  std::optional<std::string> rest;
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    number = text.substr(0, colon);
    const std::string_view after = text.substr(colon + 1);
    if (!after.empty()) rest = std::string(after);
  }
  const auto offset = kld::base::parse_u64_decimal(number);
  if (!offset) return std::nullopt;
  return std::pair{*offset, std::move(rest)};
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    // Length of a well-formed UTF-8 sequence starting here, 0 when none.
    std::size_t n = 0;
    if (b < 0x80)
      n = 1;
    else if (b >= 0xC2 && b <= 0xF4)
      n = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (n > 1 && (i + n > text.size() || !kld::base::is_valid_utf8(text.substr(i, n)))) n = 0;
    if (n == 0) {
      out += fmt::format("\\x{:02x}", b);
      ++i;
      continue;
    }
    if (n == 1) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case 0:
          out += "\\0";
          break;
        default:
          if (b < 0x20 || b == 0x7F)
            out += fmt::format("\\u{{{:x}}}", b);
          else
            out.push_back(static_cast<char>(b));
      }
    } else if (n == 2 && b == 0xC2 && static_cast<std::uint8_t>(text[i + 1]) < 0xA0) {
      // U+0080..U+009F are control characters too.
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint8_t>(text[i + 1]));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += "\"";
  return out;
}

std::string fallback_name(const RecoveryCandidate& candidate) {
  if (candidate.original_name) return *candidate.original_name;
  if (const auto* carved = std::get_if<CarvedObject>(&candidate.filesystem_object)) {
    return fmt::format("carved-{:012}.{}", carved->offset, carved->extension);
  }
  return "unnamed-" + object_id_token(candidate.filesystem_object);
}

zephrin::block::BlockResult<std::optional<std::vector<std::uint8_t>>> read_probe_sector(
    const zephrin::block::BlockSource& source, ProbeMatch& match) {
  if (source.len() < 512) {
    match.findings.push_back({"source shorter than a boot sector", false});
    return std::nullopt;
  }
  auto sector = zephrin::block::read_exact_at(source, 0, 512);
  if (!sector) return std::unexpected(sector.error());
  return std::optional(std::move(*sector));
}

void note_invalid_boot_sector(ProbeMatch& match, std::string_view reason) {
  match.findings.push_back({fmt::format("boot sector fails validation: {}", reason), false});
  match.confidence = 25;
}

}  // namespace zephrin::fs
