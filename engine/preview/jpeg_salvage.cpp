/*
 * Reads a candidate's content into memory and tries one way after another to get a picture from
 * it, stopping at the first that decodes. salvage_jpeg_bytes does the gated, size-limited read and
 * passes the bytes to tiff_jpeg_or_repair, which falls back to reconstruct_jpeg_bytes. Success is
 * judged by the image decoder alone; marker searches merely propose candidates. Repairs are built
 * in a separate vector, so the input stays as read.
 */
#include "engine/preview/jpeg_salvage.h"

#include <algorithm>
#include <new>
#include <vector>

#include "engine/preview/image_decode.h"
#include "fmt/format.h"

namespace kld::engine {

namespace {

constexpr std::size_t SCAN_ATTEMPTS = 12;

// Looks at the last two bytes alone, so a JPEG with padding after its end marker counts as
// unended.
bool ends_eoi(std::span<const std::uint8_t> b) {
  return b.size() >= 2 && b[b.size() - 2] == 0xFF && b[b.size() - 1] == 0xD9;
}

// The first FF D8 FF at or after `from`; npos when none.
std::size_t find_soi(std::span<const std::uint8_t> b, std::size_t from) {
  // Adding to `i` rather than subtracting from the size keeps inputs under three bytes from
  // wrapping around.
  for (std::size_t i = from; i + 3 <= b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xD8 && b[i + 2] == 0xFF) return i;
  return std::string::npos;
}

// The first FF D9 that begins after `start`; npos when none.
std::size_t find_eoi(std::span<const std::uint8_t> b, std::size_t start) {
  for (std::size_t i = start + 1; i + 2 <= b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xD9) return i;
  return std::string::npos;
}

// The decoder's error is dropped, since a failed attempt just leads to the next one.
std::optional<DecodedImage> decode(std::span<const std::uint8_t> bytes) {
  auto image = decode_image_bytes(bytes);
  if (!image) return std::nullopt;
  return std::move(*image);
}

}  // namespace

std::optional<SalvagedImage> reconstruct_jpeg_bytes(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  // Four bytes at least make the fixed-index reads below valid.
  if (n < 4) return std::nullopt;
  std::vector<std::uint8_t> repaired;
  if (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF && !ends_eoi(b)) {
    repaired.reserve(n + 2);
    repaired.assign(b.begin(), b.end());
    repaired.insert(repaired.end(), {0xFF, 0xD9});
    if (auto image = decode(repaired))
      return SalvagedImage{std::move(*image), "JPEG end marker appended; image may be truncated"};
  }
  static constexpr std::uint8_t SEGMENT_STARTS[] = {0xC0, 0xC2, 0xC4, 0xDB, 0xE0, 0xE1};
  // Input opening with FF and a listed byte is treated as a JPEG whose start marker was lost, so
  // FF D8 goes in front.
  if (b[0] == 0xFF && std::find(std::begin(SEGMENT_STARTS), std::end(SEGMENT_STARTS), b[1]) !=
                          std::end(SEGMENT_STARTS)) {
    repaired.clear();
    repaired.reserve(n + 4);
    repaired.insert(repaired.end(), {0xFF, 0xD8});
    repaired.insert(repaired.end(), b.begin(), b.end());
    if (!ends_eoi(b)) repaired.insert(repaired.end(), {0xFF, 0xD9});
    if (auto image = decode(repaired))
      return SalvagedImage{std::move(*image),
                           "Missing JPEG start/end marker reconstructed from surviving segments"};
  }
  // Offset 0 is left out; the scan looks for images inside the data.
  std::size_t from = 1;
  for (std::size_t attempt = 0; attempt < SCAN_ATTEMPTS; ++attempt) {
    const std::size_t start = find_soi(b, from);
    if (start == std::string::npos) return std::nullopt;
    // Moves one byte past this start, not past its end, so a JPEG nested in a failed candidate is
    // still found.
    from = start + 1;
    const std::size_t end = find_eoi(b, start);
    if (end == std::string::npos) continue;
    // The +2 takes in the end marker: a start at 100 and an end at 500 give 402 bytes.
    if (auto image = decode(b.subspan(start, end + 2 - start)))
      return SalvagedImage{std::move(*image),
                           fmt::format("Embedded JPEG decoded at logical byte offset {}; may be a "
                                       "thumbnail or unrelated data",
                                       start)};
  }
  return std::nullopt;
}

std::optional<SalvagedImage> tiff_jpeg_or_repair(std::span<const std::uint8_t> bytes) {
  if (auto found = find_tiff_jpeg(bytes)) return found;
  return reconstruct_jpeg_bytes(bytes);
}

std::expected<SalvagedImage, std::string> salvage_jpeg_bytes(
    const kld::store::CandidateEntry& entry, const kld::store::SourceGate& gate) {
  auto content = kld::store::check_recovery_content(entry, gate);
  if (!content) return std::unexpected(content.error().message());
  zephrin::fs::ByteStream& stream = *content->stream;
  const auto length = stream_length(stream);
  if (!length) return std::unexpected(SALVAGE_SHORT_READ);
  // Checked before the resize, so an oversized length allocates nothing.
  if (*length > SALVAGE_MAX_BYTES) return std::unexpected(SALVAGE_TOO_LARGE);
  if (auto at = stream.seek(zephrin::fs::SeekFrom::start(0)); !at)
    return std::unexpected(at.error().message());
  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(static_cast<std::size_t>(*length));
  } catch (const std::bad_alloc&) {
    return std::unexpected(SALVAGE_TOO_LARGE);
  }
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    auto got = stream.read(std::span<std::uint8_t>(bytes).subspan(filled));
    if (!got) return std::unexpected(got.error().message());
    // A read may return less than asked, but zero before the buffer is full is an error; otherwise
    // the zero-filled tail would pass as content.
    if (*got == 0) return std::unexpected(SALVAGE_SHORT_READ);
    filled += static_cast<std::size_t>(*got);
  }
  auto found = tiff_jpeg_or_repair(bytes);
  if (!found) return std::unexpected(SALVAGE_NOTHING);
  return std::move(*found);
}

}  // namespace kld::engine
