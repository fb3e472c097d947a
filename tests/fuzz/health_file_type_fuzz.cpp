// fuzz-deps: zephrin_health
// Type detection over any head, and the expected type of any name.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "zephrin/health/file_type.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> head(data, size);
  if (const auto* e = zephrin::health::detect_file_type(head))
    (void)zephrin::health::file_type_detection_from_entry(*e);
  (void)zephrin::health::expected_format_from_name(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
