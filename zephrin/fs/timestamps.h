// File times as the readers report them: UTC texts, whole-second candidate
// times and the packed DOS date and time of FAT and exFAT.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zephrin::fs {

struct CandidateTimestamps;

// "YYYY-MM-DDTHH:MM:SS.ffffffZ" (UTC, floor division for negative seconds).
std::string format_unix_time(std::int64_t seconds, std::uint32_t micros);

// Whole-second file times with their texts; an absent time stays absent.
CandidateTimestamps whole_second_timestamps(std::optional<std::int64_t> created,
                                            std::optional<std::int64_t> modified,
                                            std::optional<std::int64_t> accessed);

// FAT/exFAT packed date and time (fields taken as UTC) plus 10 ms units;
// nullopt for the invalid forms.
std::optional<std::int64_t> dos_datetime_to_unix(std::uint16_t date, std::uint16_t time,
                                                 std::uint8_t centiseconds);

}  // namespace zephrin::fs
