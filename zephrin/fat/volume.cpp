/*
 * Opens a FAT volume by parsing the boot sector, loading one FAT copy into memory and comparing it
 * with another copy on the source. open_fat_volume runs these steps in order, since the sizes and
 * offsets of the table come from the boot sector, and then moves all parts into one shared
 * constant FatVolume. Reads of the table go through clipped_length, so a source that ends early
 * gives a shorter table and not an error.
 */
#include "zephrin/fat/volume.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/checked.h"
#include "base/diag.h"
#include "zephrin/block/read.h"

namespace zephrin::fat {

using zephrin::block::BlockResult;
using zephrin::block::BlockSource;

namespace {

// The offset is compared first, so the subtraction cannot wrap. A source of 1000 bytes read at 900
// for 200 gives 100.
std::uint64_t clipped_length(const BlockSource& source, std::uint64_t offset, std::uint64_t n) {
  const std::uint64_t len = source.len();
  return offset >= len ? 0 : std::min(n, len - offset);
}

// Mirror pieces: small enough to stay in cache and to cost few page faults
// (a table of megabytes is read on every volume open).
constexpr std::uint64_t MIRROR_PIECE_BYTES = 256 * 1024;

// Whether the copy at `offset` holds exactly `expected`; nullopt when it
// cannot be read. Read piecewise so the mirror never sits in memory whole.
std::optional<bool> copy_matches(const BlockSource& source, std::uint64_t offset,
                                 std::uint64_t fat_size,
                                 const std::vector<std::uint8_t>& expected) {
  const std::uint64_t n = clipped_length(source, offset, fat_size);
  // Different lengths already mean a mismatch, and they also keep memcmp from running past the end
  // of `expected`. Reading goes on after a mismatch, so a later read failure still gives nullopt.
  bool same = n == expected.size();
  std::vector<std::uint8_t> piece;
  for (std::uint64_t done = 0; done < n;) {
    const std::uint64_t take = std::min(n - done, MIRROR_PIECE_BYTES);
    piece.resize(take);
    if (!zephrin::block::read_exact_into(source, offset + done, piece)) return std::nullopt;
    if (same && std::memcmp(piece.data(), expected.data() + done, take) != 0) same = false;
    done += take;
  }
  return same;
}

}  // namespace

BlockResult<std::vector<std::uint8_t>> read_clipped(const BlockSource& source, std::uint64_t offset,
                                                    std::uint64_t n) {
  std::vector<std::uint8_t> out(clipped_length(source, offset, n));
  if (out.empty()) return out;
  if (auto r = zephrin::block::read_exact_into(source, offset, out); !r)
    return std::unexpected(r.error());
  return out;
}

FatResult<FatTable> load_fat_table(const BlockSource& source, const FatBootSector& boot) {
  // Must come before read_clipped, which allocates up to the size it is asked for.
  if (boot.fat_size > MAX_FAT_BYTES)
    return std::unexpected(FatError::unsupported(
        fmt::format("FAT of {} bytes exceeds the in-memory limit", boot.fat_size)));
  // Mirroring disabled (bit 7) names the active copy in the low nibble.
  std::uint64_t active = 0;
  if (boot.fat_type == FatType::Fat32 && (boot.ext_flags & 0x80) != 0)
    active = boot.ext_flags & 0x0F;
  // The flags can name a copy that does not exist: with two copies, 0x83 asks for copy 3 and gets
  // copy 1. The test for zero keeps fat_count - 1 from wrapping.
  const std::uint64_t copy =
      boot.fat_count == 0 ? 0 : std::min<std::uint64_t>(active, boot.fat_count - 1);
  const std::uint64_t offset =
      kld::base::saturating_add(boot.fat_offset, kld::base::saturating_mul(boot.fat_size, copy));
  auto bytes = read_clipped(source, offset, boot.fat_size);
  if (!bytes) return std::unexpected(FatError(bytes.error()));

  FatTable table;
  table.cluster_count = boot.cluster_count;
  table.fat_type = boot.fat_type;
  table.bytes = std::move(*bytes);
  if (boot.fat_count <= 1) {
    table.mirror = FatMirrorState::NotCompared;
  } else {
    // Copy 0 is compared with copy 1, and a later copy with copy 0. Further copies are not looked
    // at.
    const std::uint64_t other =
        copy == 0 ? kld::base::saturating_add(boot.fat_offset, boot.fat_size) : boot.fat_offset;
    auto same = copy_matches(source, other, boot.fat_size, table.bytes);
    // A mirror that cannot be read leaves the state at NotCompared and does not fail the load,
    // because the active copy is already in memory.
    table.mirror = !same ? FatMirrorState::NotCompared
                         : (*same ? FatMirrorState::Equal : FatMirrorState::Differ);
  }
  return table;
}

FatResult<SharedFatVolume> open_fat_volume(zephrin::block::SharedSource source) {
  auto sector = zephrin::block::read_exact_at(*source, 0, 512);
  if (!sector) return std::unexpected(FatError(sector.error()));
  auto boot = parse_fat_boot_sector(*sector);
  if (!boot) return std::unexpected(boot.error());
  auto table = load_fat_table(*source, *boot);
  if (!table) return std::unexpected(table.error());
  // Must stay before the return below, which moves the boot sector away.
  kld::base::diag_event(kld::base::Level::Info, "zephrin_fat", "FAT volume opened",
                        {{"variant", to_string(boot->fat_type)},
                         {"clusters", std::uint64_t{boot->cluster_count}},
                         {"cluster_size", std::uint64_t{boot->cluster_size}}});
  return std::make_shared<const FatVolume>(
      FatVolume{std::move(*boot), std::move(*table), std::move(source)});
}

}  // namespace zephrin::fat
