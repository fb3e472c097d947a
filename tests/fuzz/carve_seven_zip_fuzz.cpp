// fuzz-deps: zephrin_carve
// The 7-Zip carve validator over hostile bytes.
#include "tests/fuzz/carve_validator_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zephrin::carve;
  static constexpr FormatValidateFn VALIDATORS[] = {validate_7z};
  return fuzz_carve_validators(data, size, VALIDATORS);
}
