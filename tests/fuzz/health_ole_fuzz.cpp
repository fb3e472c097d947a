// fuzz-deps: zephrin_health
// The ole structured validator on hostile bytes, raw or as damage to a
// well-formed sample: no read leaves the source or the budget, no crash.
#include "zephrin/health/validate/ole_test_support.h"
#include "zephrin/health/validate/structured_fuzz_test_support.h"

using namespace zephrin::health;
using namespace zephrin::health::testing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Bytes seed = cfb_file({{"Small", Bytes(100, 1)}, {"Big", Bytes(5000, 2)}}).bytes;
  return fuzz_structured(StructuredFormat::Ole, data, size, seed);
}
