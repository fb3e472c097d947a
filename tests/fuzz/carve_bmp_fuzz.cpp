// fuzz-deps: zephrin_carve
// The BMP carve validator over hostile bytes.
#include "tests/fuzz/carve_validator_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zephrin::carve;
  static constexpr FormatValidateFn VALIDATORS[] = {validate_bmp};
  return fuzz_carve_validators(data, size, VALIDATORS);
}
