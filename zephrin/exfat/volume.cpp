/*
 * Opens an exFAT volume in dependency order: boot sector, checksum state, active FAT, then the
 * root directory, whose system entries lead to the allocation bitmap and the label. The result is
 * shared as const, so readers use one FAT and bitmap without changing them. Lengths taken from the
 * disk are bounded by the source size or a fixed limit before memory is reserved.
 */
#include "zephrin/exfat/volume.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/bytes.h"
#include "base/diag.h"
#include "zephrin/block/read.h"
#include "zephrin/exfat/chain.h"
#include "zephrin/exfat/directory.h"

namespace zephrin::exfat {

namespace {
constexpr std::string_view LOG_TARGET = "zephrin::exfat";
}

// The bound is checked before the multiplication, so c * 4 stays inside the loaded bytes. With 10
// bytes loaded entry_count() is 2: clusters 0 and 1 have entries, and the two spare bytes are
// ignored.
std::optional<std::uint32_t> ExFatFat::entry(std::uint64_t c) const {
  if (c >= entry_count()) return std::nullopt;
  const auto e = kld::base::fixed<4>(bytes, static_cast<std::size_t>(c * 4));
  if (!e) return std::nullopt;
  return e->le32<0>();
}

std::uint64_t ExFatVolume::readable_cluster_end() const {
  const std::uint64_t len = source ? source->len() : 0;
  const std::uint64_t heap = boot.cluster_heap_offset_bytes;
  // Heap clusters are numbered from 2, so 2 as the end means that none is readable. Returning here
  // also keeps len - heap from wrapping around.
  if (len <= heap) return 2;
  // A cluster cut off by the end of the source still counts. If 10000 bytes follow the heap start
  // and clusters have 4096 bytes, three begin in the source and the result is 5, unless
  // cluster_count is smaller.
  const std::uint64_t in_source = clusters_for_length(len - heap, boot.cluster_size);
  return 2 + std::min<std::uint64_t>(boot.cluster_count, in_source);
}

ExFatResult<ExFatFat> read_exfat_fat(const zephrin::block::BlockSource& source,
                                     const ExFatBootSector& boot) {
  const std::uint64_t fat_bytes = std::uint64_t{boot.fat_length} * boot.bytes_per_sector;
  // Checked before the buffer is sized, since fat_length comes from the disk.
  if (fat_bytes > MAX_FAT_BYTES) {
    return std::unexpected(ExFatError::unsupported(
        fmt::format("FAT of {} bytes exceeds the in-memory limit", fat_bytes)));
  }
  const bool second = boot.fat_count == 2 && boot.second_fat_active();
  const std::uint64_t first_sector =
      std::uint64_t{boot.fat_offset} + (second ? std::uint64_t{boot.fat_length} : 0);
  const std::uint64_t offset = first_sector * boot.bytes_per_sector;
  const std::uint64_t len = source.len();
  // A FAT starting at or past the end gives 0 bytes instead of an underflow. As the read is
  // already cut to the source, a failure below is a real read error, not a short image.
  const std::uint64_t take = offset >= len ? 0 : std::min(fat_bytes, len - offset);
  ExFatFat fat;
  fat.cluster_count = boot.cluster_count;
  fat.bytes.resize(static_cast<std::size_t>(take));
  if (auto r = zephrin::block::read_exact_into(source, offset, fat.bytes); !r) {
    return std::unexpected(r.error());
  }
  return fat;
}

ExFatResult<SharedExFatVolume> open_exfat_volume(zephrin::block::SharedSource source) {
  auto head = zephrin::block::read_exact_at(*source, 0, 512);
  if (!head) return std::unexpected(head.error());
  auto boot = parse_exfat_boot_sector(*head);
  if (!boot) return std::unexpected(boot.error());
  const BootChecksumState checksum = exfat_boot_checksum_state(*source, boot->bytes_per_sector);
  auto fat = read_exfat_fat(*source, *boot);
  if (!fat) return std::unexpected(fat.error());

  auto volume = std::make_shared<ExFatVolume>();
  volume->fat = std::move(*fat);
  // The pointer is moved only after the last use of *source. The FAT, source and boot sector must
  // all be in the volume before the root is read, because the directory reader works from the
  // volume.
  volume->source = std::move(source);
  volume->boot = *boot;
  volume->boot_checksum = checksum;

  auto root = read_exfat_directory(*volume, boot->root_cluster, false, std::nullopt);
  if (!root) return std::unexpected(root.error());
  for (const ExFatSystemEntry& e : root->system) {
    switch (e.kind) {
      case ExFatSystemEntry::Kind::AllocationBitmap: {
        auto bitmap = load_exfat_bitmap(*volume, e.first_cluster, e.data_length);
        if (bitmap) {
          // If the root lists several bitmaps, the last one that loads is kept; a failed load
          // leaves an earlier one in place.
          volume->bitmap = std::move(*bitmap);
        } else {
          kld::base::diag_event(kld::base::Level::Warn, LOG_TARGET,
                                "exFAT allocation bitmap unavailable",
                                {{"error", bitmap.error().message()}});
        }
        break;
      }
      case ExFatSystemEntry::Kind::VolumeLabel:
        volume->label = e.label;
        break;
      case ExFatSystemEntry::Kind::UpcaseTable:
        // Names are never up-cased or compared case-insensitively here.
        break;
    }
  }
  kld::base::diag_event(
      kld::base::Level::Info, LOG_TARGET, "exFAT volume opened",
      {{"clusters", volume->boot.cluster_count}, {"cluster_size", volume->boot.cluster_size}});
  return SharedExFatVolume(std::move(volume));
}

}  // namespace zephrin::exfat
