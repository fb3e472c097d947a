// 7-Zip: the start header's next-header position and size give the
// archive's end. The tables and payloads are never read.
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

constexpr std::array<std::uint8_t, 6> SEVEN_ZIP_MAGIC = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};

}  // namespace

ValidatorResult validate_7z(CarveRegionReader& reader, std::uint64_t offset,
                            std::uint64_t max_size) {
  const std::uint64_t avail = walk::room(reader, offset);
  if (avail == 0) return std::nullopt;
  auto head = region_read_at(reader, offset, std::min<std::uint64_t>(32, avail));
  if (!head) return std::unexpected(head.error());
  if (head->size() < 32 ||
      !std::equal(SEVEN_ZIP_MAGIC.begin(), SEVEN_ZIP_MAGIC.end(), head->begin()))
    return std::nullopt;
  const std::span<const std::uint8_t> bytes(*head);
  if (kld::base::crc32(bytes.subspan(12, 20)) != *kld::base::le32(bytes, 8)) return std::nullopt;
  const std::uint64_t next_offset = *kld::base::le64(bytes, 12);
  const std::uint64_t next_size = *kld::base::le64(bytes, 20);
  const std::uint64_t header_at = saturating_add(std::uint64_t{32}, next_offset);
  const std::uint64_t total = saturating_add(header_at, next_size);

  std::vector<ValidationCheck> checks;
  checks.push_back(check("signature", true, fmt::format("7z version {}.{}", bytes[6], bytes[7])));
  checks.push_back(check("start header CRC", true, "matches"));
  const std::uint64_t readable = std::min({max_size, avail, total});
  if (readable >= total) {
    checks.push_back(
        check("end header", true, fmt::format("{} bytes at offset {}", next_size, header_at)));
    const auto status = status_from_checks(checks);
    return walk::outcome(std::move(checks), total, true, status);
  }
  checks.push_back(
      check("end header", false,
            fmt::format("archive declares {} bytes, only {} readable", total, readable)));
  return walk::outcome(std::move(checks), readable, false, ValidationStatus::Damaged);
}

}  // namespace zephrin::carve
