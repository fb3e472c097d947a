#include "zephrin/ntfs/attribute_list.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/endian.h"
#include "base/utf16.h"

namespace zephrin::ntfs {

namespace {
using kld::base::le16;
using kld::base::le32;
using kld::base::le64;
}  // namespace

NtfsResult<std::vector<AttributeListEntry>> parse_attribute_list(std::uint64_t record_number,
                                                                 std::span<const std::uint8_t> v) {
  std::vector<AttributeListEntry> entries;
  std::uint64_t p = 0;
  auto fail = [&](std::string reason) {
    return std::unexpected(
        NtfsError::invalid_attribute(record_number, p, "$ATTRIBUTE_LIST: " + reason));
  };
  auto all_zero_from = [&](std::uint64_t from) {
    return std::all_of(v.begin() + static_cast<std::ptrdiff_t>(from), v.end(),
                       [](std::uint8_t b) { return b == 0; });
  };
  while (p < v.size()) {
    const std::uint64_t left = v.size() - p;
    if (left < 26) {
      if (all_zero_from(p)) break;
      return fail("truncated entry");
    }
    const std::uint32_t type = *le32(v, p);
    const std::uint16_t length = *le16(v, p + 4);
    if (type == 0 && length == 0) {
      if (!all_zero_from(p)) return fail("nonzero data after list terminator");
      break;
    }
    if (length < 26 || length % 8 != 0) return fail(fmt::format("entry length {} invalid", length));
    if (length > left) return fail("entry extends beyond the list");
    const std::uint8_t name_length = v[p + 6];
    const std::uint8_t name_offset = v[p + 7];
    AttributeListEntry e;
    e.type_code = type;
    e.type = attribute_type_of(type);
    e.starting_vcn = *le64(v, p + 8);
    e.reference = FileReference::from_raw(*le64(v, p + 0x10));
    e.attribute_id = *le16(v, p + 0x18);
    if (name_length != 0) {
      if (name_offset < 26 || name_offset % 2 != 0)
        return fail("invalid attribute list name offset");
      const std::uint64_t end = name_offset + 2ull * name_length;
      if (end > length) return fail("name extends beyond entry");
      auto name = kld::base::utf16le_to_utf8(v.subspan(p + name_offset, 2ull * name_length));
      if (!name) return fail("invalid attribute list UTF-16");
      e.name = std::move(*name);
    }
    entries.push_back(std::move(e));
    p += length;
  }
  return entries;
}

}  // namespace zephrin::ntfs
