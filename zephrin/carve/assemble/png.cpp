// PNG: walks the chunk chain to the end chunk with the shared walker, checks
// every chunk's CRC up to a size and the image header. Pixels are never
// decoded.
#include "zephrin/format/png.h"

#include <fmt/format.h>

#include "zephrin/carve/assemble/formats.h"
#include "zephrin/carve/assemble/walk_support.h"

namespace zephrin::carve {

namespace {

using zephrin::format::PngChunk;
using zephrin::format::PngWalker;

constexpr zephrin::format::PngLimits LIMITS{
    .max_chunks = 1'000'000,
    // Longer chunks are skipped without reading their data.
    .max_checksummed = 67'108'864,
};

ValidatorResult walk_png(CarveRegionReader& reader, std::uint64_t offset, std::uint64_t max_size,
                         std::vector<ValidationCheck>& checks) {
  RegionWindow window(reader);
  auto sig = window.read(offset, zephrin::format::PNG_SIGNATURE.size());
  if (!sig) return std::unexpected(carve_error(sig.error()));
  if (!zephrin::format::is_png_signature(*sig)) return std::nullopt;
  checks.push_back(check("signature", true, "PNG signature present"));

  const std::uint64_t limit_end = walk::limit_end(reader, offset, max_size);
  PngWalker walker(window, offset + 8, limit_end, LIMITS);
  std::uint64_t mismatches = 0;
  bool header_usable = false;
  for (;;) {
    auto next = walker.next();
    if (!next) return std::unexpected(carve_error(next.error()));
    if (!*next) {
      checks.push_back(check("IEND", false, "end chunk not found within the size limit"));
      return walk::outcome(checks, std::min(limit_end, walker.position()) - offset, false,
                           ValidationStatus::Damaged);
    }
    const PngChunk& c = **next;
    const std::uint64_t at = c.offset - offset;
    if (!c.type_is_letters()) {
      checks.push_back(
          check("chunk sequence", false,
                fmt::format("chunk {} has a non-ASCII type at {} bytes in", c.index, at)));
      return walk::outcome(checks, at, false,
                           c.index == 1 ? ValidationStatus::Invalid : ValidationStatus::Damaged);
    }
    const std::string type = c.type_text();
    if (!c.fits) {
      checks.push_back(
          check("chunk sequence", false,
                fmt::format("chunk {} ({} bytes) runs past the size limit", type, c.length)));
      return walk::outcome(checks, at, false, ValidationStatus::Damaged);
    }
    if (c.index == 1) {
      if (!c.is("IHDR") || c.length != 13) {
        checks.push_back(check("IHDR", false, "first chunk is not a 13-byte IHDR"));
        return walk::outcome(checks, 8, false, ValidationStatus::Invalid);
      }
      auto size = walker.image_size(c);
      if (!size) return std::unexpected(carve_error(size.error()));
      if (size->width != 0 && size->height != 0) {
        checks.push_back(check("IHDR", true, fmt::format("{}\u00D7{}", size->width, size->height)));
        header_usable = true;
      } else {
        checks.push_back(check("IHDR", false, "zero-sized image"));
      }
    }
    auto crc = walker.crc_matches(c);
    if (!crc) return std::unexpected(carve_error(crc.error()));
    if (crc->has_value() && !**crc) {
      if (mismatches == 0) {
        checks.push_back(check("chunk CRC", false,
                               fmt::format("CRC mismatch in chunk {} ({}) at {} bytes in: the "
                                           "content is damaged or fragmented here",
                                           c.index, type, at)));
      }
      ++mismatches;
    }
    if (c.is("IEND")) {
      checks.push_back(check("chunk sequence", true, fmt::format("{} chunks walked", c.index)));
      if (mismatches == 0) checks.push_back(check("chunk CRC", true, "every chunk CRC matches"));
      checks.push_back(check("IEND", true, "end chunk found"));
      const bool valid = header_usable && mismatches == 0;
      return walk::outcome(checks, c.end - offset, true,
                           valid ? ValidationStatus::Valid : ValidationStatus::Damaged);
    }
  }
}

}  // namespace

ValidatorResult validate_png(CarveRegionReader& reader, std::uint64_t offset,
                             std::uint64_t max_size) {
  return walk::run(walk_png, reader, offset, max_size);
}

}  // namespace zephrin::carve
