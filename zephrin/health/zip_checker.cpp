// ZIP checker and ZIP package identification over the shared ZIP walker: the
// end record at the end of the content, the central directory it points at,
// the local headers and the CRCs of stored entries. ZIP64 records are not
// read.
#include <fmt/format.h>

#include <algorithm>

#include "base/checked.h"
#include "zephrin/format/search.h"
#include "zephrin/format/zip.h"
#include "zephrin/health/checker.h"

namespace zephrin::health {

namespace {

using zephrin::format::stream_error;
using zephrin::format::StreamWindow;
using zephrin::format::ZipCentralEntry;
using zephrin::format::ZipEndRecord;
using zephrin::fs::ValidationStatus;

// The entries of the central directory the end record points at; nullopt
// when the directory lies outside the content, is larger than the ceiling or
// holds something other than central headers.
StreamResult<std::optional<std::vector<ZipCentralEntry>>> central_directory(
    StreamWindow& window, const ZipEndRecord& end) {
  const std::uint64_t size = end.directory_size;
  // Offset and size both come from the file, so their sum is checked for overflow first; a wrapped
  // sum could otherwise pass the bounds test. A directory that ends exactly at window.end() is
  // accepted.
  auto dir_end = kld::base::checked_add(std::uint64_t{end.directory_offset}, size);
  if (!dir_end || window.end() < *dir_end || size > ZIP_DIRECTORY_MAX) return std::nullopt;
  auto dir = window.read(end.directory_offset, size);
  if (!dir) return std::unexpected(stream_error(dir.error()));
  return zephrin::format::zip_central_entries(*dir);
}

// The end record and the directory's entries, or why there are none.
struct Directory {
  std::optional<ZipEndRecord> end;
  std::optional<std::vector<ZipCentralEntry>> entries;
};

// Keeps two kinds of failure apart: a stream error is returned as unexpected, while a format
// problem leaves a field empty. Without an end record both fields are empty; with an unusable
// directory only entries is.
StreamResult<Directory> read_directory(StreamWindow& window) {
  Directory d;
  auto end = zephrin::format::find_zip_end_record(window, ZIP_TAIL_MAX);
  if (!end) return std::unexpected(stream_error(end.error()));
  d.end = *end;
  if (!d.end) return d;
  auto entries = central_directory(window, *d.end);
  if (!entries) return std::unexpected(entries.error());
  d.entries = std::move(*entries);
  return d;
}

}  // namespace

// Identification is best effort: a read error, a missing end record, an unusable directory and an
// unknown set of names all give nullopt. The decision rests on the entry names alone, passed in
// directory order; no local header is read.
std::optional<FileTypeDetection> identify_zip_package(ByteStream& stream,
                                                      std::uint64_t content_len) {
  StreamWindow window(stream, content_len);
  auto dir = read_directory(window);
  if (!dir || !dir->entries) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(dir->entries->size());
  for (const auto& e : *dir->entries) names.push_back(e.name);
  auto package = zephrin::format::zip_package(names);
  if (!package) return std::nullopt;
  return FileTypeDetection{package->type_id, package->description, package->extension};
}

StreamResult<ValidationResult> ZipChecker::check(ByteStream& stream, std::uint64_t content_len,
                                                 std::uint64_t limit) const {
  ValidationResult r;
  auto& checks = r.checks;
  StreamWindow window(stream, content_len);

  // Content shorter than four bytes is read at its own length, so the request never runs past the
  // end.
  auto head = window.read(0, std::min<std::uint64_t>(content_len, 4));
  if (!head) return std::unexpected(stream_error(head.error()));
  // An archive without entries has no local header and starts directly with its end record, so
  // either signature is accepted.
  if (zephrin::format::starts_with(*head, "PK\x03\x04") ||
      zephrin::format::starts_with(*head, "PK\x05\x06")) {
    checks.push_back({"ZIP signature", true, "local file header signature present"});
  } else {
    checks.push_back({"ZIP signature", false, "missing PK signature"});
    return finish_checks(std::move(r));
  }

  // A stream error ends the check without a result, whereas damage to the archive is recorded as a
  // failed check in a result that is still returned.
  auto dir = read_directory(window);
  if (!dir) return std::unexpected(dir.error());
  if (!dir->end) {
    checks.push_back(
        {"End of central directory", false, "not found near the end of the file (truncated?)"});
    return finish_checks(std::move(r));
  }
  const ZipEndRecord& end = *dir->end;
  checks.push_back(
      {"End of central directory", true, fmt::format("found at offset {}", end.offset)});
  if (!dir->entries) {
    checks.push_back({"Central directory", false, "unreadable or inconsistent"});
    return finish_checks(std::move(r));
  }
  const auto& entries = *dir->entries;
  std::uint64_t declared = end.total_entries;
  // The count field of the end record is 16 bits wide, and 65535 is also the marker that the real
  // count is in a ZIP64 record, so that value matches any number of entries. Otherwise 3 entries
  // found with 4 declared fails.
  if (entries.size() == declared || declared == 65'535)
    checks.push_back({"Central directory", true, fmt::format("{} entries", entries.size())});
  else
    checks.push_back({"Central directory", false,
                      fmt::format("{} entries found, {} declared", entries.size(), declared)});

  // Bounds the bytes put through the CRC by the caller's limit and the fixed ceiling, whichever is
  // smaller.
  const std::uint64_t budget = std::min(limit, ZIP_CHECKSUM_MAX);
  std::uint64_t checksummed = 0, bad = 0, checked = 0, mismatches = 0;
  // Caps the header reads for a huge directory; entries past the cap count neither as bad nor as
  // checked.
  std::size_t examined = std::min(entries.size(), ZIP_MAX_LOCAL_HEADERS);
  for (std::size_t i = 0; i < examined; ++i) {
    const ZipCentralEntry& e = entries[i];
    auto local = zephrin::format::zip_local_header_at(window, e.local_header_offset);
    if (!local) return std::unexpected(stream_error(local.error()));
    if (!*local) {
      ++bad;
      continue;
    }
    // Only stored data (method 0) can be compared with its CRC without decompressing. An entry
    // that would exceed the budget is skipped, not the end of the loop, so later smaller ones can
    // still fit: with a budget of 100 and sizes 60, 50 and 30, the first and third are read, 90
    // bytes in all.
    if (e.method != 0 || e.compressed_size == 0 || checksummed + e.compressed_size > budget)
      continue;
    // The data start is taken from the local header, because its name and extra fields may differ
    // in length from those in the central directory.
    const std::uint64_t data = (*local)->data_offset(e.local_header_offset);
    auto data_end = kld::base::checked_add(data, e.compressed_size);
    if (!data_end || *data_end > content_len) {
      // Data running past the content is counted with the bad local headers, and its CRC is not
      // computed.
      ++bad;
      continue;
    }
    auto crc = zephrin::format::crc32_of(window, data, e.compressed_size);
    if (!crc) return std::unexpected(stream_error(crc.error()));
    ++checked;
    if (*crc != e.crc32) ++mismatches;
    checksummed += e.compressed_size;
  }

  if (bad != 0)
    checks.push_back({"Local headers", false,
                      fmt::format("{} entries have missing or invalid local headers", bad)});
  else
    checks.push_back({"Local headers", true, "every checked entry has a valid local header"});
  // When no entry was eligible for a CRC, the check is left out instead of being reported as
  // passed.
  if (checked != 0) {
    if (mismatches != 0)
      checks.push_back(
          {"Entry CRC32", false,
           fmt::format("{} of {} stored entries have CRC mismatches", mismatches, checked)});
    else
      checks.push_back({"Entry CRC32", true, fmt::format("{} stored entries verified", checked)});
  }
  return finish_checks(std::move(r));
}

}  // namespace zephrin::health
