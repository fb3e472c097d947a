// fuzz-deps: kld_engine_reconstruct_structure
// The reconstruction PNG rules over hostile bytes; the first four bytes give
// the split offset. A pass implies the intact header and the IEND trailer.
#include <cstdint>
#include <span>

#include "engine/reconstruct/structure.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kld::engine;
  if (size < 4) return 0;
  const std::uint64_t split = (std::uint64_t{data[0]} << 24) | (std::uint64_t{data[1]} << 16) |
                              (std::uint64_t{data[2]} << 8) | data[3];
  const std::span<const std::uint8_t> bytes(data + 4, size - 4);
  auto header = check_intact_header(ReconstructionFormat::Png, bytes);
  for (bool with_split : {false, true}) {
    auto facts =
        validate_reconstruction_structure(ReconstructionFormat::Png, bytes, with_split, split, {});
    if (!facts) continue;
    if (!header || !(*facts == *header)) __builtin_trap();
    if (with_split && !(split > 41 && split < bytes.size())) __builtin_trap();
    const auto trailer = reconstruction_trailer(ReconstructionFormat::Png);
    if (!std::equal(trailer.begin(), trailer.end(), bytes.end() - trailer.size())) __builtin_trap();
  }
  return 0;
}
