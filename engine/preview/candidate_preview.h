// One stored candidate rendered for the preview pane by what its bytes are:
// a raster image re-encoded as PNG, media or PDF passed whole as Base64,
// Office text, plain text, a hex dump, a RAW file's embedded JPEG, or one
// fixed sentence. Only the 64 KiB head is read until the rendering is known.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/preview/candidate_preview_record.h"
#include "engine/store/candidate_entry.h"
#include "engine/store/content_gates.h"
#include "zephrin/fs/stream.h"

namespace kld::engine {

inline constexpr std::size_t PREVIEW_HEAD_BYTES = 65'536;
inline constexpr std::uint64_t PREVIEW_WHOLE_LIMIT = 67'108'864;  // inclusive

inline constexpr const char* PREVIEW_ZERO_FILLED =
    "The reconstructed data starts with zero-filled bytes. It may have been discarded by TRIM, "
    "overwritten or be sparse. Use Hex to inspect the bytes.";
inline constexpr const char* PREVIEW_CAVEAT = "Reconstructed content may differ from the original.";
inline constexpr const char* PREVIEW_HEX_NOTE = "Actual reconstructed bytes (first 4 KiB)";
inline constexpr const char* PREVIEW_RAW_ENCODE = "Unable to encode embedded preview";
inline constexpr const char* PREVIEW_RAW_TOO_LARGE = "RAW file exceeds the 64 MiB preview limit";
inline constexpr const char* PREVIEW_RAW_INCOMPLETE = "RAW file is incomplete";
inline constexpr const char* PREVIEW_RAW_NOTHING =
    "TIFF-based RAW header found, but no decodable embedded JPEG. Full RAW sensor decoding is not "
    "implemented.";
inline constexpr const char* PREVIEW_IMAGE_TOO_LARGE =
    "Image exceeds the 64 MiB memory preview limit. Recover to another disk to inspect it.";
inline constexpr const char* PREVIEW_SHORT_READ = "File content could not be read completely";
inline constexpr const char* PREVIEW_DECODE_FAILED =
    "Image signature found, but decoding failed. The file may be damaged, overwritten or exceed "
    "the decoded-image limit. Use Hex to inspect bytes.";
inline constexpr const char* PREVIEW_OFFICE_TOO_LARGE =
    "Office file exceeds the memory preview limit.";
inline constexpr const char* PREVIEW_OFFICE_INCOMPLETE = "Office file is incomplete";
inline constexpr const char* PREVIEW_MEDIA_TOO_LARGE =
    "File exceeds the 64 MiB memory preview limit. Recover to another disk to inspect the full "
    "content.";
inline constexpr const char* PREVIEW_SALVAGE_ENCODE = "Unable to encode salvaged preview";

// True once the calling thread's lane scope has ended: the stop decoders and
// the resampler are given.
bool preview_lane_ended();

// Reads from the stream's position until it ends or `limit` bytes are held;
// a read error is its text.
std::expected<std::vector<std::uint8_t>, std::string> read_up_to(zephrin::fs::ByteStream& stream,
                                                                 std::size_t limit);

// "No supported content signature was found for NAME. ..."
std::string no_signature_text(std::string_view name);

// What the builder reads of a stored row besides its content.
struct PreviewSubject {
  std::string name;                            // the display name
  std::string category;                        // for example "Audio" or "Photos"
  std::string status;                          // for example "Unverified"
  std::shared_ptr<const PhotoMetadata> photo;  // the stored metadata, or null
};
PreviewSubject preview_subject(const kld::store::CandidateEntry& entry);

PhotoMetadata clone_photo_metadata(const PhotoMetadata& photo);

// The stored record when there is one; else the RAW container's own record
// read through the stream (reads inside `head` served from it) merged with
// the embedded JPEG's, or the embedded JPEG's alone when the container
// cannot be read. A record without any optional value is nothing.
std::optional<PhotoMetadata> resolve_raw_photo_metadata(const PhotoMetadata* stored,
                                                        const PhotoMetadata& embedded,
                                                        zephrin::fs::ByteStream& stream,
                                                        std::span<const std::uint8_t> head);
std::optional<PhotoMetadata> resolve_raw_thumbnail_metadata(const PhotoMetadata* stored,
                                                            const PhotoMetadata& embedded,
                                                            zephrin::fs::ByteStream& stream);

// The builder over an opened content stream, from its current position.
std::expected<CandidatePreview, std::string> preview_content_stream(zephrin::fs::ByteStream& stream,
                                                                    const PreviewSubject& subject,
                                                                    bool binary);

std::expected<CandidatePreview, std::string> build_candidate_preview(
    const kld::store::CandidateEntry& entry, bool binary, const kld::store::SourceGate& gate);

// A JPEG salvaged from the candidate's damaged bytes, as a PNG preview.
std::expected<CandidatePreview, std::string> build_salvage_preview(
    const kld::store::CandidateEntry& entry, const kld::store::SourceGate& gate);

// The preview lane's step: the salvage preview when asked, else the
// candidate preview with the binary flag.
std::expected<CandidatePreview, std::string> preview_candidate_content(
    const kld::store::CandidateEntry& entry, bool binary, bool salvage,
    const kld::store::SourceGate& gate);

}  // namespace kld::engine
