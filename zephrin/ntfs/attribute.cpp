#include "zephrin/ntfs/attribute.h"

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/checked.h"
#include "base/utf16.h"

namespace zephrin::ntfs {

namespace {
using kld::base::fixed;
using kld::base::sub;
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
  const auto type_field = fixed<4>(bytes, o);
  if (!type_field) return fail("truncated before type");
  const std::uint32_t type = type_field->le32<0>();
  if (type == ATTR_END) return std::optional<AttributeHeader>{};
  const auto length_field = fixed<8>(bytes, o);
  if (!length_field) return fail("truncated before length");
  const std::uint32_t length = length_field->le32<4>();
  if (length < 24 || length % 8 != 0) return fail(fmt::format("length {} is invalid", length));
  // The length is at least the 24 bytes of the common header.
  const auto whole = sub(bytes, o, length);
  const auto common = whole ? fixed<24>(*whole) : std::nullopt;
  if (o + length > limit || !common) return fail("attribute extends beyond the record");
  const std::span<const std::uint8_t> a = common->all();

  AttributeHeader h;
  h.type_code = type;
  h.type = attribute_type_of(type);
  h.offset = o;
  h.length = length;
  h.non_resident = common->u8<0x08>() != 0;
  const std::uint8_t name_length = common->u8<0x09>();
  const std::uint16_t name_offset = common->le16<0x0A>();
  h.flags = common->le16<0x0C>();
  h.instance = common->le16<0x0E>();
  const std::uint64_t name_end = name_offset + 2ull * name_length;
  if (name_length != 0) {
    const auto name = sub(a, name_offset, 2ull * name_length);
    if (!name) return fail("name extends beyond the attribute");
    h.name = kld::base::utf16le_to_utf8_lossy(*name);
  }

  if (h.non_resident) {
    const auto f = fixed<64>(a);
    if (!f) return fail("non-resident attribute shorter than its header");
    NonResidentForm nr;
    nr.starting_vcn = f->le64<0x10>();
    nr.last_vcn = f->le64<0x18>();
    nr.runlist_offset = f->le16<0x20>();
    const std::uint16_t unit = f->le16<0x22>();
    nr.compression_unit = (unit >> 8) != 0 ? 255 : static_cast<std::uint8_t>(unit);
    nr.allocated_size = f->le64<0x28>();
    nr.data_size = f->le64<0x30>();
    nr.initialized_size = f->le64<0x38>();
    // The compressed size is there only when the runlist starts after it.
    if ((h.flags & 0x00FF) != 0 && nr.runlist_offset >= 0x48 && nr.runlist_offset % 8 == 0 &&
        (name_length == 0 || (name_offset >= 0x48 && name_end <= nr.runlist_offset)))
      if (const auto compressed = fixed<0x48>(a)) nr.compressed_size = compressed->le64<0x40>();
    if (nr.runlist_offset < 64 || nr.runlist_offset > length)
      return fail("runlist offset is outside the attribute");
    if (nr.last_vcn < nr.starting_vcn && nr.allocated_size != 0)
      return fail("last VCN precedes starting VCN");
    nr.runlist = a.subspan(nr.runlist_offset);
    h.form = nr;
  } else {
    const std::uint32_t value_length = common->le32<0x10>();
    const std::uint16_t value_offset = common->le16<0x14>();
    const auto value = sub(a, value_offset, value_length);
    if (value_offset < 24 || !value) return fail("resident value lies outside the attribute");
    h.form = ResidentForm{*value, common->u8<0x16>() != 0};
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
  const auto f = fixed<36>(v);
  if (!f)
    return std::unexpected(NtfsError::invalid_attribute(record_number, attribute_offset,
                                                        "$STANDARD_INFORMATION truncated"));
  StandardInformation si;
  si.creation_time = f->le64<0x00>();
  si.modification_time = f->le64<0x08>();
  si.mft_change_time = f->le64<0x10>();
  si.access_time = f->le64<0x18>();
  si.file_attributes = f->le32<0x20>();
  // The later fields came with newer versions of the attribute.
  if (const auto g = fixed<52>(v)) si.owner_id = g->le32<0x30>();
  if (const auto g = fixed<56>(v)) si.security_id = g->le32<0x34>();
  if (const auto g = fixed<64>(v)) si.quota_charged = g->le64<0x38>();
  if (const auto g = fixed<72>(v)) si.update_sequence_number = g->le64<0x40>();
  return si;
}

NtfsResult<FileName> parse_file_name_attribute(std::uint64_t record_number,
                                               std::uint64_t attribute_offset,
                                               std::span<const std::uint8_t> v) {
  const auto f = fixed<66>(v);
  if (!f)
    return std::unexpected(
        NtfsError::invalid_attribute(record_number, attribute_offset, "$FILE_NAME truncated"));
  FileName fn;
  fn.name_length = f->u8<0x40>();
  const auto name = sub(v, 0x42, 2ull * fn.name_length);
  if (!name)
    return std::unexpected(NtfsError::invalid_attribute(
        record_number, attribute_offset, "$FILE_NAME name length exceeds the attribute"));
  fn.parent = FileReference::from_raw(f->le64<0x00>());
  fn.creation_time = f->le64<0x08>();
  fn.modification_time = f->le64<0x10>();
  fn.mft_change_time = f->le64<0x18>();
  fn.access_time = f->le64<0x20>();
  fn.allocated_size = f->le64<0x28>();
  fn.data_size = f->le64<0x30>();
  fn.file_attributes = f->le32<0x38>();
  fn.reparse_value = f->le32<0x3C>();
  fn.namespace_byte = f->u8<0x41>();
  const std::span<const std::uint8_t> raw = *name;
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
