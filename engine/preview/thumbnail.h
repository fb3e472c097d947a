// The photo grid's thumbnail of one candidate: a small JPEG of an ordinary
// image read whole only up to 12 MiB, or of the JPEG preview a camera RAW
// file embeds, found and read in bounded ranges; RAW sensor data is never
// decoded.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "engine/preview/candidate_preview.h"

namespace kld::engine {

inline constexpr std::uint64_t THUMBNAIL_READ_BUDGET = 12'582'912;  // inclusive
inline constexpr std::uint64_t THUMBNAIL_RAW_REFERENCE_LIMIT = 8'388'608;
inline constexpr std::size_t THUMBNAIL_SIGNATURE_BYTES = 16;

inline constexpr const char* THUMBNAIL_BAD_SIZE = "Unsupported thumbnail size";
inline constexpr const char* THUMBNAIL_UNAVAILABLE = "Thumbnail not available";
inline constexpr const char* THUMBNAIL_NO_RAW_JPEG =
    "No bounded embedded RAW JPEG found; open full Preview to try salvage";
inline constexpr const char* THUMBNAIL_TOO_LARGE =
    "Photo exceeds automatic thumbnail read budget; open Preview";
inline constexpr const char* THUMBNAIL_NO_SIGNATURE = "Image signature not found";
inline constexpr const char* THUMBNAIL_UNDECODABLE = "Image could not be decoded";
inline constexpr const char* THUMBNAIL_NOTE =
    "Decoded thumbnail only; original file integrity not established";

// 160, 256 and 512.
bool thumbnail_edge_accepted(std::uint32_t edge);

// Steps after the stream is open: the thumbnail of the content at `edge`.
std::expected<CandidatePreview, std::string> thumbnail_content_stream(
    zephrin::fs::ByteStream& stream, const PreviewSubject& subject, std::uint32_t edge);

std::expected<CandidatePreview, std::string> build_candidate_thumbnail(
    const kld::store::CandidateEntry& entry, std::uint32_t edge,
    const kld::store::SourceGate& gate);

}  // namespace kld::engine
