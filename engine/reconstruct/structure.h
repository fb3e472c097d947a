// The structural rules a reconstructed file must meet before it is decoded:
// the intact header of its first run, then the whole file with the split
// between its two runs lying inside the coded data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/preview/image_format.h"
#include "engine/reconstruct/jpeg_walk.h"

namespace kld::engine {

enum class ReconstructionFormat : std::uint8_t { Jpeg, Png };
inline constexpr std::array<std::string_view, 2> RECONSTRUCTION_FORMAT_TEXTS = {"jpeg", "png"};

// "jpeg" or "png".
std::string_view reconstruction_format_name(ReconstructionFormat format);
ImageFormat reconstruction_image_format(ReconstructionFormat format);

// The end-of-image marker, or an empty IEND chunk with its CRC.
std::span<const std::uint8_t> reconstruction_trailer(ReconstructionFormat format);

// What a hypothesis of the format was checked for.
std::string_view reconstruction_evidence_text(ReconstructionFormat format);

struct StructureFacts {
  std::uint64_t header_length = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const StructureFacts&) const = default;
};

// The bytes from the first cluster on begin a supported file: the JPEG header
// walk passes (the length is where its coded data start), or the PNG begins
// with an 8-bit IHDR followed by an IDAT (the length is 41).
std::optional<StructureFacts> check_intact_header(ReconstructionFormat format,
                                                  std::span<const std::uint8_t> prefix);

// The whole file: the JPEG walked to its last MCU and EOI, or the PNG's
// chunks (IDAT and IEND only) walked to IEND at the end with every CRC
// checked. With a split the offset must lie inside the coded data.
std::optional<StructureFacts> validate_reconstruction_structure(ReconstructionFormat format,
                                                                std::span<const std::uint8_t> bytes,
                                                                bool split,
                                                                std::uint64_t split_offset,
                                                                const ReconstructionStop& stop);

// The PNG halves of the two checks above.
std::optional<StructureFacts> check_png_intact_header(std::span<const std::uint8_t> prefix);
std::optional<StructureFacts> validate_png_structure(std::span<const std::uint8_t> bytes,
                                                     bool split, std::uint64_t split_offset);

}  // namespace kld::engine
