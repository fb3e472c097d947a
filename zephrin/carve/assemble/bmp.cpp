// BMP: trusts the declared file size once the header is plausible. Pixels are
// never decoded.
#include <fmt/format.h>

#include "base/bytes.h"
#include "zephrin/carve/assemble/formats.h"
#include "zephrin/carve/assemble/walk_support.h"

namespace zephrin::carve {

namespace {

// The size field at byte 14 must match one of these entries, so two stray letters "BM" in other
// data are rarely enough to pass as a bitmap.
constexpr std::uint32_t DIB_HEADER_SIZES[] = {12, 16, 40, 52, 56, 64, 108, 124};
// The 14-byte file header plus the smallest listed DIB size, 12, so one read of this length covers
// the fields used below.
constexpr std::uint64_t HEADER_BYTES = 26;

}  // namespace

ValidatorResult validate_bmp(CarveRegionReader& reader, std::uint64_t offset,
                             std::uint64_t max_size) {
  const std::uint64_t room = walk::room(reader, offset);
  if (room == 0) return std::nullopt;
  // Clamped to the room left, so a hit near the region end gives a short buffer and ends as no
  // object instead of a read error.
  auto bytes = region_read_at(reader, offset, std::min(HEADER_BYTES, room));
  if (!bytes) return std::unexpected(bytes.error());
  auto head = kld::base::fixed<HEADER_BYTES>(*bytes);
  if (!head || !walk::starts_with(*bytes, "BM")) return std::nullopt;
  const std::uint64_t file_size = head->le32<2>();
  const std::uint64_t data_at = head->le32<10>();
  const std::uint64_t dib = head->le32<14>();
  const bool known_dib = std::find(std::begin(DIB_HEADER_SIZES), std::end(DIB_HEADER_SIZES), dib) !=
                         std::end(DIB_HEADER_SIZES);
  // The fields were widened to 64 bits, so dib + 14 cannot wrap. With a 40-byte DIB header the
  // pixels may start at byte 54 or later, and the declared end must lie beyond their start.
  if (!known_dib || file_size < HEADER_BYTES || file_size <= data_at || data_at < dib + 14)
    return std::nullopt;

  std::vector<ValidationCheck> checks;
  checks.push_back(check("header", true, "BM signature present"));
  checks.push_back(check("DIB header", true, fmt::format("{}-byte header", dib)));
  const auto reserved = head->bytes<6, 4>();
  const bool reserved_zero =
      std::all_of(reserved.begin(), reserved.end(), [](std::uint8_t b) { return b == 0; });
  checks.push_back(reserved_zero ? check("reserved", true, "reserved fields are zero")
                                 : check("reserved", false, "reserved fields are not zero"));
  // The declared size wins only if both the region and the size limit can hold it. Otherwise the
  // smallest of the three becomes the length of a damaged object.
  const std::uint64_t readable = std::min({room, max_size, file_size});
  if (readable < file_size) {
    checks.push_back(
        check("declared size", false,
              fmt::format("{} bytes declared, only {} readable", file_size, readable)));
    return walk::outcome(std::move(checks), readable, false, ValidationStatus::Damaged);
  }
  checks.push_back(check("declared size", true, fmt::format("{} bytes", file_size)));
  // Computed in its own statement because the next one moves checks away.
  const auto status = status_from_checks(checks);
  return walk::outcome(std::move(checks), file_size, true, status);
}

}  // namespace zephrin::carve
