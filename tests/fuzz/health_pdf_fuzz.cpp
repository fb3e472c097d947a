// fuzz-deps: zephrin_health
// The pdf checker over hostile content (see health_checker_fuzz.h).
#include "tests/fuzz/health_checker_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_health_checker(data, size, zephrin::health::PdfChecker{});
}
