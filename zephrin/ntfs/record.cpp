#include "zephrin/ntfs/record.h"

#include <fmt/format.h>

#include "base/endian.h"

namespace zephrin::ntfs {

namespace {
using kld::base::le16;
using kld::base::le32;
using kld::base::le64;
}  // namespace

std::string FileReference::to_string() const { return fmt::format("{}-{}", record, sequence); }

NtfsResult<FixupResult> apply_fixup(std::span<std::uint8_t> rec, std::uint16_t array_offset,
                                    std::uint16_t count, std::uint64_t stride,
                                    std::uint64_t record_number) {
  const std::uint64_t len = rec.size();
  if (stride < 4 || len < stride || len % stride != 0)
    return std::unexpected(NtfsError::invalid_file_record(
        record_number, "record length is not a multiple of the sector size"));
  const std::uint64_t sectors = len / stride;
  if (count != sectors + 1)
    return std::unexpected(NtfsError::invalid_file_record(
        record_number,
        fmt::format("update sequence count {} does not match {} sectors", count, sectors)));
  if (array_offset < 42 || array_offset + 2 * (sectors + 1) > stride)
    return std::unexpected(NtfsError::invalid_file_record(
        record_number, "update sequence array lies outside the first sector"));
  // The array lies in the first sector, which the tail loop below changes only
  // at its last two bytes: keep a copy before restoring.
  std::vector<std::uint16_t> array(sectors + 1);
  for (std::uint64_t i = 0; i <= sectors; ++i) array[i] = *le16(rec, array_offset + 2 * i);
  const std::uint16_t usn = array[0];
  for (std::uint64_t i = 0; i < sectors; ++i) {
    const std::uint64_t tail = (i + 1) * stride - 2;
    if (tail + 2 > len)
      return std::unexpected(NtfsError::invalid_file_record(record_number, "sector tail missing"));
    if (*le16(rec, tail) != usn)
      return std::unexpected(NtfsError::fixup_mismatch(
          record_number, i > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(i)));
    kld::base::put_le<std::uint16_t>(rec, tail, array[i + 1]);
  }
  return FixupResult{sectors > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sectors),
                     usn};
}

NtfsResult<FileRecord> parse_file_record(std::uint64_t record_number,
                                         std::vector<std::uint8_t> bytes, std::uint64_t stride) {
  auto fail = [&](std::string reason) {
    return std::unexpected(NtfsError::invalid_file_record(record_number, std::move(reason)));
  };
  if (bytes.size() < 4) return fail("record shorter than a header");
  if (bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0)
    return fail("record is empty");
  if (bytes[0] == 'B' && bytes[1] == 'A' && bytes[2] == 'A' && bytes[3] == 'D')
    return fail("record is marked BAAD by chkdsk");
  if (!(bytes[0] == 'F' && bytes[1] == 'I' && bytes[2] == 'L' && bytes[3] == 'E'))
    return fail(fmt::format("bad signature [{:02x}, {:02x}, {:02x}, {:02x}]", bytes[0], bytes[1],
                            bytes[2], bytes[3]));
  if (bytes.size() < 8) return fail("truncated");
  const std::uint16_t array_offset = *le16(bytes, 0x04);
  const std::uint16_t count = *le16(bytes, 0x06);
  if (auto fixed = apply_fixup(bytes, array_offset, count, stride, record_number); !fixed)
    return std::unexpected(fixed.error());
  if (bytes.size() < 42) return fail("truncated header");
  if (bytes.size() > 0xFFFFFFFFull) return std::unexpected(NtfsError::integer_overflow());

  FileRecord r;
  r.record_number = record_number;
  r.lsn = *le64(bytes, 0x08);
  r.sequence = *le16(bytes, 0x10);
  r.link_count = *le16(bytes, 0x12);
  r.first_attribute_offset = *le16(bytes, 0x14);
  r.flags = *le16(bytes, 0x16);
  r.used_size = *le32(bytes, 0x18);
  r.allocated_size = *le32(bytes, 0x1C);
  r.base_reference = FileReference::from_raw(*le64(bytes, 0x20));
  r.next_attribute_id = *le16(bytes, 0x28);
  if (array_offset >= 0x30 && bytes.size() >= 0x30) r.header_record_number = *le32(bytes, 0x2C);

  if (r.used_size > bytes.size() || r.used_size < r.first_attribute_offset)
    return fail(
        fmt::format("used size {} is inconsistent with record size {}", r.used_size, bytes.size()));
  if (static_cast<std::uint32_t>(array_offset) + 2u * count > r.first_attribute_offset)
    return fail("first attribute overlaps the update sequence array");
  if (r.header_record_number && *r.header_record_number != record_number)
    return fail(fmt::format("header record number {} does not match position {}",
                            *r.header_record_number, record_number));
  r.bytes = std::move(bytes);
  return r;
}

}  // namespace zephrin::ntfs
