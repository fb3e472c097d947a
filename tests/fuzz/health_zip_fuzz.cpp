// fuzz-deps: zephrin_health
// The zip checker over hostile content (see health_checker_fuzz.h), then the
// package identification over the same bytes.
#include "tests/fuzz/health_checker_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_health_checker(data, size, zephrin::health::ZipChecker{},
                             [](std::span<const std::uint8_t> content, std::uint64_t claimed) {
                               zephrin::health::SpanStream again(content);
                               (void)zephrin::health::identify_zip_package(again, claimed);
                             });
}
