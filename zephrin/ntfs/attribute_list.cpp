/*
 * Turns the raw value of an $ATTRIBUTE_LIST into a vector of entries by walking it front to back,
 * each entry's length field giving the start of the next. One malformed entry fails the whole
 * parse, so a caller gets no partial list. An empty value gives an empty list.
 */
#include "zephrin/ntfs/attribute_list.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/bytes.h"
#include "base/utf16.h"

namespace zephrin::ntfs {

NtfsResult<std::vector<AttributeListEntry>> parse_attribute_list(std::uint64_t record_number,
                                                                 std::span<const std::uint8_t> v) {
  std::vector<AttributeListEntry> entries;
  std::uint64_t p = 0;
  // Captures p by reference, so the error carries the offset of the entry being read when it
  // fails.
  auto fail = [&](std::string reason) {
    return std::unexpected(
        NtfsError::invalid_attribute(record_number, p, "$ATTRIBUTE_LIST: " + reason));
  };
  auto all_zero_from = [&](std::uint64_t from) {
    return std::all_of(v.begin() + static_cast<std::ptrdiff_t>(from), v.end(),
                       [](std::uint8_t b) { return b == 0; });
  };
  while (p < v.size()) {
    const auto head = kld::base::fixed<26>(v, p);
    if (!head) {
      // A tail too short for a 26-byte header passes as padding only when it is all zero.
      if (all_zero_from(p)) break;
      return fail("truncated entry");
    }
    const std::uint32_t type = head->le32<0>();
    const std::uint16_t length = head->le16<4>();
    if (type == 0 && length == 0) {
      if (!all_zero_from(p)) return fail("nonzero data after list terminator");
      break;
    }
    // The lower bound also keeps p advancing, so the loop ends. With the multiple-of-8 rule the
    // smallest entry is 32 bytes.
    if (length < 26 || length % 8 != 0) return fail(fmt::format("entry length {} invalid", length));
    const auto entry = kld::base::sub(v, p, length);
    if (!entry) return fail("entry extends beyond the list");
    const std::uint8_t name_length = head->u8<6>();
    const std::uint8_t name_offset = head->u8<7>();
    AttributeListEntry e;
    e.type_code = type;
    e.type = attribute_type_of(type);
    e.starting_vcn = head->le64<8>();
    e.reference = FileReference::from_raw(head->le64<0x10>());
    e.attribute_id = head->le16<0x18>();
    if (name_length != 0) {
      if (name_offset < 26 || name_offset % 2 != 0)
        return fail("invalid attribute list name offset");
      // The name is bounded by its own entry, not the list: 5 UTF-16 units at offset 26 end at
      // byte 36, so they need a 40-byte entry.
      const auto raw = kld::base::sub(*entry, name_offset, 2ull * name_length);
      if (!raw) return fail("name extends beyond entry");
      auto name = kld::base::utf16le_to_utf8(*raw);
      if (!name) return fail("invalid attribute list UTF-16");
      e.name = std::move(*name);
    }
    entries.push_back(std::move(e));
    p += length;
  }
  return entries;
}

}  // namespace zephrin::ntfs
