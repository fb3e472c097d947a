/*
 * Checks a ZIP from its end backwards: the end record gives the place and size of the central
 * directory, and the walk over its headers leads to the local headers they point at. The bounds
 * found in one step limit the next, with the directory start capping entry data and the end record
 * capping directory headers. A failed check returns one shared error text, so a caller can't tell
 * which rule was broken. The spans gathered in the walk are sorted and compared last.
 */
#include "engine/preview/office_zip_guard.h"

#include <algorithm>
#include <optional>

#include "base/bytes.h"
#include "zephrin/format/zip.h"

namespace kld::engine {
namespace {

using kld::base::fixed;
using zephrin::format::ZIP_CENTRAL_HEADER;
using zephrin::format::ZIP_CENTRAL_HEADER_LEN;
using zephrin::format::ZIP_END_RECORD;
using zephrin::format::ZIP_END_RECORD_LEN;
using zephrin::format::ZIP_LOCAL_HEADER;
using zephrin::format::ZIP_LOCAL_HEADER_LEN;
using zephrin::format::ZipCentralHeader;
using zephrin::format::ZipEndRecord;
using zephrin::format::ZipLocalHeader;

// The comment length is a 16-bit field, so the end record can't start further from the end of the
// file than this.
constexpr std::uint64_t EOCD_WINDOW = 65'535 + ZIP_END_RECORD_LEN;

}  // namespace

std::string office_zip_directory_error() { return OFFICE_ZIP_DIRECTORY_ERROR; }

// Comparing neighbours is enough in sorted order: a span that reaches into a later one also
// reaches into the one right after it. [0, 10) and [10, 20) pass, [0, 10) and [9, 12) don't.
bool spans_overlap(std::span<const ByteSpan> sorted) {
  for (std::size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i].start < sorted[i - 1].end) return true;
  return false;
}

std::expected<OfficeZipDirectory, std::string> check_office_zip_directory(
    std::span<const std::uint8_t> bytes) {
  const auto refuse = [] { return std::unexpected(office_zip_directory_error()); };
  const std::uint64_t length = bytes.size();
  if (length < ZIP_END_RECORD_LEN || length > OFFICE_ZIP_MAX_BYTES) return refuse();

  // The whole window is scanned: a second record that also ends the file is
  // as much a refusal as none.
  std::optional<ZipEndRecord> end_record;
  const std::uint64_t lowest = length > EOCD_WINDOW ? length - EOCD_WINDOW : 0;
  // The decrement sits in the test so that offset 0 is still visited with an unsigned p: a 22-byte
  // file starts at p = 1 and runs the body once, with p = 0.
  for (std::uint64_t p = length - ZIP_END_RECORD_LEN + 1; p-- > lowest;) {
    const auto head = fixed<ZIP_END_RECORD_LEN>(bytes, p);
    if (!head || head->le32<0>() != ZIP_END_RECORD) continue;
    const auto record = ZipEndRecord::from(*head, p);
    if (p + ZIP_END_RECORD_LEN + record.comment_len != length) continue;
    if (end_record) return refuse();
    end_record = record;
  }
  if (!end_record) return refuse();
  const std::uint64_t e = end_record->offset;
  if (end_record->disk != 0 || end_record->directory_disk != 0) return refuse();
  const std::uint32_t on_disk = end_record->disk_entries;
  const std::uint32_t n = end_record->total_entries;
  if (on_disk != n || n < 1 || n > OFFICE_ZIP_MAX_ENTRIES) return refuse();
  const std::uint64_t dir_size = end_record->directory_size;
  const std::uint64_t d = end_record->directory_offset;
  if (dir_size > OFFICE_ZIP_MAX_DIRECTORY_BYTES) return refuse();
  if (d + dir_size != e) return refuse();
  // Ties n to the bytes really there before memory is reserved for n entries.
  if (ZIP_CENTRAL_HEADER_LEN * n > dir_size) return refuse();

  OfficeZipDirectory out;
  out.entry_count = n;
  out.directory_offset = d;
  out.entries.reserve(n);
  std::vector<ByteSpan> spans;
  spans.reserve(n);
  std::uint64_t q = d;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (q + ZIP_CENTRAL_HEADER_LEN > e) return refuse();
    const auto head = fixed<ZIP_CENTRAL_HEADER_LEN>(bytes, q);
    if (!head || head->le32<0>() != ZIP_CENTRAL_HEADER) return refuse();
    const auto central = ZipCentralHeader::from(*head);
    if (central.start_disk != 0) return refuse();
    const std::uint32_t csize = central.compressed_size;
    const std::uint32_t usize = central.uncompressed_size;
    // All ones is the ZIP64 marker for a size kept in an extra field, which this walk doesn't
    // read.
    if (csize == 0xFFFFFFFF || usize == 0xFFFFFFFF) return refuse();
    const std::uint64_t local = central.local_header_offset;
    if (local >= d || local + ZIP_LOCAL_HEADER_LEN > d) return refuse();
    const auto local_head = fixed<ZIP_LOCAL_HEADER_LEN>(bytes, local);
    if (!local_head || local_head->le32<0>() != ZIP_LOCAL_HEADER) return refuse();
    // Uses the local header's own name and extra lengths, which may differ from the central
    // entry's.
    const std::uint64_t start = ZipLocalHeader::from(*local_head).data_offset(local);
    if (start > d || start + csize > d) return refuse();
    spans.push_back({local, start + csize});
    const std::uint64_t name_len = central.lengths.name_len;
    const std::uint64_t next = q + central.lengths.record_len();
    if (next > e) return refuse();
    out.entries.push_back(
        {std::string(reinterpret_cast<const char*>(bytes.data() + q + ZIP_CENTRAL_HEADER_LEN),
                     name_len),
         local, start, csize, usize, central.crc32, central.method});
    q = next;
  }
  if (q != e) return refuse();
  // Directory order need not be file order, and spans_overlap looks only at neighbours.
  std::sort(spans.begin(), spans.end(),
            [](const ByteSpan& a, const ByteSpan& b) { return a.start < b.start; });
  if (spans_overlap(spans)) return refuse();
  return out;
}

}  // namespace kld::engine
