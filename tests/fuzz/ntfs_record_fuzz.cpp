// fuzz-deps: zephrin_ntfs
// FILE records with their fix-up, the attribute walk and the value decoders
// on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zephrin/ntfs/attribute.h"
#include "zephrin/ntfs/attribute_list.h"
#include "zephrin/ntfs/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zephrin::ntfs;
  auto rec = parse_file_record(7, std::vector<std::uint8_t>(data, data + size), FIXUP_STRIDE);
  if (!rec) return 0;
  AttributeIter it(*rec);
  while (auto a = it.next_attribute()) {
    if (!*a) break;
    const AttributeHeader& h = **a;
    if (const auto* r = h.resident()) {
      if (h.type_code == ATTR_STANDARD_INFORMATION)
        (void)parse_standard_information(7, h.offset, r->value);
      if (h.type_code == ATTR_FILE_NAME) (void)parse_file_name_attribute(7, h.offset, r->value);
    }
  }
  return 0;
}
