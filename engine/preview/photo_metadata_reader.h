// The photo metadata of a JPEG (its APP1 EXIF block), a TIFF or a TIFF-based
// camera RAW file, from bytes in memory or from a content stream within the
// reader's budgets, and the merge of a RAW container's record with that of a
// JPEG preview inside it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/preview/exif_walk.h"
#include "zephrin/fs/stream.h"

namespace kld::engine {

// The JPEG bytes the stream reader examines, and the budget of its reads
// outside them.
inline constexpr std::uint64_t PHOTO_HEAD_BYTES = 131'072;
inline constexpr std::uint64_t PHOTO_STREAM_BYTES = 524'288;
inline constexpr std::uint32_t PHOTO_STREAM_READS = 64;
inline constexpr std::uint32_t JPEG_MAX_MARKERS = 512;

inline constexpr const char* EXIF_READ_FAILED =
    "EXIF metadata read failed; retry when source is readable";

// The first APP1 "Exif" block whose walk yields data, among the markers
// before the scan; else "not found within limits" under `source`.
PhotoMetadata read_jpeg_exif(std::span<const std::uint8_t> bytes, std::string_view source);

// A JPEG (labelled as embedded or not), a TIFF structure, or "unsupported
// container". Never fails.
PhotoMetadata read_photo_metadata_bytes(std::span<const std::uint8_t> bytes, bool embedded);

// The same from a content stream: a JPEG is read in its head only; a TIFF
// structure is walked over the whole stream, the head free and other reads
// within 64 reads and 512 KiB. `head` is the stream's first bytes when the
// caller holds them. Errors: the text of a failing seek or read of the head,
// or EXIF_READ_FAILED when a read inside the walk failed and nothing was
// found.
std::expected<PhotoMetadata, std::string> read_photo_metadata_stream(
    zephrin::fs::ByteStream& stream, std::optional<std::span<const std::uint8_t>> head = {});

// The container's record, with the date taken (its source and offset) of
// the embedded record when the container has data but no date; the embedded
// record when the container has no data and it has.
PhotoMetadata merge_photo_metadata(const PhotoMetadata& container, const PhotoMetadata& embedded);

}  // namespace kld::engine
