// PNG checker: the signature, the chunk chain from the start with its CRCs,
// the image header and the end chunk, walked by the shared walker.
#include <fmt/format.h>

#include "zephrin/format/png.h"
#include "zephrin/health/checker.h"

namespace zephrin::health {

using zephrin::format::PngChunk;
using zephrin::format::stream_error;

StreamResult<ValidationResult> PngChecker::check(ByteStream& stream, std::uint64_t content_len,
                                                 std::uint64_t limit) const {
  ValidationResult r;
  auto& checks = r.checks;
  zephrin::format::StreamWindow window(stream, content_len);

  auto sig = window.read(0, std::min<std::uint64_t>(content_len, 8));
  if (!sig) return std::unexpected(stream_error(sig.error()));
  if (zephrin::format::is_png_signature(*sig)) {
    checks.push_back({"PNG signature", true, "present"});
  } else {
    checks.push_back({"PNG signature", false, "missing"});
    return finish_checks(std::move(r));
  }

  const std::uint64_t end = std::min(limit, content_len);
  zephrin::format::PngWalker walker(window, 8, end, {PNG_MAX_CHUNKS, PNG_MAX_CHECKSUMMED_CHUNK});
  std::uint64_t chunks = 0, crc_mismatches = 0;
  std::optional<std::uint64_t> broken_at;
  bool have_header = false, have_end = false;
  std::uint32_t width = 0, height = 0;
  for (;;) {
    auto next = walker.next();
    if (!next) return std::unexpected(stream_error(next.error()));
    if (!*next) break;
    const PngChunk& c = **next;
    if (!c.fits) {
      broken_at = c.offset;
      break;
    }
    auto crc = walker.crc_matches(c);
    if (!crc) return std::unexpected(stream_error(crc.error()));
    if (crc->has_value() && !**crc) ++crc_mismatches;
    if (c.is("IHDR") && c.length >= 8) {
      auto size = walker.image_size(c);
      if (!size) return std::unexpected(stream_error(size.error()));
      width = size->width;
      height = size->height;
      have_header = true;
    }
    ++chunks;
    if (c.is("IEND")) {
      have_end = true;
      break;
    }
  }

  if (have_header && width != 0 && height != 0)
    checks.push_back({"IHDR", true, fmt::format("{}\u00D7{} pixels", width, height)});
  else
    checks.push_back({"IHDR", false, "missing or zero-sized image header"});
  if (broken_at)
    checks.push_back({"Chunk sequence", false,
                      fmt::format("chunk at offset {} extends beyond the file", *broken_at)});
  else
    checks.push_back({"Chunk sequence", true, fmt::format("{} chunks", chunks)});
  if (crc_mismatches != 0)
    checks.push_back(
        {"Chunk CRC32", false, fmt::format("{} chunks have CRC mismatches", crc_mismatches)});
  else
    checks.push_back({"Chunk CRC32", true, "all verified chunks match"});
  if (have_end)
    checks.push_back({"IEND", true, "present"});
  else
    checks.push_back({"IEND", false, "missing; the file is truncated"});
  return finish_checks(std::move(r));
}

}  // namespace zephrin::health
