#include "engine/preview/office_zip_guard.h"

#include <algorithm>
#include <optional>

namespace kld::engine {
namespace {

constexpr std::uint32_t EOCD_SIGNATURE = 0x06054b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::uint64_t EOCD_BYTES = 22;
constexpr std::uint64_t CENTRAL_BYTES = 46;
constexpr std::uint64_t LOCAL_BYTES = 30;
constexpr std::uint64_t EOCD_WINDOW = 65'535 + EOCD_BYTES;

// Little-endian fields; the callers have checked the bounds.
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::uint64_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::uint64_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

std::string office_zip_directory_error() { return OFFICE_ZIP_DIRECTORY_ERROR; }

bool spans_overlap(std::span<const ByteSpan> sorted) {
  for (std::size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i].start < sorted[i - 1].end) return true;
  return false;
}

std::expected<OfficeZipDirectory, std::string> check_office_zip_directory(
    std::span<const std::uint8_t> bytes) {
  const auto refuse = [] { return std::unexpected(office_zip_directory_error()); };
  const std::uint64_t length = bytes.size();
  if (length < EOCD_BYTES || length > OFFICE_ZIP_MAX_BYTES) return refuse();

  // The whole window is scanned: a second record that also ends the file is
  // as much a refusal as none.
  std::optional<std::uint64_t> end_record;
  const std::uint64_t lowest = length > EOCD_WINDOW ? length - EOCD_WINDOW : 0;
  for (std::uint64_t p = length - EOCD_BYTES + 1; p-- > lowest;) {
    if (u32_at(bytes, p) != EOCD_SIGNATURE) continue;
    if (p + EOCD_BYTES + u16_at(bytes, p + 20) != length) continue;
    if (end_record) return refuse();
    end_record = p;
  }
  if (!end_record) return refuse();
  const std::uint64_t e = *end_record;
  if (u16_at(bytes, e + 4) != 0 || u16_at(bytes, e + 6) != 0) return refuse();
  const std::uint32_t on_disk = u16_at(bytes, e + 8);
  const std::uint32_t n = u16_at(bytes, e + 10);
  if (on_disk != n || n < 1 || n > OFFICE_ZIP_MAX_ENTRIES) return refuse();
  const std::uint64_t dir_size = u32_at(bytes, e + 12);
  const std::uint64_t d = u32_at(bytes, e + 16);
  if (dir_size > OFFICE_ZIP_MAX_DIRECTORY_BYTES) return refuse();
  if (d + dir_size != e) return refuse();
  if (CENTRAL_BYTES * n > dir_size) return refuse();

  OfficeZipDirectory out;
  out.entry_count = n;
  out.directory_offset = d;
  out.entries.reserve(n);
  std::vector<ByteSpan> spans;
  spans.reserve(n);
  std::uint64_t q = d;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (q + CENTRAL_BYTES > e) return refuse();
    if (u32_at(bytes, q) != CENTRAL_SIGNATURE) return refuse();
    if (u16_at(bytes, q + 34) != 0) return refuse();
    const std::uint32_t csize = u32_at(bytes, q + 20);
    const std::uint32_t usize = u32_at(bytes, q + 24);
    if (csize == 0xFFFFFFFF || usize == 0xFFFFFFFF) return refuse();
    const std::uint64_t local = u32_at(bytes, q + 42);
    if (local >= d || local + LOCAL_BYTES > d) return refuse();
    if (u32_at(bytes, local) != LOCAL_SIGNATURE) return refuse();
    const std::uint64_t start =
        local + LOCAL_BYTES + u16_at(bytes, local + 26) + u16_at(bytes, local + 28);
    if (start > d || start + csize > d) return refuse();
    spans.push_back({local, start + csize});
    const std::uint64_t name_len = u16_at(bytes, q + 28);
    const std::uint64_t next =
        q + CENTRAL_BYTES + name_len + u16_at(bytes, q + 30) + u16_at(bytes, q + 32);
    if (next > e) return refuse();
    out.entries.push_back(
        {std::string(reinterpret_cast<const char*>(bytes.data() + q + CENTRAL_BYTES), name_len),
         local, start, csize});
    q = next;
  }
  if (q != e) return refuse();
  std::sort(spans.begin(), spans.end(),
            [](const ByteSpan& a, const ByteSpan& b) { return a.start < b.start; });
  if (spans_overlap(spans)) return refuse();
  return out;
}

}  // namespace kld::engine
