/*
 * Maps a reconstruction format to its name, image type, trailer and evidence text, and sends
 * structure checks to the JPEG or PNG walker. check_intact_header looks only at the start of a
 * file, while validate_reconstruction_structure walks all of it. Both give facts on success and
 * nullopt otherwise.
 */
#include "engine/reconstruct/structure.h"

#include <array>

namespace kld::engine {

namespace {

constexpr std::array<std::uint8_t, 2> JPEG_TRAILER{0xFF, 0xD9};
constexpr std::array<std::uint8_t, 12> PNG_TRAILER{0x00, 0x00, 0x00, 0x00, 0x49, 0x45,
                                                   0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

}  // namespace

std::string_view reconstruction_format_name(ReconstructionFormat format) {
  // The enum value is the index, so the text array must keep the order of the enumerators.
  return RECONSTRUCTION_FORMAT_TEXTS[static_cast<std::size_t>(format)];
}

ImageFormat reconstruction_image_format(ReconstructionFormat format) {
  return format == ReconstructionFormat::Jpeg ? ImageFormat::Jpeg : ImageFormat::Png;
}

std::span<const std::uint8_t> reconstruction_trailer(ReconstructionFormat format) {
  // The spans point at constants with static storage and stay valid after the return.
  if (format == ReconstructionFormat::Jpeg) return JPEG_TRAILER;
  return PNG_TRAILER;
}

std::string_view reconstruction_evidence_text(ReconstructionFormat format) {
  if (format == ReconstructionFormat::Jpeg)
    return "Baseline Huffman tables, exact MCU coefficient walk, terminal EOI and bounded full "
           "decode";
  return "Exact chunk envelope and IEND, all chunk CRC32 checks, bounded full decode";
}

std::optional<StructureFacts> check_intact_header(ReconstructionFormat format,
                                                  std::span<const std::uint8_t> prefix) {
  if (format == ReconstructionFormat::Png) return check_png_intact_header(prefix);
  auto header = walk_baseline_jpeg_header(prefix);
  if (!header) return std::nullopt;
  return StructureFacts{header->entropy_start, header->width, header->height};
}

std::optional<StructureFacts> validate_reconstruction_structure(ReconstructionFormat format,
                                                                std::span<const std::uint8_t> bytes,
                                                                bool split,
                                                                std::uint64_t split_offset,
                                                                const ReconstructionStop& stop) {
  // A stop and a broken structure both give nullopt, so the caller must ask stop itself to tell
  // them apart. A PNG is not interrupted after this point; the JPEG entropy walk receives stop and
  // can be.
  if (stop && stop()) return std::nullopt;
  if (format == ReconstructionFormat::Png)
    return validate_png_structure(bytes, split, split_offset);
  auto header = walk_baseline_jpeg_header(bytes);
  if (!header) return std::nullopt;
  // Both bounds are strict. With coded data from byte 600 in a file of 10,000 bytes, splits from
  // 601 to 9,997 pass, so the second run holds at least one byte before the two-byte marker.
  if (split && !(header->entropy_start < split_offset && split_offset + 2 < bytes.size()))
    return std::nullopt;
  if (!walk_baseline_jpeg_entropy(*header, bytes, stop)) return std::nullopt;
  return StructureFacts{header->entropy_start, header->width, header->height};
}

}  // namespace kld::engine
