// ZIP checker and ZIP package identification. The structures are read with
// bounds-checked field reads; ZIP64 records are not read.
#include <fmt/format.h>

#include <algorithm>

#include "base/checked.h"
#include "base/endian.h"
#include "zephrin/health/checker.h"
#include "zephrin/health/text.h"

namespace zephrin::health {

using kld::base::le16;
using kld::base::le32;
using zephrin::fs::ValidationStatus;

namespace {

constexpr std::uint8_t EOCD_SIG[4] = {0x50, 0x4B, 0x05, 0x06};
constexpr std::uint8_t CDH_SIG[4] = {0x50, 0x4B, 0x01, 0x02};
constexpr std::uint8_t LFH_SIG[4] = {0x50, 0x4B, 0x03, 0x04};
constexpr std::size_t EOCD_LEN = 22;
constexpr std::size_t CDH_LEN = 46;
constexpr std::size_t LFH_LEN = 30;
constexpr std::size_t CRC_PIECE = 65'536;

bool has_sig(std::span<const std::uint8_t> b, std::size_t at, const std::uint8_t (&sig)[4]) {
  return at <= b.size() && b.size() - at >= 4 && std::equal(sig, sig + 4, b.begin() + at);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::uint16_t EndOfCentralDirectory::total_entries() const { return le16(bytes, 10).value_or(0); }
std::uint32_t EndOfCentralDirectory::directory_size() const { return le32(bytes, 12).value_or(0); }
std::uint32_t EndOfCentralDirectory::directory_offset() const {
  return le32(bytes, 16).value_or(0);
}

StreamResult<std::optional<EndOfCentralDirectory>> find_end_of_central_directory(
    ByteStream& stream, std::uint64_t content_len) {
  if (content_len <= 21) return std::nullopt;
  std::uint64_t tail_len = std::min(content_len, ZIP_TAIL_MAX);
  std::uint64_t tail_start = content_len - tail_len;
  auto tail = read_stream_at(stream, tail_start, tail_len);
  if (!tail) return std::unexpected(tail.error());
  const auto& t = *tail;
  // The comment must end exactly at the end of the content.
  for (std::size_t pos = t.size() - EOCD_LEN + 1; pos-- > 0;) {
    if (!has_sig(t, pos, EOCD_SIG)) continue;
    auto comment = le16(t, pos + 20);
    if (!comment || *comment != t.size() - pos - EOCD_LEN) continue;
    EndOfCentralDirectory e;
    e.offset = tail_start + pos;
    e.bytes.assign(t.begin() + static_cast<std::ptrdiff_t>(pos), t.end());
    return e;
  }
  return std::nullopt;
}

StreamResult<std::optional<std::vector<CentralDirectoryEntry>>> read_central_directory(
    ByteStream& stream, std::uint64_t offset, std::uint64_t size, std::uint64_t content_len) {
  auto end = kld::base::checked_add(offset, size);
  if (!end || content_len < *end || size > ZIP_DIRECTORY_MAX) return std::nullopt;
  auto dir = read_stream_at(stream, offset, size);
  if (!dir) return std::unexpected(dir.error());
  std::span<const std::uint8_t> d = *dir;
  std::vector<CentralDirectoryEntry> entries;
  std::size_t pos = 0;
  while (d.size() - pos >= CDH_LEN) {
    if (!has_sig(d, pos, CDH_SIG)) return std::nullopt;
    std::uint16_t name_len = *le16(d, pos + 28);
    std::uint16_t extra_len = *le16(d, pos + 30);
    std::uint16_t comment_len = *le16(d, pos + 32);
    CentralDirectoryEntry e;
    e.method = *le16(d, pos + 10);
    e.crc32 = *le32(d, pos + 16);
    e.compressed_size = *le32(d, pos + 20);
    e.local_header_offset = *le32(d, pos + 42);
    if (auto name = kld::base::sub(d, pos + CDH_LEN, name_len)) e.name = utf8_lossy(*name);
    entries.push_back(std::move(e));
    std::size_t step = CDH_LEN + name_len + extra_len + comment_len;
    if (step > d.size() - pos) break;
    pos += step;
  }
  return entries;
}

std::optional<FileTypeDetection> identify_zip_package(ByteStream& stream,
                                                      std::uint64_t content_len) {
  auto eocd = find_end_of_central_directory(stream, content_len);
  if (!eocd || !*eocd) return std::nullopt;
  auto dir = read_central_directory(stream, (*eocd)->directory_offset(), (*eocd)->directory_size(),
                                    content_len);
  if (!dir || !*dir) return std::nullopt;
  const auto& entries = **dir;
  auto has = [&](std::string_view name) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const auto& e) { return e.name == name; });
  };
  auto has_prefix = [&](std::string_view prefix) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const auto& e) { return starts_with(e.name, prefix); });
  };
  if (has("[Content_Types].xml")) {
    if (has_prefix("word/")) return FileTypeDetection{"docx", "Word document (DOCX)", "docx"};
    if (has_prefix("xl/")) return FileTypeDetection{"xlsx", "Excel workbook (XLSX)", "xlsx"};
    if (has_prefix("ppt/"))
      return FileTypeDetection{"pptx", "PowerPoint presentation (PPTX)", "pptx"};
  }
  if (has("mimetype") && has("content.xml")) return FileTypeDetection{"odf", "OpenDocument", "odt"};
  if (has("META-INF/MANIFEST.MF")) return FileTypeDetection{"jar", "Java archive (JAR)", "jar"};
  return std::nullopt;
}

StreamResult<ValidationResult> ZipChecker::check(ByteStream& stream, std::uint64_t content_len,
                                                 std::uint64_t limit) const {
  ValidationResult r;
  auto& checks = r.checks;

  auto head = read_stream_at(stream, 0, std::min<std::uint64_t>(content_len, 4));
  if (!head) return std::unexpected(head.error());
  if (head->size() == 4 && (has_sig(*head, 0, LFH_SIG) || has_sig(*head, 0, EOCD_SIG))) {
    checks.push_back({"ZIP signature", true, "local file header signature present"});
  } else {
    checks.push_back({"ZIP signature", false, "missing PK signature"});
    return finish_checks(std::move(r));
  }

  auto eocd = find_end_of_central_directory(stream, content_len);
  if (!eocd) return std::unexpected(eocd.error());
  if (!*eocd) {
    checks.push_back(
        {"End of central directory", false, "not found near the end of the file (truncated?)"});
    return finish_checks(std::move(r));
  }
  const EndOfCentralDirectory& end = **eocd;
  checks.push_back(
      {"End of central directory", true, fmt::format("found at offset {}", end.offset)});

  auto dir =
      read_central_directory(stream, end.directory_offset(), end.directory_size(), content_len);
  if (!dir) return std::unexpected(dir.error());
  if (!*dir) {
    checks.push_back({"Central directory", false, "unreadable or inconsistent"});
    return finish_checks(std::move(r));
  }
  const auto& entries = **dir;
  std::uint64_t declared = end.total_entries();
  if (entries.size() == declared || declared == 65'535)
    checks.push_back({"Central directory", true, fmt::format("{} entries", entries.size())});
  else
    checks.push_back({"Central directory", false,
                      fmt::format("{} entries found, {} declared", entries.size(), declared)});

  const std::uint64_t budget = std::min(limit, ZIP_CHECKSUM_MAX);
  std::uint64_t checksummed = 0, bad = 0, checked = 0, mismatches = 0;
  std::vector<std::uint8_t> piece;
  std::size_t examined = std::min(entries.size(), ZIP_MAX_LOCAL_HEADERS);
  for (std::size_t i = 0; i < examined; ++i) {
    const CentralDirectoryEntry& e = entries[i];
    auto lfh_end = kld::base::checked_add<std::uint64_t>(e.local_header_offset, LFH_LEN);
    if (!lfh_end || *lfh_end > content_len) {
      ++bad;
      continue;
    }
    auto lfh = read_stream_at(stream, e.local_header_offset, LFH_LEN);
    if (!lfh) return std::unexpected(lfh.error());
    if (!has_sig(*lfh, 0, LFH_SIG)) {
      ++bad;
      continue;
    }
    if (e.method != 0 || e.compressed_size == 0 || checksummed + e.compressed_size > budget)
      continue;
    auto data = kld::base::checked_add<std::uint64_t>(
        *lfh_end, std::uint64_t{*le16(*lfh, 26)} + std::uint64_t{*le16(*lfh, 28)});
    auto data_end = data ? kld::base::checked_add(*data, e.compressed_size) : std::nullopt;
    if (!data_end || *data_end > content_len) {
      ++bad;
      continue;
    }
    piece.resize(CRC_PIECE);
    auto crc = crc32_of_range(stream, *data, e.compressed_size, piece);
    if (!crc) return std::unexpected(crc.error());
    ++checked;
    if (*crc != e.crc32) ++mismatches;
    checksummed += e.compressed_size;
  }

  if (bad != 0)
    checks.push_back({"Local headers", false,
                      fmt::format("{} entries have missing or invalid local headers", bad)});
  else
    checks.push_back({"Local headers", true, "every checked entry has a valid local header"});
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
