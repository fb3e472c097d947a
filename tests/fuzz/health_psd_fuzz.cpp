// fuzz-deps: zephrin_health
// The psd structured validator on hostile bytes, raw or as damage to a
// well-formed sample: no read leaves the source or the budget, no crash.
#include "zephrin/health/validate/psd_test_support.h"
#include "zephrin/health/validate/structured_fuzz_test_support.h"

using namespace zephrin::health;
using namespace zephrin::health::testing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Bytes seed = psd_file({});
  return fuzz_structured(StructuredFormat::Psd, data, size, seed);
}
