// GIF: walks the block structure (extensions, images and their sub-block
// chains) to the trailer. Pixels are never decoded.
#include <fmt/format.h>

#include "base/bytes.h"
#include "zephrin/carve/assemble/formats.h"
#include "zephrin/carve/assemble/walk_support.h"

namespace zephrin::carve {

namespace {

using kld::base::saturating_add;

// These two caps bound the work on data that keeps looking well formed. Reaching either one ends
// the walk as a missing trailer.
constexpr std::uint64_t GIF_MAX_BLOCKS = 10'000'000;
constexpr std::uint64_t GIF_MAX_SUB_BLOCKS = 10'000'000;

// The top bit says whether a table follows and the low three bits give its size. For 0x81 that is
// 3 * 2^2 = 12 bytes; the largest table is 768 bytes.
std::uint64_t colour_table_bytes(std::uint8_t packed) {
  return (packed & 0x80) ? 3 * (std::uint64_t{1} << ((packed & 7) + 1)) : 0;
}

CarveResult<std::uint8_t> byte_at(CarveRegionReader& reader, std::uint64_t offset) {
  auto b = region_fixed<1>(reader, offset);
  if (!b) return std::unexpected(b.error());
  return b->u8<0>();
}

// Follows a sub-block chain from `i` (the first size byte). Returns the
// position after the terminator, or nothing when the chain reaches the limit
// end or grows too long.
CarveResult<std::optional<std::uint64_t>> skip_sub_blocks(CarveRegionReader& reader,
                                                          std::uint64_t i,
                                                          std::uint64_t limit_end) {
  std::uint64_t sub_blocks = 0;
  for (;;) {
    auto size = byte_at(reader, i);
    if (!size) return std::unexpected(size.error());
    i += 1;
    if (*size == 0) return std::optional<std::uint64_t>(i);
    // Jumps over the data unread. For a chain 04, four data bytes, 00 starting at i, this moves to
    // i + 5, where the zero is read, and i + 6 is returned.
    i = saturating_add(i, std::uint64_t{*size});
    ++sub_blocks;
    // Reaching limit_end exactly also fails, because the terminator would then lie outside the
    // limit.
    if (i >= limit_end || sub_blocks >= GIF_MAX_SUB_BLOCKS) return std::optional<std::uint64_t>();
  }
}

// Records findings in the caller's checks, so those made before a failed read survive the error
// return.
ValidatorResult walk_gif(CarveRegionReader& reader, std::uint64_t offset, std::uint64_t max_size,
                         std::vector<ValidationCheck>& checks) {
  auto head = region_fixed<13>(reader, offset);
  if (!head) return std::unexpected(head.error());
  const auto version = head->bytes<0, 6>();
  if (!walk::starts_with(version, "GIF8") || (version[4] != '9' && version[4] != '7') ||
      version[5] != 'a')
    return std::nullopt;
  checks.push_back(check("header", true, walk::text_of(version)));
  const std::uint16_t width = head->le16<6>();
  const std::uint16_t height = head->le16<8>();
  // The signature already matched, so this is reported as an invalid object of 13 bytes rather
  // than refused.
  if (width == 0 || height == 0) {
    checks.push_back(check("screen", false, "zero-sized logical screen"));
    return walk::outcome(checks, 13, false, ValidationStatus::Invalid);
  }
  checks.push_back(check("screen", true, fmt::format("{}\u00D7{}", width, height)));

  const std::uint64_t limit_end = walk::limit_end(reader, offset, max_size);
  // Start of the current block, first placed after the 13-byte header and the global colour table:
  // with a packed byte of 0x81, 25 bytes in. It moves on when a block's chain has ended.
  std::uint64_t l = offset + 13 + colour_table_bytes(head->u8<10>());
  std::uint64_t blocks = 0;
  std::uint32_t images = 0;
  // The length runs to the start of the unfinished block, or to the limit if a colour table pushed
  // that start past it.
  auto no_trailer = [&](std::uint64_t q) -> ValidatorResult {
    checks.push_back(check("trailer", false, "trailer not found within the size limit"));
    return walk::outcome(checks, std::min(limit_end, q) - offset, false, ValidationStatus::Damaged);
  };
  // Past the sub-block chain of the block at l that starts at i; the walk's
  // ending when the chain does not end before the limit.
  auto follow_chain = [&](std::uint64_t i) -> std::optional<ValidatorResult> {
    if (i >= limit_end) return no_trailer(l);
    auto after = skip_sub_blocks(reader, i, limit_end);
    if (!after) return std::unexpected(after.error());
    if (!*after) return no_trailer(l);
    l = **after;
    return std::nullopt;
  };
  while (l < limit_end && blocks < GIF_MAX_BLOCKS) {
    ++blocks;
    auto introducer = byte_at(reader, l);
    if (!introducer) return std::unexpected(introducer.error());
    if (*introducer == 0x21) {
      // Skips the introducer and the label, so the chain starts at the first size byte.
      if (auto ended = follow_chain(l + 2)) return std::move(*ended);
    } else if (*introducer == 0x2C) {
      if (images != UINT32_MAX) ++images;
      // Read again from the introducer, so the packed byte of the image descriptor is byte 9.
      auto desc = region_fixed<10>(reader, l);
      if (!desc) return std::unexpected(desc.error());
      const std::uint64_t k = saturating_add(l + 10, colour_table_bytes(desc->u8<9>()));
      // The extra byte is the LZW code size in front of the chain. With a two-colour local table
      // the chain starts at l + 10 + 6 + 1.
      if (auto ended = follow_chain(saturating_add(k, std::uint64_t{1}))) return std::move(*ended);
    } else if (*introducer == 0x3B) {
      checks.push_back(
          check("blocks", true, fmt::format("{} blocks, {} image(s)", blocks, images)));
      checks.push_back(check("trailer", true, "trailer found"));
      // Adds one to take in the trailer byte itself.
      return walk::outcome(checks, l + 1 - offset, true,
                           images >= 1 ? ValidationStatus::Valid : ValidationStatus::MostlyValid);
    } else {
      checks.push_back(check("blocks", false,
                             fmt::format("unexpected block introducer {:02X} at {} bytes in",
                                         *introducer, l - offset)));
      // The unexpected byte is left out of the length.
      return walk::outcome(checks, l - offset, false, ValidationStatus::Damaged);
    }
  }
  return no_trailer(l);
}

}  // namespace

// The walk goes through walk::run, which supplies the checks vector that walk_gif fills.
ValidatorResult validate_gif(CarveRegionReader& reader, std::uint64_t offset,
                             std::uint64_t max_size) {
  return walk::run(walk_gif, reader, offset, max_size);
}

}  // namespace zephrin::carve
