#include "zephrin/fs/timestamps.h"

#include "base/time.h"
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

}  // namespace zephrin::fs
