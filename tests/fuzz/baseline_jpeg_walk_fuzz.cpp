// fuzz-deps: kld_engine_reconstruct_structure
// The baseline JPEG header and entropy walks over hostile bytes; the first
// four bytes give the split offset. Whatever passes holds the walk's bounds.
#include <cstdint>
#include <span>

#include "engine/reconstruct/jpeg_walk.h"
#include "engine/reconstruct/structure.h"

// Traps when an accepted input breaks a promised bound; a refusal is a normal outcome.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kld::engine;
  if (size < 4) return 0;
  // Read big-endian, the split can reach 2^32 - 1 and so lie far past the input.
  const std::uint64_t split = (std::uint64_t{data[0]} << 24) | (std::uint64_t{data[1]} << 16) |
                              (std::uint64_t{data[2]} << 8) | data[3];
  const std::span<const std::uint8_t> bytes(data + 4, size - 4);
  auto header = walk_baseline_jpeg_header(bytes);
  if (header) {
    if (header->entropy_start > bytes.size() || header->width < 1 || header->width > 4'096 ||
        header->height < 1 || header->height > 4'096 || header->mcu_count == 0 ||
        header->scan.size() != header->frame.size())
      __builtin_trap();
    // The callback turns true on its 65th call, which asks the entropy walk to stop early.
    std::uint64_t asked = 0;
    (void)walk_baseline_jpeg_entropy(*header, bytes, [&] { return ++asked > 64; });
  }
  auto facts =
      validate_reconstruction_structure(ReconstructionFormat::Jpeg, bytes, true, split, {});
  // Accepted structure must agree with the separate header walk. The split check comes before the
  // last two bytes are read, since it proves that there are more than two.
  if (facts) {
    if (!header || facts->header_length != header->entropy_start) __builtin_trap();
    if (!(facts->header_length < split && split + 2 < bytes.size())) __builtin_trap();
    if (bytes[bytes.size() - 2] != 0xFF || bytes[bytes.size() - 1] != 0xD9) __builtin_trap();
  }
  return 0;
}
