#include "engine/preview/tiff_jpeg_refs.h"

#include <algorithm>

#include "base/checked.h"
#include "engine/preview/image_decode.h"
#include "engine/preview/photo_metadata_reader.h"
#include "engine/preview/tiff_walk.h"
#include "fmt/format.h"

namespace kld::engine {

namespace {

constexpr std::uint16_t TAG_STRIP_OFFSETS = 273, TAG_STRIP_BYTES = 279, TAG_COMPRESSION = 259,
                        TAG_JPEG_OFFSET = 513, TAG_JPEG_LENGTH = 514, TAG_SUB_IFDS = 330,
                        TAG_EXIF_IFD = 34665;

constexpr TiffWalkLimits MEMORY_LIMITS{
    .max_directories = 64,
    .min_offset = 0,
    .min_entries = 0,
    .max_entries = 4096,
    .next_link = true,
    .min_array = 2,
    .max_array = 32,
    .trim_pending = true,
};

constexpr TiffWalkLimits STREAM_LIMITS{
    .max_directories = 32,
    .min_offset = 8,
    .min_entries = 1,
    .max_entries = 2048,
    .next_link = true,
    .max_pending = 64,
    .max_pending_for_array = 48,
    .min_array = 2,
    .max_array = 16,
};

constexpr std::size_t MEMORY_TRIES = 12;
constexpr std::uint64_t MEMORY_MAX_JPEG = 67'108'864;
constexpr std::size_t STREAM_TRIES = 3;
constexpr std::uint64_t SMALL_PREVIEW = 24'576;

// The walk's reads of a stream: exact ranges of at most 32 MiB inside the
// content; a failed read skips what it was for.
class RangeTiffBytes final : public TiffBytes {
 public:
  RangeTiffBytes(zephrin::fs::ByteStream& stream, std::uint64_t length)
      : stream_(stream), length_(length) {}
  std::uint64_t length() const override { return length_; }
  std::optional<std::span<const std::uint8_t>> read(std::uint64_t offset, std::uint64_t length,
                                                    std::vector<std::uint8_t>& scratch) override {
    auto bytes = read_candidate_range(stream_, length_, offset, length);
    if (!bytes) return std::nullopt;
    scratch = std::move(*bytes);
    return std::span<const std::uint8_t>(scratch);
  }

 private:
  zephrin::fs::ByteStream& stream_;
  std::uint64_t length_;
};

// Follows the directory's links and appends its references.
void visit(TiffWalker& walker, const TiffDirectory& dir, std::vector<JpegReference>& refs) {
  if (dir.next && *dir.next != 0) walker.push(*dir.next, 0);
  std::optional<std::uint32_t> jpeg_offset, jpeg_length, strip_offset, strip_length, compression;
  // A tag's value counts only inside the data (a single value always is, in
  // the entry).
  for (const TiffEntry& e : dir.entries) {
    switch (e.tag) {
      case TAG_SUB_IFDS:
      case TAG_EXIF_IFD:
        walker.push_links(e, 0);
        break;
      case TAG_JPEG_OFFSET:
        jpeg_offset = walker.single_integer(e);
        break;
      case TAG_JPEG_LENGTH:
        jpeg_length = walker.single_integer(e);
        break;
      case TAG_STRIP_OFFSETS:
        strip_offset = walker.single_integer(e);
        break;
      case TAG_STRIP_BYTES:
        strip_length = walker.single_integer(e);
        break;
      case TAG_COMPRESSION:
        compression = walker.single_integer(e);
        break;
    }
  }
  if (jpeg_offset && jpeg_length) refs.push_back({*jpeg_offset, *jpeg_length});
  if (strip_offset && strip_length && (compression == 6u || compression == 7u))
    refs.push_back({*strip_offset, *strip_length});
}

std::vector<JpegReference> walk_references(TiffBytes& bytes, const TiffHeader& header,
                                           const TiffWalkLimits& limits) {
  std::vector<JpegReference> refs;
  TiffWalker walker(bytes, header.little_endian, limits);
  walker.push(header.first_directory, 0);
  while (auto dir = walker.next()) visit(walker, *dir, refs);
  return refs;
}

}  // namespace

bool framed_jpeg(std::span<const std::uint8_t> b) {
  return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF && b[b.size() - 2] == 0xFF &&
         b[b.size() - 1] == 0xD9;
}

std::optional<std::uint64_t> stream_length(zephrin::fs::ByteStream& stream) {
  auto end = stream.seek(zephrin::fs::SeekFrom::end(0));
  if (!end) return std::nullopt;
  return *end;
}

std::optional<SalvagedImage> find_tiff_jpeg(std::span<const std::uint8_t> b) {
  const auto header = parse_tiff_header(b);
  if (!header) return std::nullopt;
  SpanTiffBytes bytes(b);
  std::vector<JpegReference> refs = walk_references(bytes, *header, MEMORY_LIMITS);
  sort_by_length_desc(refs);
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  const std::size_t tries = std::min(refs.size(), MEMORY_TRIES);
  for (std::size_t i = 0; i < tries; ++i) {
    const JpegReference& r = refs[i];
    const auto end = base::checked_add(r.offset, r.length);
    if (r.length < 4 || r.length > MEMORY_MAX_JPEG || !end || *end > b.size()) continue;
    const auto jpeg =
        b.subspan(static_cast<std::size_t>(r.offset), static_cast<std::size_t>(r.length));
    if (!framed_jpeg(jpeg)) continue;
    auto image = decode_image_bytes(jpeg);
    if (!image) continue;
    return SalvagedImage{std::move(*image),
                         fmt::format("Embedded TIFF/RAW JPEG at byte {} ({} bytes); not decoded "
                                     "RAW sensor data",
                                     r.offset, r.length)};
  }
  return std::nullopt;
}

std::optional<std::vector<JpegReference>> collect_tiff_jpeg_refs(zephrin::fs::ByteStream& stream,
                                                                 std::uint64_t limit) {
  const auto length = stream_length(stream);
  if (!length) return std::nullopt;
  auto head = read_candidate_range(stream, *length, 0, 8);
  const auto header = head ? parse_tiff_header(*head) : std::nullopt;
  if (!header) return std::nullopt;
  RangeTiffBytes bytes(stream, *length);
  std::vector<JpegReference> all = walk_references(bytes, *header, STREAM_LIMITS);
  std::vector<JpegReference> kept;
  for (const JpegReference& r : all) {
    const auto end = base::checked_add(r.offset, r.length);
    if (r.offset >= 8 && r.length >= 4 && r.length <= limit && end && *end <= *length)
      kept.push_back(r);
  }
  std::sort(kept.begin(), kept.end(), [](const JpegReference& a, const JpegReference& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.length < b.length;
  });
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

std::optional<StreamedRawJpeg> find_streamed_raw_jpeg(zephrin::fs::ByteStream& stream,
                                                      std::uint64_t limit) {
  auto refs = collect_tiff_jpeg_refs(stream, limit);
  if (!refs || refs->empty()) return std::nullopt;
  const auto length = stream_length(stream);
  if (!length) return std::nullopt;
  // Previews of 24 KiB or more first, shortest first; then the small ones.
  auto key = [limit](const JpegReference& r) {
    return r.length < SMALL_PREVIEW ? r.length + limit : r.length;
  };
  std::stable_sort(refs->begin(), refs->end(),
                   [&](const JpegReference& a, const JpegReference& b) { return key(a) < key(b); });
  refs->erase(std::unique(refs->begin(), refs->end()), refs->end());
  const std::size_t tries = std::min(refs->size(), STREAM_TRIES);
  for (std::size_t i = 0; i < tries; ++i) {
    const JpegReference& r = (*refs)[i];
    auto bytes = read_candidate_range(stream, *length, r.offset, r.length);
    if (!bytes || bytes->size() <= 2 || !framed_jpeg(*bytes)) continue;
    auto image = decode_image_bytes(*bytes);
    if (!image) continue;
    return StreamedRawJpeg{
        std::move(*image),
        fmt::format("Embedded RAW JPEG at logical byte {}; original sensor data not verified",
                    r.offset),
        read_photo_metadata_bytes(*bytes, true)};
  }
  return std::nullopt;
}

}  // namespace kld::engine
