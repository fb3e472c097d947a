// fuzz-deps: kld_engine_json
// The JSON pull reader on arbitrary bytes, in memory and pulled through a
// byte source in small chunks under a bound: every value is walked, skipped
// and captured. A text must read the same whatever the chunking (the same
// re-dump or the same error), and its compact re-dump must read back to
// itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/json/json_reader.h"
#include "engine/json/json_walk_test_support.h"

namespace {

using kld::engine::JsonReader;
using kld::engine::testing::canonical;
using kld::engine::testing::ChunkedSource;
using kld::engine::testing::with_reader;

auto canonical_of(const std::string& text, std::size_t chunk) {
  return with_reader(text, chunk, [](JsonReader& r) { return canonical(r); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size and the bound; the rest is the text.
  const std::size_t chunk = 1 + data[0] % 7;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto whole = canonical_of(text, 0);
  if (canonical_of(text, chunk) != whole) std::abort();
  if (whole && canonical_of(*whole, 0) != whole) std::abort();

  // Skipping and capturing walk the same grammar; a captured value reads as
  // the value itself.
  {
    JsonReader r(text);
    std::string captured;
    if (auto at = r.capture_value(captured); at && r.finish()) {
      if (canonical_of(captured, 0) != whole) std::abort();
    }
  }
  {
    ChunkedSource src(text, chunk);
    JsonReader r(src);
    if (r.peek()) {
      r.arm_bound(data[0]);
      (void)r.skip_value();
      r.disarm_bound();
    }
  }
  return 0;
}
