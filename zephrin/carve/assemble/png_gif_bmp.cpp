// Still images: PNG and GIF walk their block structure to the end chunk or
// trailer; BMP trusts the declared file size once its header is plausible.
// Pixels are never decoded.
#include <fmt/format.h>

#include <array>

#include "base/crc.h"
#include "base/endian.h"
#include "zephrin/carve/assemble/formats.h"
#include "zephrin/carve/assemble/walk_support.h"

namespace zephrin::carve {

namespace {

using kld::base::saturating_add;
using walk::check;

// ---- PNG ----

constexpr std::uint64_t PNG_MAX_CHUNKS = 1'000'000;
// Longer chunks are skipped without reading their data.
constexpr std::uint64_t PNG_CRC_CHUNK_LIMIT = 67'108'864;
constexpr std::array<std::uint8_t, 8> PNG_SIGNATURE = {0x89, 0x50, 0x4E, 0x47,
                                                       0x0D, 0x0A, 0x1A, 0x0A};

bool is_ascii_letter(std::uint8_t b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }

// CRC-32 over the type and the data of a chunk, the data read in window-sized
// views so no chunk is ever copied whole.
CarveResult<std::uint32_t> chunk_crc(CarveRegionReader& reader, std::span<const std::uint8_t> type,
                                     std::uint64_t data_at, std::uint64_t length) {
  std::uint32_t crc = kld::base::crc32(type);
  std::uint64_t done = 0;
  while (done < length) {
    const std::uint64_t piece = std::min(length - done, REGION_WINDOW);
    auto view = region_view_at(reader, data_at + done, piece);
    if (!view) return std::unexpected(view.error());
    crc = kld::base::crc32(*view, crc);
    done += piece;
  }
  return crc;
}

ValidatorResult walk_png(CarveRegionReader& reader, std::uint64_t offset, std::uint64_t max_size,
                         std::vector<ValidationCheck>& checks) {
  auto sig = region_view_at(reader, offset, PNG_SIGNATURE.size());
  if (!sig) return std::unexpected(sig.error());
  if (!std::equal(sig->begin(), sig->end(), PNG_SIGNATURE.begin())) return std::nullopt;
  checks.push_back(check("signature", true, "PNG signature present"));

  const std::uint64_t limit_end = walk::limit_end(reader, offset, max_size);
  std::uint64_t s = offset + 8;
  std::uint64_t i = 1;
  std::uint64_t mismatches = 0;
  bool header_usable = false;
  for (;;) {
    if (saturating_add(s, std::uint64_t{12}) > limit_end || i > PNG_MAX_CHUNKS) {
      checks.push_back(check("IEND", false, "end chunk not found within the size limit"));
      return walk::outcome(checks, std::min(limit_end, s) - offset, false,
                           ValidationStatus::Damaged);
    }
    auto head = region_view_at(reader, s, 8);
    if (!head) return std::unexpected(head.error());
    const std::uint32_t len = *kld::base::be32(*head, 0);
    std::array<std::uint8_t, 4> type{};
    std::copy_n(head->begin() + 4, 4, type.begin());
    if (!std::all_of(type.begin(), type.end(), is_ascii_letter)) {
      checks.push_back(
          check("chunk sequence", false,
                fmt::format("chunk {} has a non-ASCII type at {} bytes in", i, s - offset)));
      return walk::outcome(checks, s - offset, false,
                           i == 1 ? ValidationStatus::Invalid : ValidationStatus::Damaged);
    }
    const std::string type_text(type.begin(), type.end());
    const std::uint64_t v = saturating_add(s, std::uint64_t{8} + len + 4);
    if (v > limit_end) {
      checks.push_back(
          check("chunk sequence", false,
                fmt::format("chunk {} ({} bytes) runs past the size limit", type_text, len)));
      return walk::outcome(checks, s - offset, false, ValidationStatus::Damaged);
    }
    if (i == 1) {
      if (type_text != "IHDR" || len != 13) {
        checks.push_back(check("IHDR", false, "first chunk is not a 13-byte IHDR"));
        return walk::outcome(checks, 8, false, ValidationStatus::Invalid);
      }
      auto width = read_u32_be(reader, s + 8);
      if (!width) return std::unexpected(width.error());
      auto height = read_u32_be(reader, s + 12);
      if (!height) return std::unexpected(height.error());
      if (*width != 0 && *height != 0) {
        checks.push_back(check("IHDR", true, fmt::format("{}\u00D7{}", *width, *height)));
        header_usable = true;
      } else {
        checks.push_back(check("IHDR", false, "zero-sized image"));
      }
    }
    if (i == 1 || len <= PNG_CRC_CHUNK_LIMIT) {
      auto crc = chunk_crc(reader, type, s + 8, len);
      if (!crc) return std::unexpected(crc.error());
      auto stored = read_u32_be(reader, s + 8 + len);
      if (!stored) return std::unexpected(stored.error());
      if (*crc != *stored) {
        if (mismatches == 0) {
          checks.push_back(check("chunk CRC", false,
                                 fmt::format("CRC mismatch in chunk {} ({}) at {} bytes in: the "
                                             "content is damaged or fragmented here",
                                             i, type_text, s - offset)));
        }
        ++mismatches;
      }
    }
    if (type_text == "IEND") {
      checks.push_back(check("chunk sequence", true, fmt::format("{} chunks walked", i)));
      if (mismatches == 0) checks.push_back(check("chunk CRC", true, "every chunk CRC matches"));
      checks.push_back(check("IEND", true, "end chunk found"));
      const bool valid = header_usable && mismatches == 0;
      return walk::outcome(checks, v - offset, true,
                           valid ? ValidationStatus::Valid : ValidationStatus::Damaged);
    }
    s = v;
    ++i;
  }
}

// ---- GIF ----

constexpr std::uint64_t GIF_MAX_BLOCKS = 10'000'000;
constexpr std::uint64_t GIF_MAX_SUB_BLOCKS = 10'000'000;

std::uint64_t colour_table_bytes(std::uint8_t packed) {
  return (packed & 0x80) ? 3 * (std::uint64_t{1} << ((packed & 7) + 1)) : 0;
}

// Follows a sub-block chain from `i` (the first size byte). Returns the
// position after the terminator, or nothing when the chain reaches the limit
// end or grows too long.
CarveResult<std::optional<std::uint64_t>> skip_sub_blocks(CarveRegionReader& reader,
                                                          std::uint64_t i,
                                                          std::uint64_t limit_end) {
  std::uint64_t sub_blocks = 0;
  for (;;) {
    auto size = read_u8(reader, i);
    if (!size) return std::unexpected(size.error());
    i += 1;
    if (*size == 0) return std::optional<std::uint64_t>(i);
    i = saturating_add(i, std::uint64_t{*size});
    ++sub_blocks;
    if (i >= limit_end || sub_blocks >= GIF_MAX_SUB_BLOCKS) return std::optional<std::uint64_t>();
  }
}

ValidatorResult walk_gif(CarveRegionReader& reader, std::uint64_t offset, std::uint64_t max_size,
                         std::vector<ValidationCheck>& checks) {
  auto head_view = region_view_at(reader, offset, 13);
  if (!head_view) return std::unexpected(head_view.error());
  std::array<std::uint8_t, 13> head{};
  std::copy(head_view->begin(), head_view->end(), head.begin());
  if (!walk::starts_with(head, "GIF8") || (head[4] != '9' && head[4] != '7') || head[5] != 'a')
    return std::nullopt;
  checks.push_back(check("header", true, walk::text_of(std::span(head).first(6))));
  const std::uint16_t width = *kld::base::le16(head, 6);
  const std::uint16_t height = *kld::base::le16(head, 8);
  if (width == 0 || height == 0) {
    checks.push_back(check("screen", false, "zero-sized logical screen"));
    return walk::outcome(checks, 13, false, ValidationStatus::Invalid);
  }
  checks.push_back(check("screen", true, fmt::format("{}\u00D7{}", width, height)));

  const std::uint64_t limit_end = walk::limit_end(reader, offset, max_size);
  std::uint64_t l = offset + 13 + colour_table_bytes(head[10]);
  std::uint64_t blocks = 0;
  std::uint32_t images = 0;
  auto no_trailer = [&](std::uint64_t q) -> ValidatorResult {
    checks.push_back(check("trailer", false, "trailer not found within the size limit"));
    return walk::outcome(checks, std::min(limit_end, q) - offset, false, ValidationStatus::Damaged);
  };
  while (l < limit_end && blocks < GIF_MAX_BLOCKS) {
    ++blocks;
    auto introducer = read_u8(reader, l);
    if (!introducer) return std::unexpected(introducer.error());
    if (*introducer == 0x21) {
      const std::uint64_t i = l + 2;
      if (i >= limit_end) return no_trailer(l);
      auto after = skip_sub_blocks(reader, i, limit_end);
      if (!after) return std::unexpected(after.error());
      if (!*after) return no_trailer(l);
      l = **after;
    } else if (*introducer == 0x2C) {
      if (images != UINT32_MAX) ++images;
      auto desc = region_view_at(reader, l, 10);
      if (!desc) return std::unexpected(desc.error());
      const std::uint64_t k = saturating_add(l + 10, colour_table_bytes((*desc)[9]));
      const std::uint64_t i = saturating_add(k, std::uint64_t{1});
      if (i >= limit_end) return no_trailer(l);
      auto after = skip_sub_blocks(reader, i, limit_end);
      if (!after) return std::unexpected(after.error());
      if (!*after) return no_trailer(l);
      l = **after;
    } else if (*introducer == 0x3B) {
      checks.push_back(
          check("blocks", true, fmt::format("{} blocks, {} image(s)", blocks, images)));
      checks.push_back(check("trailer", true, "trailer found"));
      return walk::outcome(checks, l + 1 - offset, true,
                           images >= 1 ? ValidationStatus::Valid : ValidationStatus::MostlyValid);
    } else {
      checks.push_back(check("blocks", false,
                             fmt::format("unexpected block introducer {:02X} at {} bytes in",
                                         *introducer, l - offset)));
      return walk::outcome(checks, l - offset, false, ValidationStatus::Damaged);
    }
  }
  return no_trailer(l);
}

// ---- BMP ----

constexpr std::uint32_t DIB_HEADER_SIZES[] = {12, 16, 40, 52, 56, 64, 108, 124};

}  // namespace

ValidatorResult validate_png(CarveRegionReader& reader, std::uint64_t offset,
                             std::uint64_t max_size) {
  std::vector<ValidationCheck> checks;
  auto result = walk_png(reader, offset, max_size, checks);
  return finish_at_region_end(std::move(result), offset, reader.region_end, std::move(checks));
}

ValidatorResult validate_gif(CarveRegionReader& reader, std::uint64_t offset,
                             std::uint64_t max_size) {
  std::vector<ValidationCheck> checks;
  auto result = walk_gif(reader, offset, max_size, checks);
  return finish_at_region_end(std::move(result), offset, reader.region_end, std::move(checks));
}

ValidatorResult validate_bmp(CarveRegionReader& reader, std::uint64_t offset,
                             std::uint64_t max_size) {
  const std::uint64_t room = walk::room(reader, offset);
  if (room == 0) return std::nullopt;
  auto head = region_read_at(reader, offset, std::min<std::uint64_t>(26, room));
  if (!head) return std::unexpected(head.error());
  if (head->size() < 26 || !walk::starts_with(*head, "BM")) return std::nullopt;
  const std::uint64_t file_size = *kld::base::le32(*head, 2);
  const std::uint64_t data_at = *kld::base::le32(*head, 10);
  const std::uint64_t dib = *kld::base::le32(*head, 14);
  const bool known_dib = std::find(std::begin(DIB_HEADER_SIZES), std::end(DIB_HEADER_SIZES), dib) !=
                         std::end(DIB_HEADER_SIZES);
  if (!known_dib || file_size < 26 || file_size <= data_at || data_at < dib + 14)
    return std::nullopt;

  std::vector<ValidationCheck> checks;
  checks.push_back(check("header", true, "BM signature present"));
  checks.push_back(check("DIB header", true, fmt::format("{}-byte header", dib)));
  const bool reserved_zero =
      std::all_of(head->begin() + 6, head->begin() + 10, [](std::uint8_t b) { return b == 0; });
  checks.push_back(reserved_zero ? check("reserved", true, "reserved fields are zero")
                                 : check("reserved", false, "reserved fields are not zero"));
  const std::uint64_t readable = std::min({room, max_size, file_size});
  if (readable < file_size) {
    checks.push_back(
        check("declared size", false,
              fmt::format("{} bytes declared, only {} readable", file_size, readable)));
    return walk::outcome(std::move(checks), readable, false, ValidationStatus::Damaged);
  }
  checks.push_back(check("declared size", true, fmt::format("{} bytes", file_size)));
  const auto status = status_from_checks(checks);
  return walk::outcome(std::move(checks), file_size, true, status);
}

}  // namespace zephrin::carve
