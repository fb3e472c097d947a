// The JPEG previews a TIFF-based camera RAW file (or any TIFF) points at from
// its directories: JPEGInterchangeFormat pairs and single JPEG-compressed
// strips, found in a buffer or through range reads of a content stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/preview/decoded_image.h"
#include "engine/preview/preview_bytes.h"
#include "engine/records/photo_metadata.h"
#include "zephrin/fs/stream.h"

namespace kld::engine {

// A picture found where the bytes are not a clean image file, with the note
// that says what it is.
struct SalvagedImage {
  DecodedImage image;
  std::string note;
};

// The largest decodable JPEG a TIFF in memory references (at most 12 tried,
// each 4 bytes to 64 MiB, FF D8 FF ... FF D9), with the in-memory note.
std::optional<SalvagedImage> find_tiff_jpeg(std::span<const std::uint8_t> bytes);

// The references of a TIFF read through the stream (32 directories, links
// pending within 64), each at least 4 and at most `limit` bytes, at offset 8
// or later and inside the content; sorted by (offset, length) without
// repeats. Nothing when the stream does not start with a readable TIFF
// header.
std::optional<std::vector<JpegReference>> collect_tiff_jpeg_refs(zephrin::fs::ByteStream& stream,
                                                                 std::uint64_t limit);

struct StreamedRawJpeg {
  DecodedImage image;
  std::string note;
  PhotoMetadata metadata;  // of the JPEG's own EXIF, labelled as embedded
};

// The RAW preview: at most 3 referenced JPEGs tried, those of 24,576 bytes
// or more first, shortest first.
inline constexpr std::uint64_t RAW_PREVIEW_LIMIT = 16'777'216;
std::optional<StreamedRawJpeg> find_streamed_raw_jpeg(zephrin::fs::ByteStream& stream,
                                                      std::uint64_t limit = RAW_PREVIEW_LIMIT);

// The content's length (a seek to its end); nothing when that fails.
std::optional<std::uint64_t> stream_length(zephrin::fs::ByteStream& stream);

// FF D8 FF at the start and FF D9 at the end.
bool framed_jpeg(std::span<const std::uint8_t> bytes);

}  // namespace kld::engine
