/*
 * Reads the metadata of one recoverable photo through the gated stream, then looks for a missing
 * date of a camera RAW file in the JPEG previews inside it. Failures up to the first record end in
 * an error text; the search after it is best effort and falls back to the record already read.
 */
#include "engine/preview/candidate_photo.h"

#include <algorithm>

#include "engine/preview/photo_metadata_reader.h"
#include "engine/preview/tiff_jpeg_refs.h"

namespace kld::engine {

std::expected<PhotoMetadata, std::string> read_candidate_photo_metadata(
    const kld::store::CandidateEntry& entry, const kld::store::SourceGate& gate) {
  if (entry.row.kind != "Photos" || !entry.row.recoverable || entry.directory)
    return std::unexpected(PHOTO_UNAVAILABLE);
  auto stream = kld::store::check_preview_content(entry, gate);
  if (!stream) return std::unexpected(stream.error().message());
  auto record = read_photo_metadata_stream(**stream);
  if (!record) return std::unexpected(std::move(record.error()));
  if (record->date_taken || !has_raw_name(entry.row.name)) return record;

  auto refs = collect_tiff_jpeg_refs(**stream, PHOTO_PREVIEW_REFERENCE_LIMIT);
  const auto length = stream_length(**stream);
  if (!refs || !length) return record;
  sort_by_length_desc(*refs);
  const std::size_t tries = std::min(refs->size(), PHOTO_PREVIEW_TRIES);
  // Stops at the first date found. A reference that cannot be read, or does not start with the
  // JPEG marker FF D8, still uses up one of the tries.
  for (std::size_t i = 0; i < tries && !record->date_taken; ++i) {
    const JpegReference& r = (*refs)[i];
    auto head =
        read_candidate_range(**stream, *length, r.offset, std::min(r.length, PHOTO_HEAD_BYTES));
    if (!head || head->size() < 2 || (*head)[0] != 0xFF || (*head)[1] != 0xD8) continue;
    *record = merge_photo_metadata(*record, read_photo_metadata_bytes(*head, true));
  }
  return record;
}

}  // namespace kld::engine
