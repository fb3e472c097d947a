// PNG checker: the signature, the chunk chain from the start with its CRCs,
// the image header and the end chunk.
#include <fmt/format.h>

#include <algorithm>

#include "base/checked.h"
#include "base/endian.h"
#include "zephrin/health/checker.h"

namespace zephrin::health {

namespace {

constexpr std::uint8_t SIGNATURE[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::size_t CRC_PIECE = 1'048'576;

bool is_type(std::span<const std::uint8_t> t, const char (&name)[5]) {
  return t.size() == 4 &&
         std::equal(t.begin(), t.end(), name, name + 4,
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

}  // namespace

StreamResult<ValidationResult> PngChecker::check(ByteStream& stream, std::uint64_t content_len,
                                                 std::uint64_t limit) const {
  ValidationResult r;
  auto& checks = r.checks;

  auto sig = read_stream_at(stream, 0, std::min<std::uint64_t>(content_len, 8));
  if (!sig) return std::unexpected(sig.error());
  if (sig->size() == 8 && std::equal(sig->begin(), sig->end(), SIGNATURE)) {
    checks.push_back({"PNG signature", true, "present"});
  } else {
    checks.push_back({"PNG signature", false, "missing"});
    return finish_checks(std::move(r));
  }

  const std::uint64_t end = std::min(limit, content_len);
  std::uint64_t pos = 8, chunks = 0, crc_mismatches = 0;
  std::optional<std::uint64_t> broken_at;
  bool have_header = false, have_end = false;
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> piece;
  while (chunks < PNG_MAX_CHUNKS) {
    auto need = kld::base::checked_add<std::uint64_t>(pos, 12);
    if (!need || *need > end) break;
    auto hdr = read_stream_at(stream, pos, 8);
    if (!hdr) return std::unexpected(hdr.error());
    std::uint32_t len = *kld::base::be32(*hdr, 0);
    std::span<const std::uint8_t> type = std::span(*hdr).subspan(4, 4);
    auto next = kld::base::checked_add<std::uint64_t>(*need, len);
    if (!next || *next > end) {
      broken_at = pos;
      break;
    }
    if (len <= PNG_MAX_CHECKSUMMED_CHUNK) {
      // Type and data, then the stored CRC right after them.
      piece.resize(CRC_PIECE);
      auto crc = crc32_of_range(stream, pos + 4, std::uint64_t{len} + 4, piece);
      if (!crc) return std::unexpected(crc.error());
      std::uint8_t stored[4];
      if (auto rd = stream.read_exact(stored); !rd) return std::unexpected(rd.error());
      if (*crc != *kld::base::be32(stored, 0)) ++crc_mismatches;
    }
    if (is_type(type, "IHDR") && len >= 8) {
      auto dims = read_stream_at(stream, pos + 8, 8);
      if (!dims) return std::unexpected(dims.error());
      width = *kld::base::be32(*dims, 0);
      height = *kld::base::be32(*dims, 4);
      have_header = true;
    }
    ++chunks;
    pos = *next;
    if (is_type(type, "IEND")) {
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
