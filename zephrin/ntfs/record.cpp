/*
 * Turns the raw bytes of one MFT record into a FileRecord. parse_file_record checks the signature,
 * lets apply_fixup repair the sector tails in place, then reads the header from the repaired bytes
 * and checks its fields against each other. The order matters, because a header read before the
 * repair could contain update sequence numbers in place of data. The repaired buffer itself ends
 * up in the result.
 */
#include "zephrin/ntfs/record.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/bytes.h"

namespace zephrin::ntfs {

namespace {
using kld::base::fixed;
}  // namespace

std::string FileReference::to_string() const { return fmt::format("{}-{}", record, sequence); }

// Changes rec in place. The array holds the update sequence number followed by one saved tail per
// sector, so a 1024-byte record with stride 512 has 2 sectors, needs count 3, and has its tails at
// offsets 510 and 1022.
NtfsResult<FixupResult> apply_fixup(std::span<std::uint8_t> rec, std::uint16_t array_offset,
                                    std::uint16_t count, std::uint64_t stride,
                                    std::uint64_t record_number) {
  const std::uint64_t len = rec.size();
  // Testing the stride first keeps zero away from the modulo here and the division below. An empty
  // record fails too, being shorter than the stride.
  if (stride < 4 || len < stride || len % stride != 0)
    return std::unexpected(NtfsError::invalid_file_record(
        record_number, "record length is not a multiple of the sector size"));
  const std::uint64_t sectors = len / stride;
  if (count != sectors + 1)
    return std::unexpected(NtfsError::invalid_file_record(
        record_number,
        fmt::format("update sequence count {} does not match {} sectors", count, sectors)));
  // The lower bound of 42 keeps the array clear of the header fields that parse_file_record reads.
  // For 2 sectors the array takes 6 bytes, so with stride 512 the offset may be at most 506.
  if (array_offset < 42 || array_offset + 2 * (sectors + 1) > stride)
    return std::unexpected(NtfsError::invalid_file_record(
        record_number, "update sequence array lies outside the first sector"));
  // The array lies in the first sector, which the tail loop below changes only
  // at its last two bytes: keep a copy before restoring.
  kld::base::ByteReader r(rec);
  std::vector<std::uint16_t> array(sectors + 1);
  r.seek(array_offset);
  for (std::uint64_t i = 0; i <= sectors; ++i) array[i] = r.next_le16();
  if (!r.ok())
    return std::unexpected(NtfsError::invalid_file_record(
        record_number, "update sequence array lies outside the first sector"));
  const std::uint16_t usn = array[0];
  for (std::uint64_t i = 0; i < sectors; ++i) {
    const std::uint64_t tail = (i + 1) * stride - 2;
    if (!r.fits(tail, 2))
      return std::unexpected(NtfsError::invalid_file_record(record_number, "sector tail missing"));
    // A tail without the number means the sector was not written together with the rest of the
    // record. The reported sector index is clamped to 32 bits.
    if (r.le16(tail) != usn)
      return std::unexpected(NtfsError::fixup_mismatch(
          record_number, i > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(i)));
    kld::base::put_le<std::uint16_t>(rec, tail, array[i + 1]);
  }
  return FixupResult{sectors > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sectors),
                     usn};
}

// Takes the bytes by value, since the fix-up rewrites them and the result then owns them.
NtfsResult<FileRecord> parse_file_record(std::uint64_t record_number,
                                         std::vector<std::uint8_t> bytes, std::uint64_t stride) {
  auto fail = [&](std::string reason) {
    return std::unexpected(NtfsError::invalid_file_record(record_number, std::move(reason)));
  };
  const auto magic = fixed<4>(bytes);
  if (!magic) return fail("record shorter than a header");
  const auto sig = magic->bytes<0, 4>();
  auto is = [&](std::array<std::uint8_t, 4> want) { return std::ranges::equal(sig, want); };
  // Tested ahead of the general signature check so that an unused, zeroed record gets its own
  // reason.
  if (is({0, 0, 0, 0})) return fail("record is empty");
  if (is({'B', 'A', 'A', 'D'})) return fail("record is marked BAAD by chkdsk");
  if (!is({'F', 'I', 'L', 'E'}))
    return fail(fmt::format("bad signature [{:02x}, {:02x}, {:02x}, {:02x}]", sig[0], sig[1],
                            sig[2], sig[3]));
  // The fix-up needs the array offset and count, so these 8 bytes have to be read before it runs.
  const auto fixup = fixed<8>(bytes);
  if (!fixup) return fail("truncated");
  const std::uint16_t array_offset = fixup->le16<0x04>();
  const std::uint16_t count = fixup->le16<0x06>();
  if (auto fixed_up = apply_fixup(bytes, array_offset, count, stride, record_number); !fixed_up)
    return std::unexpected(fixed_up.error());
  // Read after the fix-up, which restores the sector tails.
  const auto header = fixed<42>(bytes);
  if (!header) return fail("truncated header");
  if (bytes.size() > 0xFFFFFFFFull) return std::unexpected(NtfsError::integer_overflow());

  FileRecord r;
  r.record_number = record_number;
  r.lsn = header->le64<0x08>();
  r.sequence = header->le16<0x10>();
  r.link_count = header->le16<0x12>();
  r.first_attribute_offset = header->le16<0x14>();
  r.flags = header->le16<0x16>();
  r.used_size = header->le32<0x18>();
  r.allocated_size = header->le32<0x1C>();
  r.base_reference = FileReference::from_raw(header->le64<0x20>());
  r.next_attribute_id = header->le16<0x28>();
  // With the array at 0x2A, offset 0x2C would fall inside the array itself. The record number is
  // therefore read only when the array starts at 0x30 or later, and stays empty otherwise.
  if (array_offset >= 0x30)
    if (const auto numbered = fixed<0x30>(bytes)) r.header_record_number = numbered->le32<0x2C>();

  // Guarantees first_attribute_offset <= used_size <= bytes.size(), so the attribute area lies
  // within the buffer.
  if (r.used_size > bytes.size() || r.used_size < r.first_attribute_offset)
    return fail(
        fmt::format("used size {} is inconsistent with record size {}", r.used_size, bytes.size()));
  // An array at 48 with count 3 ends at 54, so a first attribute at 56 passes and one at 52 fails.
  if (static_cast<std::uint32_t>(array_offset) + 2u * count > r.first_attribute_offset)
    return fail("first attribute overlaps the update sequence array");
  if (r.header_record_number && *r.header_record_number != record_number)
    return fail(fmt::format("header record number {} does not match position {}",
                            *r.header_record_number, record_number));
  // Moved last, because the checks above still use bytes.size().
  r.bytes = std::move(bytes);
  return r;
}

}  // namespace zephrin::ntfs
