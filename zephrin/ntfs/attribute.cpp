#include "zephrin/ntfs/attribute.h"

#include <fmt/format.h>

#include "base/checked.h"
#include "base/endian.h"
#include "base/utf16.h"

namespace zephrin::ntfs {

namespace {
using kld::base::le16;
using kld::base::le32;
using kld::base::le64;
}  // namespace

AttributeType attribute_type_of(std::uint32_t code) {
  static constexpr AttributeType kTable[16] = {
      AttributeType::StandardInformation,
      AttributeType::AttributeList,
      AttributeType::FileName,
      AttributeType::ObjectId,
      AttributeType::SecurityDescriptor,
      AttributeType::VolumeName,
      AttributeType::VolumeInformation,
      AttributeType::Data,
      AttributeType::IndexRoot,
      AttributeType::IndexAllocation,
      AttributeType::Bitmap,
      AttributeType::ReparsePoint,
      AttributeType::EaInformation,
      AttributeType::Ea,
      AttributeType::Unknown,
      AttributeType::LoggedUtilityStream,
  };
  if (code == 0 || code % 0x10 != 0 || code > 0x100) return AttributeType::Unknown;
  return kTable[code / 0x10 - 1];
}

NtfsResult<std::optional<AttributeHeader>> parse_attribute_header(
    std::uint64_t record_number, std::span<const std::uint8_t> bytes, std::uint64_t o,
    std::uint64_t limit) {
  auto fail = [&](std::string reason) {
    return std::unexpected(NtfsError::invalid_attribute(record_number, o, std::move(reason)));
  };
  const std::uint64_t size = bytes.size();
  if (o > UINT64_MAX - 4 || o + 4 > size) return fail("truncated before type");
  const std::uint32_t type = *le32(bytes, o);
  if (type == ATTR_END) return std::optional<AttributeHeader>{};
  if (o + 8 > size) return fail("truncated before length");
  const std::uint32_t length = *le32(bytes, o + 4);
  if (length < 24 || length % 8 != 0) return fail(fmt::format("length {} is invalid", length));
  if (o + length > limit || o + length > size) return fail("attribute extends beyond the record");
  auto a = bytes.subspan(o, length);

  AttributeHeader h;
  h.type_code = type;
  h.type = attribute_type_of(type);
  h.offset = o;
  h.length = length;
  h.non_resident = a[0x08] != 0;
  const std::uint8_t name_length = a[0x09];
  const std::uint16_t name_offset = *le16(a, 0x0A);
  h.flags = *le16(a, 0x0C);
  h.instance = *le16(a, 0x0E);
  const std::uint64_t name_end = name_offset + 2ull * name_length;
  if (name_length != 0) {
    if (name_end > length) return fail("name extends beyond the attribute");
    h.name = kld::base::utf16le_to_utf8_lossy(a.subspan(name_offset, 2ull * name_length));
  }

  if (h.non_resident) {
    if (length < 64) return fail("non-resident attribute shorter than its header");
    NonResidentForm nr;
    nr.starting_vcn = *le64(a, 0x10);
    nr.last_vcn = *le64(a, 0x18);
    nr.runlist_offset = *le16(a, 0x20);
    const std::uint16_t unit = *le16(a, 0x22);
    nr.compression_unit = (unit >> 8) != 0 ? 255 : static_cast<std::uint8_t>(unit);
    nr.allocated_size = *le64(a, 0x28);
    nr.data_size = *le64(a, 0x30);
    nr.initialized_size = *le64(a, 0x38);
    if ((h.flags & 0x00FF) != 0 && nr.runlist_offset >= 0x48 && nr.runlist_offset % 8 == 0 &&
        length >= 0x48 &&
        (name_length == 0 || (name_offset >= 0x48 && name_end <= nr.runlist_offset)))
      nr.compressed_size = *le64(a, 0x40);
    if (nr.runlist_offset < 64 || nr.runlist_offset > length)
      return fail("runlist offset is outside the attribute");
    if (nr.last_vcn < nr.starting_vcn && nr.allocated_size != 0)
      return fail("last VCN precedes starting VCN");
    nr.runlist = a.subspan(nr.runlist_offset);
    h.form = nr;
  } else {
    const std::uint32_t value_length = *le32(a, 0x10);
    const std::uint16_t value_offset = *le16(a, 0x14);
    if (value_offset < 24 || static_cast<std::uint64_t>(value_offset) + value_length > length)
      return fail("resident value lies outside the attribute");
    h.form = ResidentForm{a.subspan(value_offset, value_length), a[0x16] != 0};
  }
  return std::optional<AttributeHeader>(std::move(h));
}

std::optional<NtfsResult<AttributeHeader>> AttributeIter::next_attribute() {
  if (done_ || offset_ > UINT64_MAX - 5) return std::nullopt;
  const std::uint64_t bound =
      std::min<std::uint64_t>(kld::base::saturating_add<std::uint64_t>(limit_, 4), bytes_.size());
  if (bound < offset_ + 4) {
    done_ = true;
    return NtfsResult<AttributeHeader>(
        std::unexpected(NtfsError::invalid_attribute(record_, offset_, "end marker missing")));
  }
  auto parsed = parse_attribute_header(record_, bytes_, offset_, limit_);
  if (!parsed) {
    done_ = true;
    return NtfsResult<AttributeHeader>(std::unexpected(parsed.error()));
  }
  if (!*parsed) {
    done_ = true;
    return std::nullopt;
  }
  offset_ = kld::base::saturating_add<std::uint64_t>(offset_, (*parsed)->length);
  return NtfsResult<AttributeHeader>(std::move(**parsed));
}

NtfsResult<StandardInformation> parse_standard_information(std::uint64_t record_number,
                                                           std::uint64_t attribute_offset,
                                                           std::span<const std::uint8_t> v) {
  if (v.size() < 36)
    return std::unexpected(NtfsError::invalid_attribute(record_number, attribute_offset,
                                                        "$STANDARD_INFORMATION truncated"));
  StandardInformation si;
  si.creation_time = *le64(v, 0x00);
  si.modification_time = *le64(v, 0x08);
  si.mft_change_time = *le64(v, 0x10);
  si.access_time = *le64(v, 0x18);
  si.file_attributes = *le32(v, 0x20);
  if (v.size() >= 52) si.owner_id = *le32(v, 0x30);
  if (v.size() >= 56) si.security_id = *le32(v, 0x34);
  if (v.size() >= 64) si.quota_charged = *le64(v, 0x38);
  if (v.size() >= 72) si.update_sequence_number = *le64(v, 0x40);
  return si;
}

NtfsResult<FileName> parse_file_name_attribute(std::uint64_t record_number,
                                               std::uint64_t attribute_offset,
                                               std::span<const std::uint8_t> v) {
  if (v.size() < 66)
    return std::unexpected(
        NtfsError::invalid_attribute(record_number, attribute_offset, "$FILE_NAME truncated"));
  FileName fn;
  fn.name_length = v[0x40];
  if (v.size() < 66 + 2ull * fn.name_length)
    return std::unexpected(NtfsError::invalid_attribute(
        record_number, attribute_offset, "$FILE_NAME name length exceeds the attribute"));
  fn.parent = FileReference::from_raw(*le64(v, 0x00));
  fn.creation_time = *le64(v, 0x08);
  fn.modification_time = *le64(v, 0x10);
  fn.mft_change_time = *le64(v, 0x18);
  fn.access_time = *le64(v, 0x20);
  fn.allocated_size = *le64(v, 0x28);
  fn.data_size = *le64(v, 0x30);
  fn.file_attributes = *le32(v, 0x38);
  fn.reparse_value = *le32(v, 0x3C);
  fn.namespace_byte = v[0x41];
  auto raw = v.subspan(0x42, 2ull * fn.name_length);
  if (auto strict = kld::base::utf16le_to_utf8(raw)) {
    fn.name = std::move(*strict);
  } else {
    fn.name = kld::base::utf16le_to_utf8_lossy(raw);
    fn.invalid_utf16 = true;
  }
  return fn;
}

int file_name_weight(const FileName& name) {
  switch (name.name_space()) {
    case FileNameNamespace::Win32AndDos:
      return 0;
    case FileNameNamespace::Win32:
      return 1;
    case FileNameNamespace::Posix:
      return 2;
    case FileNameNamespace::Unknown:
      return 3;
    case FileNameNamespace::Dos:
      return 4;
  }
  return 3;
}

}  // namespace zephrin::ntfs
