/*
 * Reads EXT metadata from a volume in bounded steps that can be stopped, and converts block
 * numbers, checksums and integers into the forms the EXT code uses. The read into a caller's
 * buffer does the work; the vector form checks the length, allocates and hands over to it.
 * Failures come back as error values in the result, and no state is kept between calls.
 */
#include "engine/ext/volume/ext_metadata.h"

#include <array>
#include <charconv>

#include "base/bytes.h"
#include "base/checked.h"
#include "base/crc.h"
#include "engine/ext/volume/ext_superblock.h"

namespace kld::engine::ext {

ExtResult<void> check_view_range(const zephrin::block::BlockSource& volume, std::uint64_t base) {
  if (!kld::base::checked_add(base, volume.len()))
    return std::unexpected(ExtError::metadata("view range"));
  return {};
}

ExtResult<void> read_ext_metadata_into(const zephrin::block::BlockSource& volume,
                                       std::uint64_t offset, std::span<std::uint8_t> out,
                                       const StopCheck& stop) {
  if (stop()) return std::unexpected(ExtError::stopped());
  const std::uint64_t length = out.size();
  const auto end = kld::base::checked_add(offset, length);
  // A read may end exactly at the volume's length but not pass it. Testing `end` before
  // dereferencing it turns an overflowing offset plus length into the same error.
  if (length == 0 || length > EXT_METADATA_READ_MAX || !end || *end > volume.len())
    return std::unexpected(ExtError::metadata("read outside selected volume or metadata budget"));
  // For 200,000 bytes this makes three chunks of 65,536 and one of 3,392, so the stop check runs
  // six times in all.
  for (std::uint64_t done = 0; done < length; done += EXT_METADATA_CHUNK) {
    if (stop()) return std::unexpected(ExtError::stopped());
    const std::uint64_t n = std::min(EXT_METADATA_CHUNK, length - done);
    auto got = volume.read_at(offset + done, out.subspan(done, n));
    if (!got) return std::unexpected(ExtError::read_failed(got.error()));
    if (*got != n) return std::unexpected(ExtError::short_read());
  }
  if (stop()) return std::unexpected(ExtError::stopped());
  return {};
}

ExtResult<std::vector<std::uint8_t>> read_ext_metadata(const zephrin::block::BlockSource& volume,
                                                       std::uint64_t offset, std::uint64_t length,
                                                       const StopCheck& stop) {
  // The length is checked before the vector is sized, so an oversized request allocates nothing.
  // Asking `stop` first keeps the order of the other read: a stop wins over a range error.
  if (length == 0 || length > EXT_METADATA_READ_MAX) {
    if (stop()) return std::unexpected(ExtError::stopped());
    return std::unexpected(ExtError::metadata("read outside selected volume or metadata budget"));
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
  if (auto r = read_ext_metadata_into(volume, offset, out, stop); !r)
    return std::unexpected(r.error());
  return out;
}

ExtResult<void> ext_budget_error(const StopCheck& stop) {
  if (stop()) return std::unexpected(ExtError::stopped());
  return {};
}

ExtResult<std::uint64_t> ext_block_offset(const ExtSuperblock& sb, std::uint64_t block) {
  const auto offset = kld::base::checked_mul(block, std::uint64_t{sb.block_size});
  if (block >= sb.block_count || !offset)
    return std::unexpected(ExtError::metadata("block outside volume"));
  return *offset;
}

std::uint32_t ext_crc32c(std::span<const std::uint8_t> data, std::uint32_t seed) {
  // The shared CRC-32C complements on the way in and out; undo both.
  return ~kld::base::crc32c(data, ~seed);
}

std::uint32_t ext_crc32c_u32(std::uint32_t value, std::uint32_t seed) {
  // The value is laid out low byte first, so 0x34333231 is summed as the bytes 31 32 33 34.
  std::array<std::uint8_t, 4> le{};
  kld::base::put_le<std::uint32_t>(le, 0, value);
  return ext_crc32c(le, seed);
}

std::string decimal_text(std::uint64_t value) {
  // Written in place, sized first so a short text stays in the string's own
  // room: every record field passes through here.
  std::size_t digits = 1;
  // Each pass drops four digits: 1,234,567 becomes 123 with `digits` at 5, then the three-digit
  // case adds 2 for 7.
  for (std::uint64_t v = value;; v /= 10'000, digits += 4) {
    if (v < 10) break;
    if (v < 100) {
      digits += 1;
      break;
    }
    if (v < 1'000) {
      digits += 2;
      break;
    }
    if (v < 10'000) {
      digits += 3;
      break;
    }
  }
  std::string out;
  // `digits` must be the exact count, since to_chars fails when the room is too small.
  out.resize_and_overwrite(digits, [value](char* p, std::size_t n) {
    return static_cast<std::size_t>(std::to_chars(p, p + n, value).ptr - p);
  });
  return out;
}
std::string hex_word_text(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "0x00000000";
  // Fills from the right, lowest four bits first, so leading zeros stay: 0x1A gives 0x0000001a.
  for (int i = 9; i >= 2; --i, value >>= 4) out[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
  return out;
}

}  // namespace kld::engine::ext
