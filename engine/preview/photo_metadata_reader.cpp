/*
 * Chooses by the leading bytes between a scan of JPEG markers and a walk of TIFF directories, and
 * fills one PhotoMetadata record either way. Both routes end in walk_exif_tags, which reads
 * through a TiffBytes: a span over memory, or the budgeted stream adapter defined here. Input of
 * neither kind gives an "unsupported" record, not an error; only the stream route can return an
 * error. Merging works on two finished records and reads nothing.
 */
#include "engine/preview/photo_metadata_reader.h"

#include <algorithm>

#include "base/bytes.h"
#include "engine/preview/preview_bytes.h"

namespace kld::engine {

namespace {

bool starts_jpeg(std::span<const std::uint8_t> b) {
  return b.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8;
}

// The walk's reads of a stream: the head free, others charged to the
// reader's budget.
class BoundedTiffBytes final : public TiffBytes {
 public:
  // Keeps a reference, so the budget state must outlive this object; the stream reader looks at
  // its read_failed flag once the walk is over.
  explicit BoundedTiffBytes(BoundedStreamReads& reads) : reads_(reads) {}
  std::uint64_t length() const override { return reads_.content_length; }
  std::optional<std::span<const std::uint8_t>> read(std::uint64_t offset, std::uint64_t length,
                                                    std::vector<std::uint8_t>& scratch) override {
    auto bytes = read_bounded_range(reads_, offset, length);
    if (!bytes) return std::nullopt;
    // The returned span points into scratch and holds only until the caller reuses that buffer.
    scratch = std::move(*bytes);
    return std::span<const std::uint8_t>(scratch);
  }

 private:
  BoundedStreamReads& reads_;
};

}  // namespace

PhotoMetadata read_jpeg_exif(std::span<const std::uint8_t> b, std::string_view source) {
  if (!starts_jpeg(b)) return new_photo_metadata(source, PHOTO_NOT_FOUND);
  std::size_t pos = 2;
  for (std::uint32_t markers = 0; markers < JPEG_MAX_MARKERS; ++markers) {
    if (pos >= b.size() || b[pos] != 0xFF) break;
    while (pos < b.size() && b[pos] == 0xFF) ++pos;
    if (pos >= b.size()) break;
    const std::uint8_t code = b[pos++];
    // A stuffed zero, the end of the image or the start of the scan: no further segment header can
    // be expected after these.
    if (code == 0x00 || code == 0xD9 || code == 0xDA) break;
    // These markers stand alone, without a length field, so the next marker follows at once.
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;
    const auto length_field = base::fixed<2>(b, pos);
    if (!length_field) break;
    const std::size_t length = length_field->be16<0>();
    // The length counts its own two bytes, so 2 means an empty payload and anything less would
    // make the subtraction below wrap.
    if (length < 2 || length > b.size() - pos) break;
    const auto payload = b.subspan(pos + 2, length - 2);
    // Moved on before the payload is judged, so that each continue below resumes at the next
    // marker.
    pos += length;
    static constexpr std::uint8_t EXIF[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (code != 0xE1 || payload.size() < 6 || !std::equal(EXIF, EXIF + 6, payload.begin()))
      continue;
    // The TIFF structure is the segment less its length field and the
    // six-byte "Exif" mark.
    const auto tiff = payload.subspan(6);
    if (tiff.size() < 8) continue;
    // A fresh record for each block, so a walk without data leaves nothing behind for the next
    // one.
    PhotoMetadata record = new_photo_metadata(source, PHOTO_NOT_FOUND);
    SpanTiffBytes bytes(tiff);
    walk_exif_tags(bytes, record);
    if (photo_has_data(record)) return record;
  }
  return new_photo_metadata(source, PHOTO_NOT_FOUND);
}

PhotoMetadata read_photo_metadata_bytes(std::span<const std::uint8_t> b, bool embedded) {
  if (starts_jpeg(b))
    return read_jpeg_exif(b, embedded ? EMBEDDED_JPEG_EXIF_SOURCE : JPEG_EXIF_SOURCE);
  if (starts_tiff_header(b)) {
    PhotoMetadata record = new_photo_metadata(TIFF_EXIF_SOURCE, PHOTO_NOT_FOUND);
    if (b.size() < 8) return record;
    SpanTiffBytes bytes(b);
    walk_exif_tags(bytes, record);
    return record;
  }
  return new_photo_metadata(PHOTO_METADATA_SOURCE, PHOTO_UNSUPPORTED);
}

std::expected<PhotoMetadata, std::string> read_photo_metadata_stream(
    zephrin::fs::ByteStream& stream, std::optional<std::span<const std::uint8_t>> given_head) {
  auto length = stream.seek(zephrin::fs::SeekFrom::end(0));
  if (!length) return std::unexpected(length.error().message());
  std::vector<std::uint8_t> own_head;
  std::span<const std::uint8_t> head;
  if (given_head) {
    head = *given_head;
  } else {
    // Capped at the stream's length, since read_exact on a short file would otherwise ask for
    // bytes past its end.
    own_head.resize(static_cast<std::size_t>(std::min(*length, PHOTO_HEAD_BYTES)));
    if (auto at = stream.seek(zephrin::fs::SeekFrom::start(0)); !at)
      return std::unexpected(at.error().message());
    if (auto read = stream.read_exact(own_head); !read)
      return std::unexpected(read.error().message());
    head = own_head;
  }
  if (starts_jpeg(head)) return read_jpeg_exif(head, JPEG_EXIF_SOURCE);
  if (!starts_tiff_header(head))
    return new_photo_metadata(PHOTO_METADATA_SOURCE, PHOTO_UNSUPPORTED);
  PhotoMetadata record = new_photo_metadata(TIFF_EXIF_SOURCE, PHOTO_NOT_FOUND);
  // Tests the whole stream's length, not the head's, as the walk isn't confined to the head.
  if (*length < 8) return record;
  BoundedStreamReads reads{stream, *length, head, PHOTO_STREAM_BYTES, PHOTO_STREAM_READS};
  BoundedTiffBytes bytes(reads);
  walk_exif_tags(bytes, record);
  if (reads.read_failed && !photo_has_data(record)) return std::unexpected(EXIF_READ_FAILED);
  return record;
}

// The date moves together with its source and offset, so an offset is never paired with a date
// from the other record. Other embedded fields, such as the model, are not used to fill gaps.
PhotoMetadata merge_photo_metadata(const PhotoMetadata& container, const PhotoMetadata& embedded) {
  if (!photo_has_data(container)) return photo_has_data(embedded) ? embedded : container;
  PhotoMetadata merged = container;
  if (!container.date_taken && embedded.date_taken) {
    merged.date_source = embedded.date_source;
    merged.date_taken = embedded.date_taken;
    merged.date_offset = embedded.date_offset;
  }
  return merged;
}

}  // namespace kld::engine
