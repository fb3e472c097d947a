// The exact structure of a baseline JPEG as a reconstruction hypothesis needs
// it: a strict walk of the header up to the start of scan, then a walk of
// every Huffman code and magnitude of the entropy-coded data without
// computing a single coefficient. Anything outside the plain baseline form
// (other frame types, restart intervals, 2 or 4 components, redefined tables)
// fails, so a pass means every bit of the file was accounted for.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace kld::engine {

// True means stop.
using ReconstructionStop = std::function<bool()>;

// Fill bytes and marker prefixes a header may spend.
inline constexpr std::uint32_t JPEG_MAX_MARKER_PREFIXES = 256;
// Bits between two questions to the stop predicate inside the entropy walk.
inline constexpr std::uint32_t JPEG_STOP_POLL_BITS = 4'096;
// Code bits one table look-up resolves.
inline constexpr int JPEG_LOOKAHEAD_BITS = 11;

// One canonical Huffman table with a table-driven lookahead.
struct JpegHuffmanTable {
  bool defined = false;
  std::array<std::uint8_t, 16> counts{};
  std::vector<std::uint8_t> symbols;
  // Canonical decoding by length (index 1 to 16): the largest code of that
  // length (-1 when none), and the index of its first symbol minus its first code.
  std::array<std::int32_t, 17> max_code{};
  std::array<std::int32_t, 17> value_offset{};
  // For each 11-bit prefix: code length (0 when longer than 11) and symbol.
  std::array<std::uint8_t, 1u << JPEG_LOOKAHEAD_BITS> fast_length{};
  std::array<std::uint8_t, 1u << JPEG_LOOKAHEAD_BITS> fast_symbol{};
};

struct JpegFrameComponent {
  std::uint8_t id = 0;
  std::uint8_t h = 1;
  std::uint8_t v = 1;
  std::uint8_t quant = 0;
};

struct JpegScanComponent {
  std::uint8_t frame_index = 0;  // into the frame's components
  std::uint8_t dc_table = 0;
  std::uint8_t ac_table = 0;
};

struct JpegHeaderState {
  std::array<JpegHuffmanTable, 4> dc;
  std::array<JpegHuffmanTable, 4> ac;
  std::array<bool, 4> quant_defined{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<JpegFrameComponent> frame;
  std::vector<JpegScanComponent> scan;
  std::uint64_t mcu_count = 0;
  // Offset of the first entropy-coded byte.
  std::uint64_t entropy_start = 0;
};

// The header walk; nothing when any rule of the baseline form fails.
std::optional<JpegHeaderState> walk_baseline_jpeg_header(std::span<const std::uint8_t> bytes);

// Every MCU of the entropy-coded data walked code by code from the header's
// entropy start; after the last MCU only one-bits may pad the byte, and
// exactly FF D9 must end the bytes. `stop` is asked after the block in which
// the count of bits read passes a multiple of 4,096.
bool walk_baseline_jpeg_entropy(const JpegHeaderState& header, std::span<const std::uint8_t> bytes,
                                const ReconstructionStop& stop);

}  // namespace kld::engine
