// Monolithic sparse VMDK images: the header, the embedded descriptor, both
// grain directories, every grain table and its copy, and every allocated
// grain are validated at open; the guest disk is then served grain by grain.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/digest.h"
#include "zephrin/block/block_source.h"
#include "zephrin/block/cancel_hook.h"
#include "zephrin/image/guest_image.h"
#include "zephrin/image/image.h"

namespace zephrin::image {

inline constexpr std::string_view VMDK_MAP_TAG = "KLD-VMDK-sparse-map-v1";
inline constexpr std::uint64_t VMDK_MAX_BACKING = std::uint64_t{1} << 41;   // 2 TiB
inline constexpr std::uint64_t VMDK_MAX_CAPACITY = std::uint64_t{1} << 46;  // 64 TiB
// A sector count at or above this overflows when turned into bytes.
inline constexpr std::uint64_t VMDK_SECTOR_COUNT_LIMIT = std::uint64_t{1} << 55;
inline constexpr std::uint64_t VMDK_MAX_DESCRIPTOR_BYTES = 1024 * 1024;
inline constexpr std::uint64_t VMDK_GRAIN_TABLE_ENTRIES = 512;
inline constexpr std::uint64_t VMDK_GRAIN_TABLE_BYTES = VMDK_GRAIN_TABLE_ENTRIES * 4;

// Little-endian field reads at a byte offset; Malformed "missing u16/u32/u64"
// when the buffer is too short.
ImageResult<std::uint16_t> field_u16(std::span<const std::uint8_t> b, std::size_t offset);
ImageResult<std::uint32_t> field_u32(std::span<const std::uint8_t> b, std::size_t offset);
ImageResult<std::uint64_t> field_u64(std::span<const std::uint8_t> b, std::size_t offset);

// A byte range [start, end) of the file's metadata area.
struct VmdkRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const VmdkRange&) const = default;
};

// The range of length bytes at offset_sectors: the offset must not be 0, the
// length nonzero and sector-sized, and the end within metadata_limit.
ImageResult<VmdkRange> vmdk_metadata_range(std::uint64_t offset_sectors, std::uint64_t length,
                                           std::uint64_t metadata_limit);

// Sorts the ranges by start and refuses any that overlap (touching is fine).
ImageResult<void> check_metadata_overlap(std::span<VmdkRange> ranges);

// Feeds the domain tag and its zero byte into a mapping digest.
void hash_vmdk_map_tag(kld::base::Sha256& digest);

// One grain-directory slot and its redundant twin.
struct VmdkDirectoryEntry {
  bool has_table = false;
  VmdkRange table;
  bool has_redundant = false;
  VmdkRange redundant;
};

class VmdkImage final : public GuestImage {
 public:
  std::string description() const override { return first_segment_text(); }
  zephrin::block::BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> buf) const override;

  // The grain-table entry (file sector, 0 = unallocated) of every grain.
  const std::vector<std::uint32_t>& grain_map() const { return grain_map_; }
  std::uint64_t grain_size() const { return grain_size_; }

  // Only the opener builds an image, after the whole container is validated.
  struct Opener;

 private:
  VmdkImage(ImageInfo info, std::vector<std::uint32_t> grain_map,
            zephrin::block::SharedSource backing, std::uint64_t len, std::uint64_t grain_size,
            kld::base::Sha256Digest mapping_digest);
  std::vector<std::uint32_t> grain_map_;
  std::uint64_t grain_size_;
};

// Validates the VMDK file behind backing (opened from path, whose file name
// the descriptor's extent line must carry) and returns the guest disk. With
// a hook, the open can be cancelled at its check points.
ImageResult<std::shared_ptr<const VmdkImage>> vmdk_reader_open(zephrin::block::SharedSource backing,
                                                               const std::string& path);
ImageResult<std::shared_ptr<const VmdkImage>> vmdk_reader_open(
    zephrin::block::SharedSource backing, const std::string& path,
    const zephrin::block::CancelHook& hook);

}  // namespace zephrin::image
