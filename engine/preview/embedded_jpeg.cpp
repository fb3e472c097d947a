/*
 * Picks one JPEG out of those a RAW file's directories reference and returns its stored bytes.
 * Candidates are tried longest first under a shared read budget and an attempt cap, and each must
 * pass framing, header and full decode in turn. The decoded picture serves only as proof and is
 * dropped.
 */
#include "engine/preview/embedded_jpeg.h"

#include "engine/preview/image_decode.h"
#include "engine/preview/tiff_jpeg_refs.h"
#include "engine/store/file_category.h"

namespace kld::engine {

std::expected<EmbeddedJpeg, std::string> extract_embedded_raw_jpeg(
    const kld::store::CandidateEntry& entry, const kld::store::SourceGate& gate) {
  if (!kld::store::is_raw_extension(entry.row.name)) return std::unexpected(EXPORT_NOT_RAW);
  auto stream = kld::store::check_preview_content(entry, gate);
  if (!stream) return std::unexpected(stream.error().message());
  return best_embedded_jpeg(**stream);
}

std::expected<EmbeddedJpeg, std::string> best_embedded_jpeg(zephrin::fs::ByteStream& stream) {
  auto refs = collect_tiff_jpeg_refs(stream, EXPORT_REFERENCE_LIMIT);
  if (!refs) return std::unexpected(EXPORT_NO_TIFF);
  const auto length = stream_length(stream);
  if (!length) return std::unexpected(EXPORT_NOTHING);
  sort_by_length_desc(*refs);

  std::optional<EmbeddedJpeg> best;
  std::uint64_t best_pixels = 0;
  std::uint64_t budget = EXPORT_READ_BUDGET;
  const std::size_t attempts = std::min(refs->size(), EXPORT_ATTEMPTS);
  for (std::size_t i = 0; i < attempts; ++i) {
    const JpegReference& r = (*refs)[i];
    // A reference too long for what is left is skipped rather than ending the loop, because later
    // ones are shorter and may fit. Three of 33,554,432 bytes use up the budget exactly. The
    // length is charged before the read, so candidates that fail later still count.
    if (r.length > budget) continue;
    budget -= r.length;
    auto bytes = read_candidate_range(stream, *length, r.offset, r.length);
    if (!bytes || !framed_jpeg(*bytes)) continue;
    // The header first: a JPEG that cannot beat the best is not decoded.
    auto header = read_image_header(ImageFormat::Jpeg, *bytes, EXPORT_HEADER_LIMITS);
    if (!header) continue;
    const std::uint64_t pixels = std::uint64_t{header->width} * header->height;
    // Equal pixel counts go on to the decode, since the byte size may still break the tie below.
    if (best && pixels < best_pixels) continue;
    auto image = decode_image_as(ImageFormat::Jpeg, *bytes, EXPORT_DECODE_LIMITS);
    if (!image) continue;
    if (!best || pixels > best_pixels || bytes->size() > best->bytes.size()) {
      best_pixels = pixels;
      best = EmbeddedJpeg{std::move(*bytes), header->width, header->height, r.offset};
    }
  }
  if (!best) return std::unexpected(EXPORT_NOTHING);
  return std::move(*best);
}

}  // namespace kld::engine
