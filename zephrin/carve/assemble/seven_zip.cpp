// 7-Zip: the start header's next-header position and size give the
// archive's end. The tables and payloads are never read.
#include <fmt/format.h>

#include <array>

#include "base/bytes.h"
#include "base/crc.h"
#include "zephrin/carve/assemble/formats.h"
#include "zephrin/carve/assemble/walk_support.h"

namespace zephrin::carve {

namespace {

using kld::base::saturating_add;
using walk::check;

constexpr std::array<std::uint8_t, 6> SEVEN_ZIP_MAGIC = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};

}  // namespace

// The magic and a matching start header CRC are both required for an object. After that, missing
// bytes only make it Damaged.
ValidatorResult validate_7z(CarveRegionReader& reader, std::uint64_t offset,
                            std::uint64_t max_size) {
  const std::uint64_t avail = walk::room(reader, offset);
  if (avail == 0) return std::nullopt;
  // Near the region end the read is shorter; fixed<32> then yields nothing and the hit is refused.
  auto head = region_read_at(reader, offset, std::min<std::uint64_t>(32, avail));
  if (!head) return std::unexpected(head.error());
  const auto h = kld::base::fixed<32>(*head);
  if (!h || !std::equal(SEVEN_ZIP_MAGIC.begin(), SEVEN_ZIP_MAGIC.end(), head->begin()))
    return std::nullopt;
  // The start header: its CRC at 8 covers the next header's offset, size and CRC.
  if (kld::base::crc32(h->bytes<12, 20>()) != h->le32<8>()) return std::nullopt;
  const std::uint64_t next_offset = h->le64<12>();
  const std::uint64_t next_size = h->le64<20>();
  // next_offset counts from the end of the 32-byte start header: offset 1000 and size 100 give
  // 1032 and a total of 1132. Both fields are full 64-bit values, and a wrapped sum could pass for
  // a small, complete archive, so the additions saturate.
  const std::uint64_t header_at = saturating_add(std::uint64_t{32}, next_offset);
  const std::uint64_t total = saturating_add(header_at, next_size);

  std::vector<ValidationCheck> checks;
  checks.push_back(
      check("signature", true, fmt::format("7z version {}.{}", h->u8<6>(), h->u8<7>())));
  checks.push_back(check("start header CRC", true, "matches"));
  // total is part of the minimum, so readable reaches it just when neither max_size nor the region
  // cuts the archive.
  const std::uint64_t readable = std::min({max_size, avail, total});
  if (readable >= total) {
    checks.push_back(
        check("end header", true, fmt::format("{} bytes at offset {}", next_size, header_at)));
    // Taken before checks is moved into the outcome.
    const auto status = status_from_checks(checks);
    return walk::outcome(std::move(checks), total, true, status);
  }
  checks.push_back(
      check("end header", false,
            fmt::format("archive declares {} bytes, only {} readable", total, readable)));
  return walk::outcome(std::move(checks), readable, false, ValidationStatus::Damaged);
}

}  // namespace zephrin::carve
