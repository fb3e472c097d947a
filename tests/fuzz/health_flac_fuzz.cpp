// fuzz-deps: zephrin_health
// The flac structured validator on hostile bytes, raw or as damage to a
// well-formed sample: no read leaves the source or the budget, no crash.
#include "zephrin/health/validate/flac_test_support.h"
#include "zephrin/health/validate/structured_fuzz_test_support.h"

using namespace zephrin::health;
using namespace zephrin::health::testing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Bytes seed = flac_stream(
      [] {
        FlacInfo i;
        i.total = 300;
        return i;
      }(),
      {100, 100, 100}, flac_fixed1);
  return fuzz_structured(StructuredFormat::Flac, data, size, seed);
}
