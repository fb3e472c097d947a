// fuzz-deps: zephrin_health
// The cab structured validator on hostile bytes, raw or as damage to a
// well-formed sample: no read leaves the source or the budget, no crash.
#include "zephrin/health/validate/cab_test_support.h"
#include "zephrin/health/validate/structured_fuzz_test_support.h"

using namespace zephrin::health;
using namespace zephrin::health::testing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Bytes seed = cab_file(cab_simple({{"a.txt", 40000}, {"b", 10}}));
  return fuzz_structured(StructuredFormat::Cab, data, size, seed);
}
