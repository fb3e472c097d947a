// The check an Office document's ZIP container passes on its raw bytes before
// any archive reader sees them: one end record ending the file, one
// single-disk central directory filling the space up to it, entries whose
// local headers and data lie before the directory, no two spans overlapping.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kld::engine {

inline constexpr const char* OFFICE_ZIP_DIRECTORY_ERROR =
    "Unsupported or damaged Office ZIP directory";
inline constexpr std::uint64_t OFFICE_ZIP_MAX_BYTES = 67'108'864;
inline constexpr std::uint32_t OFFICE_ZIP_MAX_ENTRIES = 10'000;
inline constexpr std::uint32_t OFFICE_ZIP_MAX_DIRECTORY_BYTES = 16'777'216;

// [start, end) in file offsets.
struct ByteSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ByteSpan&) const = default;
};

// One central entry as the guard found it.
struct OfficeZipEntry {
  std::string name;  // the central entry's name bytes
  std::uint64_t local_offset = 0;
  std::uint64_t data_start = 0;  // after the local header's name and extra field
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;
};

struct OfficeZipDirectory {
  std::uint32_t entry_count = 0;
  std::uint64_t directory_offset = 0;
  std::vector<OfficeZipEntry> entries;  // in directory order
};

std::string office_zip_directory_error();

// True when some span starts before the previous one ends; touching spans
// pass. The spans are sorted by start.
bool spans_overlap(std::span<const ByteSpan> sorted);

// The directory's entry count and offset (and its entries), or the one error.
std::expected<OfficeZipDirectory, std::string> check_office_zip_directory(
    std::span<const std::uint8_t> bytes);

}  // namespace kld::engine
