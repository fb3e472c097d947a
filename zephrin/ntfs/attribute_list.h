// Entries of an $ATTRIBUTE_LIST value: which record holds which attribute.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zephrin/ntfs/attribute.h"
#include "zephrin/ntfs/record.h"

namespace zephrin::ntfs {

struct AttributeListEntry {
  std::uint32_t type_code = 0;
  AttributeType type = AttributeType::Unknown;
  std::uint64_t starting_vcn = 0;
  FileReference reference;
  std::uint16_t attribute_id = 0;
  std::string name;  // empty when the entry has none
  bool operator==(const AttributeListEntry&) const = default;
};

// Failures are InvalidAttribute at the entry's offset inside the value.
NtfsResult<std::vector<AttributeListEntry>> parse_attribute_list(
    std::uint64_t record_number, std::span<const std::uint8_t> value);

}  // namespace zephrin::ntfs
