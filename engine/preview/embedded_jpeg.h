// The export of a camera RAW file's embedded JPEG: of the JPEGs its TIFF
// directories reference, the one with the most pixels (more bytes breaks a
// tie), as stored, within the export's read and decode limits.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "engine/store/candidate_entry.h"
#include "engine/store/content_gates.h"
#include "zephrin/fs/stream.h"

namespace kld::engine {

inline constexpr const char* EXPORT_NOT_RAW = "Embedded JPEG export requires a RAW candidate";
inline constexpr const char* EXPORT_NO_TIFF = "No supported TIFF-based RAW preview directory";
inline constexpr const char* EXPORT_NOTHING =
    "No complete decodable referenced JPEG within extraction limits";

inline constexpr std::uint64_t EXPORT_REFERENCE_LIMIT = 33'554'432;
inline constexpr std::uint64_t EXPORT_READ_BUDGET = 100'663'296;
inline constexpr std::size_t EXPORT_ATTEMPTS = 12;

struct EmbeddedJpeg {
  std::vector<std::uint8_t> bytes;  // unchanged
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t offset = 0;  // in the RAW file's logical bytes
};

// The choice over a RAW file's content stream, after the candidate checks.
std::expected<EmbeddedJpeg, std::string> best_embedded_jpeg(zephrin::fs::ByteStream& stream);

std::expected<EmbeddedJpeg, std::string> extract_embedded_raw_jpeg(
    const kld::store::CandidateEntry& entry, const kld::store::SourceGate& gate);

}  // namespace kld::engine
