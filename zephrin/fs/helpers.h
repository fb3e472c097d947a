// Small pieces the file-system readers share: times, DOS dates, numbers,
// on-disk text, the name of a candidate that has none, and the opening read
// of a boot-sector probe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zephrin/block/block_source.h"
#include "zephrin/fs/object_id.h"
#include "zephrin/fs/probe.h"

namespace zephrin::fs {

struct CandidateTimestamps;
struct RecoveryCandidate;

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

// 1234567 -> "1,234,567".
std::string group_thousands(std::uint64_t value);

// Bytes up to the first NUL; anything outside 0x20..0x7E becomes '?'.
std::string printable_ascii(std::span<const std::uint8_t> field);

// Strict: odd length or an unpaired surrogate gives nullopt.
std::optional<std::string> utf16le_to_string(std::span<const std::uint8_t> bytes);
// Lossy: trailing odd byte ignored, unpaired surrogates become U+FFFD.
std::string utf16le_to_string_lossy(std::span<const std::uint8_t> bytes);

// The text without leading and trailing ASCII white space (space, \t, \n,
// \v, \f, \r).
std::string_view trim_ascii_space(std::string_view text);

// "c<offset>[:<rest>]" after trimming white space; an empty rest is absent.
std::optional<std::pair<std::uint64_t, std::optional<std::string>>> parse_carved_token(
    std::string_view text);

// The text in double quotes, escaped as in a quoted string literal (quote,
// backslash, newline, return, tab and NUL by a backslash; other control
// characters as \u{hex}; bytes that are not UTF-8 as \x{hex}). Reference
// texts are shown this way in error messages.
std::string quoted_text(std::string_view text);

// The candidate's name when it has one (even empty), else
// "carved-%012u.<ext>" for carved objects or "unnamed-<token>".
std::string fallback_name(const RecoveryCandidate& candidate);

// The first 512 bytes of the source for a boot-sector probe; nullopt, with
// the finding that says so added to `match`, when the source is shorter.
zephrin::block::BlockResult<std::optional<std::vector<std::uint8_t>>> read_probe_sector(
    const zephrin::block::BlockSource& source, ProbeMatch& match);
// A boot sector that names the family but fails validation: the finding
// with the reason, and the weak confidence such a sector earns.
void note_invalid_boot_sector(ProbeMatch& match, std::string_view reason);

}  // namespace zephrin::fs
