#include "engine/preview/thumbnail.h"

#include "base/base64.h"
#include "engine/preview/candidate_preview.h"
#include "engine/preview/image_decode.h"
#include "engine/preview/image_encoder.h"
#include "engine/preview/photo_metadata_reader.h"
#include "engine/preview/preview_bytes.h"
#include "engine/preview/resample.h"
#include "engine/preview/tiff_jpeg_refs.h"

namespace kld::engine {
namespace {

constexpr const char* END_OF_CONTENT = "Unexpected end of content";

// Exactly `length` bytes from the stream's position, or the read error's
// text; a short read is reported as the stream's end.
std::expected<std::vector<std::uint8_t>, std::string> read_exactly(zephrin::fs::ByteStream& stream,
                                                                   std::size_t length) {
  auto got = read_up_to(stream, length);
  if (got && got->size() != length) return std::unexpected(END_OF_CONTENT);
  return got;
}

}  // namespace

bool thumbnail_edge_accepted(std::uint32_t edge) {
  return edge == 160 || edge == 256 || edge == 512;
}

std::expected<CandidatePreview, std::string> thumbnail_content_stream(
    zephrin::fs::ByteStream& stream, const PreviewSubject& subject, std::uint32_t edge) {
  const auto length = stream_length(stream);
  if (!length) return std::unexpected(END_OF_CONTENT);
  if (auto at = stream.seek(zephrin::fs::SeekFrom::start(0)); !at)
    return std::unexpected(at.error().message());
  auto head = read_exactly(stream, static_cast<std::size_t>(std::min<std::uint64_t>(
                                       *length, THUMBNAIL_SIGNATURE_BYTES)));
  if (!head) return std::unexpected(std::move(head.error()));

  DecodedImage image;
  CandidatePreview out;
  const bool raw = has_raw_name(subject.name);
  if (raw) {
    auto found = find_streamed_raw_jpeg(stream, THUMBNAIL_RAW_REFERENCE_LIMIT);
    if (!found) return std::unexpected(THUMBNAIL_NO_RAW_JPEG);
    image = std::move(found->image);
    out.note = std::move(found->note);
    out.photo = resolve_raw_thumbnail_metadata(subject.photo.get(), found->metadata, stream);
  } else {
    if (*length > THUMBNAIL_READ_BUDGET) return std::unexpected(THUMBNAIL_TOO_LARGE);
    if (supported_image_format(*head) == UNSUPPORTED_IMAGE_FORMAT)
      return std::unexpected(THUMBNAIL_NO_SIGNATURE);
    if (auto at = stream.seek(zephrin::fs::SeekFrom::start(0)); !at)
      return std::unexpected(at.error().message());
    auto bytes = read_exactly(stream, static_cast<std::size_t>(*length));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto decoded =
        decode_image_bytes(*bytes, PREVIEW_DECODE_LIMITS, preview_lane_ended, SizeHint{edge, edge});
    if (!decoded) {
      // Past the decoder's limits the picture may be whole: the preview's
      // wording says so, where "could not be decoded" would call it damaged.
      if (decoded.error().kind() == DecodeError::Kind::Limits)
        return std::unexpected(PREVIEW_DECODE_FAILED);
      return std::unexpected(THUMBNAIL_UNDECODABLE);
    }
    image = std::move(*decoded);
    out.photo = subject.photo ? *subject.photo : read_photo_metadata_bytes(*bytes, false);
    out.note = THUMBNAIL_NOTE;
  }
  auto fitted = fit_image(image, edge, edge, preview_lane_ended);
  if (!fitted) return std::unexpected(THUMBNAIL_UNDECODABLE);
  image = DecodedImage{};
  auto jpeg = encode_thumbnail_jpeg(*fitted);
  if (!jpeg) return std::unexpected(jpeg.error().message());
  out.kind = "image";
  out.mime = "image/jpeg";
  out.data = base::encode_base64_bytes(std::move(*jpeg));
  out.truncated = raw;
  return out;
}

std::expected<CandidatePreview, std::string> build_candidate_thumbnail(
    const kld::store::CandidateEntry& entry, std::uint32_t edge,
    const kld::store::SourceGate& gate) {
  if (!thumbnail_edge_accepted(edge)) return std::unexpected(THUMBNAIL_BAD_SIZE);
  if (entry.row.kind != "Photos" || !entry.row.recoverable || entry.directory)
    return std::unexpected(THUMBNAIL_UNAVAILABLE);
  auto stream = kld::store::check_preview_content(entry, gate);
  if (!stream) return std::unexpected(stream.error().message());
  return thumbnail_content_stream(**stream, preview_subject(entry), edge);
}

}  // namespace kld::engine
