/*
 * Picks one picture out of an icon file and hands its bytes to the PNG or the icon bitmap code.
 * Header reading and decoding start from the same directory walk, so for the same bytes they
 * settle on the same entry. That entry is a span into the caller's data, which has to outlive the
 * call. Limits and the stop are passed on to the chosen decoder; the walk itself uses neither.
 */
#include <cstring>

#include "base/bytes.h"
#include "engine/preview/format_decoders.h"

namespace kld::engine {

namespace {

constexpr std::size_t DIRECTORY_BYTES = 6;
constexpr std::size_t ENTRY_BYTES = 16;
constexpr std::uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The chosen entry's bytes: the largest picture the directory names, the
// deepest colour on a tie, the first of equals.
DecodeResult<std::span<const std::uint8_t>> best_entry(std::span<const std::uint8_t> data) {
  auto dir = base::fixed<DIRECTORY_BYTES>(data);
  // The first word must be 0 and the type 1, so a cursor (type 2) is refused.
  if (!dir || dir->le16<0>() != 0 || dir->le16<2>() != 1)
    return std::unexpected(DecodeError::malformed("ICO directory"));
  const std::uint16_t count = dir->le16<4>();
  if (count == 0) return std::unexpected(DecodeError::malformed("ICO without entries"));
  std::span<const std::uint8_t> best;
  std::uint64_t best_area = 0;
  std::uint16_t best_bpp = 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto e = base::fixed<ENTRY_BYTES>(data, DIRECTORY_BYTES + i * ENTRY_BYTES);
    if (!e) return std::unexpected(DecodeError::malformed("ICO directory cut short"));
    // A size byte of 0 stands for 256: 0 x 0 has area 65,536 and beats 255 x 255 with 65,025.
    const std::uint32_t w = e->u8<0>() == 0 ? 256 : e->u8<0>();
    const std::uint32_t h = e->u8<1>() == 0 ? 256 : e->u8<1>();
    const std::uint16_t bpp = e->le16<6>();
    const std::uint32_t size = e->le32<8>(), offset = e->le32<12>();
    auto bytes = base::sub(data, offset, size);
    // One entry out of bounds refuses the whole icon, even when a usable one was already found.
    if (!bytes) return std::unexpected(DecodeError::malformed("ICO entry outside the file"));
    const std::uint64_t area = std::uint64_t{w} * h;
    // Strict comparisons keep the first of equals: 32 x 32 at 32 bits replaces 32 x 32 at 8 bits,
    // but a second one at 32 bits does not. While best is empty any entry is taken, so a
    // zero-length entry gives way to the next one, however small.
    if (best.empty() || area > best_area || (area == best_area && bpp > best_bpp)) {
      best = *bytes;
      best_area = area;
      best_bpp = bpp;
    }
  }
  return best;
}

bool is_png(std::span<const std::uint8_t> entry) {
  // The length test comes first, so memcmp never reads past a short entry.
  return entry.size() >= sizeof PNG_SIGNATURE &&
         std::memcmp(entry.data(), PNG_SIGNATURE, sizeof PNG_SIGNATURE) == 0;
}

}  // namespace

DecodeResult<ImageHeader> read_ico_header(std::span<const std::uint8_t> data,
                                          const DecodeLimits& limits) {
  auto entry = best_entry(data);
  if (!entry) return std::unexpected(entry.error());
  return is_png(*entry) ? read_png_header(*entry, limits) : read_icon_dib_header(*entry, limits);
}

DecodeResult<DecodedImage> decode_ico(std::span<const std::uint8_t> data,
                                      const DecodeLimits& limits, const DecodeStop& stop,
                                      std::optional<SizeHint>) {
  auto entry = best_entry(data);
  if (!entry) return std::unexpected(entry.error());
  // The directory's sizes only served the choice; the picture's real size comes from the entry's
  // own header.
  return is_png(*entry) ? decode_png(*entry, limits, stop) : decode_icon_dib(*entry, limits, stop);
}

}  // namespace kld::engine
