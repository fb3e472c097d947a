// Calendar arithmetic shared by the file-system readers and the image readers.
#pragma once

#include <cstdint>
#include <string>

namespace kld::base {

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12; a day past
// the month's end simply carries on).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
CivilDate civil_from_days(std::int64_t days);

// "YYYY-MM-DDTHH:MM:SS.ffffffZ": floor division for negative seconds, the year
// zero-padded to at least 4 digits and as long as it needs to be, the second
// argument taken modulo 1,000,000.
std::string format_unix_time(std::int64_t seconds, std::uint32_t micros);

}  // namespace kld::base
