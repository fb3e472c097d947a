// fuzz-deps: kld_raw_layout
#include <cstddef>
#include <cstdint>
#include <span>

#include "raw_probe/raw_layout.h"

// Hands the whole input, even an empty one, to the RAW layout check, ignoring its result.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kld::raw_probe::check_raw_layout(std::span<const std::uint8_t>(data, size));
  return 0;
}
