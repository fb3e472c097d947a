/*
 * Opens a VHDX container by one fixed sequence and then serves guest reads from the map that
 * sequence produced. The open reads the identifier, both headers, both region tables, the metadata
 * and the BAT, and any failed check ends it with an error, so no partly checked image is returned.
 * Along the way the structures are hashed into a single digest, whose value depends on the order
 * of the steps. The finished image keeps one file offset per virtual block, and a read needs only
 * a division, a lookup and a backing read or zero fill.
 */
#include "zephrin/image/vhdx.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/bytes.h"
#include "base/checked.h"
#include "base/utf16.h"
#include "zephrin/block/read.h"
#include "zephrin/image/vhdx_structures.h"

namespace zephrin::image {

namespace {

using zephrin::block::BlockError;
using zephrin::block::BlockResult;

// The fixed structures end at 262144 + 65536 = 327680, so a backing of this length holds them all.
constexpr std::uint64_t kMinBackingLen = 4 * VHDX_MIB;
constexpr std::uint64_t kMinBlockSize = VHDX_MIB;
constexpr std::uint64_t kMaxBlockSize = 256 * VHDX_MIB;
constexpr std::uint64_t kMaxVirtualSize = 70'368'744'177'664;  // 64 TiB

constexpr std::uint64_t kStateMask = 0x7;
// Bits 3 to 19. With the state in bits 0 to 2, the offset mask leaves bit 20 and up, so a masked
// offset is a multiple of 1 MiB without any shift.
constexpr std::uint64_t kReservedMask = 0xFFFF8;
constexpr std::uint64_t kOffsetMask = ~std::uint64_t{0xFFFFF};

constexpr const char* kBadPayloadState = "invalid BAT payload state/offset for standalone disk";

// Carries the error of a failed result into a function with another result type. The argument must
// hold an error, so it is called only after a failed test, and the error is moved out of it.
template <typename T>
std::unexpected<ImageError> fail(ImageResult<T>&& r) {
  return std::unexpected(std::move(r).error());
}

bool is_sector_size(std::uint32_t s) { return s == 512 || s == 4096; }

}  // namespace

VhdxImage::VhdxImage(ImageInfo info, std::vector<std::uint64_t> payload_offsets,
                     zephrin::block::SharedSource backing, std::uint64_t block_size,
                     kld::base::Sha256Digest mapping_digest, zephrin::block::BlockGeometry geometry)
    : GuestImage(std::move(info), std::move(backing), 0, mapping_digest, geometry),
      payload_offsets_(std::move(payload_offsets)),
      block_size_(block_size) {
  // Taken from info_ because the parameter info has already been moved into the base and can no
  // longer be read.
  len_ = info_.size;
}

// Splits the request at block boundaries and serves each piece by itself. With 1 MiB blocks, 1000
// bytes at offset 1048000 become 576 bytes from the end of block 0 and 424 from the start of block
// 1. When a later piece fails, the earlier ones have already been written to buf, so its content
// means nothing after an error.
BlockResult<std::uint64_t> VhdxImage::read_at(std::uint64_t offset,
                                              std::span<std::uint8_t> buf) const {
  auto empty = check_guest_read(offset, buf.size(), len_);
  if (!empty) return std::unexpected(empty.error());
  if (*empty) return 0;
  const std::uint64_t n = buf.size();
  for (std::uint64_t done = 0; done < n;) {
    const std::uint64_t position = offset + done;  // below len_: checked above
    const std::uint64_t index = position / block_size_;
    const std::uint64_t within = position % block_size_;
    // The smaller of what is left to read and what is left in this block; within is below
    // block_size_, so count is at least 1 and the loop advances.
    const std::uint64_t count = std::min(n - done, block_size_ - within);
    auto piece = buf.subspan(done, count);
    // The opener supplies one entry for every block of the virtual size, the last partial one
    // included. This keeps the lookup in bounds should the constructor be given a shorter list.
    if (index >= payload_offsets_.size())
      return std::unexpected(
          zephrin::block::invalid_data_error("VHDX logical block missing from verified BAT"));
    const std::uint64_t entry = payload_offsets_[index];
    // Zero cannot be mistaken for a real block, since the range rule refuses a payload offset
    // below 1 MiB.
    if (entry == 0) {
      std::fill(piece.begin(), piece.end(), std::uint8_t{0});
    } else {
      auto at = kld::base::checked_add(entry, within);
      if (!at) return std::unexpected(BlockError::integer_overflow());
      if (auto ok = zephrin::block::read_exact_into(*backing_, *at, piece); !ok)
        return std::unexpected(ok.error());
    }
    done += count;
  }
  return n;
}

namespace {

// The disk's shape as the metadata states it, once its rules are checked.
struct DiskShape {
  std::uint64_t block_size = 0;
  std::uint32_t logical_sector = 0;
  std::uint64_t virtual_size = 0;
  zephrin::block::BlockGeometry geometry;
  // When set, a block without file space is an error and the image is reported as fixed.
  bool leave_allocated = false;
  std::string identifier;
};

// What the walk of the BAT found: the payload offset of every virtual block
// (0 for one that reads as zeros) and the present blocks' offsets, unsorted.
struct PayloadMap {
  std::vector<std::uint64_t> offsets;
  // Kept apart from offsets because the overlap check sorts this list, while offsets must stay in
  // virtual order for read_at.
  std::vector<std::uint64_t> present;
  std::uint64_t zero_blocks = 0;
};

// The one opening sequence; a null hook means no cancellation checks. Each
// step reads one structure (or a pair of copies), checks it, and feeds the
// mapping digest in file order.
class VhdxOpen {
 public:
  // The hook is borrowed and must outlive run; the finished image does not receive it.
  VhdxOpen(zephrin::block::SharedSource backing, const zephrin::block::CancelHook* hook)
      : backing_(std::move(backing)), hook_(hook) {}

  // Meant for one call per object, since success moves backing_ into the image and finishes the
  // digest. The steps depend on each other: the regions locate the metadata, the metadata gives
  // the block size that shapes the BAT walk, and the walk needs the log and both regions to test
  // each block's placement.
  ImageResult<std::shared_ptr<const VhdxImage>> run(const std::string& path) {
    if (!backing_) return std::unexpected(ImageError(BlockError::unavailable()));
    if (auto ok = cancel_point(hook_); !ok) return fail(std::move(ok));
    len_ = backing_->len();
    if (len_ < kMinBackingLen || len_ % VHDX_MIB != 0)
      return std::unexpected(vhdx_malformed("invalid backing length"));
    if (auto ok = read_identifier(); !ok) return fail(std::move(ok));
    auto log = read_headers();
    if (!log) return fail(std::move(log));
    auto regions = read_region_tables();
    if (!regions) return fail(std::move(regions));
    const VhdxRange bat_region{regions->bat_start, regions->bat_end};
    const VhdxRange metadata_region{regions->metadata_start, regions->metadata_end};
    // parse_vhdx_region_table has already shown that the BAT and metadata are apart, so with this
    // test the three ranges are pairwise disjoint.
    if (log->overlaps(bat_region) || log->overlaps(metadata_region))
      return std::unexpected(vhdx_malformed("log overlaps BAT or metadata"));

    auto metadata =
        parse_vhdx_metadata(*backing_, metadata_region.start, metadata_region.end, digest_, hook_);
    if (!metadata) return fail(std::move(metadata));
    auto shape = disk_shape(*metadata);
    if (!shape) return fail(std::move(shape));
    auto payload = read_bat(*shape, bat_region, metadata_region, *log);
    if (!payload) return fail(std::move(payload));
    // Runs after the whole BAT is read, because two blocks that share bytes may be listed far
    // apart in it.
    if (auto ok = check_payload_extents(payload->present, shape->block_size); !ok)
      return fail(std::move(ok));
    if (auto ok = cancel_point(hook_); !ok) return fail(std::move(ok));

    ImageInfo info = image_info(*regions, *shape, payload->zero_blocks, path);
    return std::make_shared<const VhdxImage>(std::move(info), std::move(payload->offsets),
                                             std::move(backing_), shape->block_size,
                                             digest_.finish(), shape->geometry);
  }

 private:
  // The file type identifier at 0 starts the mapping digest, after its tag
  // and the backing length.
  ImageResult<void> read_identifier() {
    auto identifier = read_metadata(*backing_, 0, 8);
    if (!identifier) return fail(std::move(identifier));
    if (std::memcmp(identifier->data(), "vhdxfile", 8) != 0)
      return std::unexpected(vhdx_malformed("file type identifier missing"));
    // The digest starts only once the identifier matches. From here the order is tag, length,
    // identifier, headers, region tables, metadata, BAT; moving an update changes the digest of
    // every image.
    hash_vhdx_map_tag(digest_);
    digest_.update_u64_le(len_);
    digest_.update(*identifier);
    return {};
  }

  // The two copies of a structure, each read after a cancel check.
  using Copies = std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>;
  ImageResult<Copies> read_copies(std::uint64_t first, std::uint64_t second, std::uint64_t size) {
    if (auto ok = cancel_point(hook_); !ok) return fail(std::move(ok));
    auto one = read_metadata(*backing_, first, size);
    if (!one) return fail(std::move(one));
    if (auto ok = cancel_point(hook_); !ok) return fail(std::move(ok));
    auto two = read_metadata(*backing_, second, size);
    if (!two) return fail(std::move(two));
    return Copies{std::move(*one), std::move(*two)};
  }

  // Both headers must pass their own checks before one is chosen; answers
  // the current header's log range.
  ImageResult<VhdxRange> read_headers() {
    auto headers = read_copies(VHDX_HEADER1_OFFSET, VHDX_HEADER2_OFFSET, VHDX_HEADER_SIZE);
    if (!headers) return fail(std::move(headers));
    const auto& [header1, header2] = *headers;
    if (auto ok = check_vhdx_signature_crc(header1, "head"); !ok) return fail(std::move(ok));
    if (auto ok = check_vhdx_signature_crc(header2, "head"); !ok) return fail(std::move(ok));
    // Both headers are hashed, so a change in the one not chosen also changes the digest.
    digest_.update(header1);
    digest_.update(header2);
    auto log_place = select_vhdx_header(header1, header2);
    if (!log_place) return fail(std::move(log_place));
    // The log must meet the same rule as a region: nonzero, aligned to 1 MiB and inside the file.
    // An empty log is therefore refused even when nothing waits in it.
    return check_vhdx_range(log_place->offset, log_place->length, len_);
  }

  // Both region-table copies parse alone, then must agree.
  ImageResult<VhdxRegions> read_region_tables() {
    auto tables =
        read_copies(VHDX_REGION_TABLE1_OFFSET, VHDX_REGION_TABLE2_OFFSET, VHDX_REGION_TABLE_SIZE);
    if (!tables) return fail(std::move(tables));
    const auto& [table1, table2] = *tables;
    auto regions = parse_vhdx_region_table(table1, len_);
    if (!regions) return fail(std::move(regions));
    auto regions2 = parse_vhdx_region_table(table2, len_);
    if (!regions2) return fail(std::move(regions2));
    // Compares the parsed answers and not the bytes, so copies that list the two regions in
    // different order still agree. The required flags take part in the comparison.
    if (!(*regions == *regions2))
      return std::unexpected(vhdx_malformed("region table copies disagree"));
    digest_.update(table1);
    digest_.update(table2);
    return regions;
  }

  // Block size, sector sizes and capacity within their rules.
  static ImageResult<DiskShape> disk_shape(const VhdxMetadata& metadata) {
    DiskShape shape;
    shape.block_size = metadata.block_size;
    if (shape.block_size < kMinBlockSize || shape.block_size > kMaxBlockSize ||
        !kld::base::is_power_of_two(shape.block_size))
      return std::unexpected(vhdx_malformed("invalid payload block size"));
    const std::uint32_t sector = metadata.logical_sector_size;
    const std::uint32_t physical = metadata.physical_sector_size;
    // A physical sector may equal or exceed the logical one, so 512/4096 passes and 4096/512 is
    // refused.
    if (!is_sector_size(sector) || !is_sector_size(physical) || physical < sector)
      return std::unexpected(vhdx_malformed("invalid logical/physical sector geometry"));
    shape.logical_sector = sector;
    shape.virtual_size = metadata.virtual_disk_size;
    if (shape.virtual_size < 1 || shape.virtual_size > kMaxVirtualSize ||
        shape.virtual_size % sector != 0)
      return std::unexpected(vhdx_malformed("invalid virtual disk capacity"));
    auto geometry = zephrin::block::new_block_geometry(sector);
    if (!geometry) return std::unexpected(ImageError(geometry.error()));
    geometry = zephrin::block::with_physical_sector_size(*geometry, physical);
    if (!geometry) return std::unexpected(ImageError(geometry.error()));
    shape.geometry = *geometry;
    shape.leave_allocated = (metadata.file_parameter_flags & 1u) != 0;
    shape.identifier = metadata.disk_identifier;
    return shape;
  }

  // Every BAT entry, in chunks after a cancel check each: one sector-bitmap
  // slot after every chunk_ratio payload entries, each payload entry in a
  // state a standalone disk may have, each present block inside the file
  // and clear of the log, the BAT and the metadata.
  ImageResult<PayloadMap> read_bat(const DiskShape& shape, const VhdxRange& bat_region,
                                   const VhdxRange& metadata_region, const VhdxRange& log) {
    const std::uint64_t block_size = shape.block_size;
    // Rounds up so that a partial last block gets an entry. The size is at least 1, so the count
    // is too, and the subtraction two lines below cannot wrap.
    const std::uint64_t payload_count = (shape.virtual_size + block_size - 1) / block_size;
    // Payload entries per bitmap slot. With 512-byte sectors and 32 MiB blocks it is 2^32 / 2^25 =
    // 128. The smallest possible value is 16, for 256 MiB blocks, so the divisions by it are
    // sound.
    const std::uint64_t chunk_ratio = (std::uint64_t{1} << 23) * shape.logical_sector / block_size;
    // A bitmap slot is counted only between payload entries, not after the last. A 10 GiB disk
    // with 32 MiB blocks has 320 payload entries and 319 / 128 = 2 slots, so 322 entries in all.
    const std::uint64_t total_entries = payload_count + (payload_count - 1) / chunk_ratio;
    // The budget is tested before anything is reserved or read, so a huge declared disk costs
    // neither memory nor I/O.
    if (total_entries > MAX_MAP_ENTRIES)
      return std::unexpected(ImageError::unsupported("VHDX BAT verification budget exceeded"));
    const std::uint64_t bat_bytes = total_entries * 8;
    if (bat_bytes > bat_region.end - bat_region.start)
      return std::unexpected(vhdx_malformed("BAT region too small"));

    PayloadMap map;
    // Reserving up front turns a lack of memory into an ordinary error, and the later push_back
    // calls stay within this capacity.
    if (!try_reserve(map.offsets, payload_count))
      return std::unexpected(ImageError::unsupported("VHDX BAT allocation failed"));
    if (!try_reserve(map.present, payload_count))
      return std::unexpected(ImageError::unsupported("VHDX allocation validation budget"));

    // Counts entries over the whole BAT and does not restart with each piece, since the bitmap
    // slot positions depend on it.
    std::uint64_t index = 0;
    for (std::uint64_t p = 0; p < bat_bytes;) {
      const std::uint64_t piece_len = std::min(bat_bytes - p, TABLE_READ_CHUNK);
      if (auto ok = cancel_point(hook_); !ok) return fail(std::move(ok));
      auto piece = read_metadata(*backing_, bat_region.start + p, piece_len);
      if (!piece) return fail(std::move(piece));
      // Only the entries in use are hashed; bytes of the region beyond bat_bytes are neither read
      // nor checked.
      digest_.update(*piece);
      kld::base::ByteReader entries(*piece);
      for (; entries.remaining() >= 8; ++index) {
        const std::uint64_t entry = entries.next_le64();
        // The last place in each group of chunk_ratio + 1. With a ratio of 128 these are indexes
        // 128, 257, 386 and so on.
        if (index % (chunk_ratio + 1) == chunk_ratio) {
          if (entry != 0)
            return std::unexpected(
                ImageError::unsupported("VHDX sector bitmap entry in standalone disk"));
          continue;
        }
        if (auto ok = payload_entry(entry, shape, bat_region, metadata_region, log, map); !ok)
          return fail(std::move(ok));
      }
      p += piece_len;
    }
    // read_at finds a block by its position in this list, so one entry too few or too many must
    // not pass.
    if (map.offsets.size() != payload_count)
      return std::unexpected(vhdx_malformed("incorrect BAT payload count"));
    return map;
  }

  // One payload BAT entry: state in bits 0-2, reserved bits 3-19, file
  // offset above.
  ImageResult<void> payload_entry(std::uint64_t entry, const DiskShape& shape,
                                  const VhdxRange& bat_region, const VhdxRange& metadata_region,
                                  const VhdxRange& log, PayloadMap& map) const {
    if ((entry & kReservedMask) != 0)
      return std::unexpected(vhdx_malformed("BAT reserved bits set"));
    // An entry of 0x500006, for example, has state 6, clear reserved bits and file offset
    // 0x500000, which is 5 MiB.
    const std::uint64_t file_offset = entry & kOffsetMask;
    switch (entry & kStateMask) {
      case 0:
      case 2:
        // Blocks in these states have no place in the file, so an offset is a contradiction, as is
        // a disk that promises to leave its blocks allocated.
        if (file_offset != 0 || shape.leave_allocated)
          return std::unexpected(vhdx_malformed(kBadPayloadState));
        map.offsets.push_back(0);
        ++map.zero_blocks;
        return {};
      case 1:
      case 3:
        return std::unexpected(ImageError::unsupported("VHDX undefined/unmapped payload state"));
      case 4:
      case 5:
        return std::unexpected(vhdx_malformed(kBadPayloadState));
      case 6: {
        // Besides bounds, this proves that offset plus block size does not overflow, which
        // check_payload_extents relies on when it adds them again.
        auto block = check_vhdx_range(file_offset, shape.block_size, len_);
        if (!block) return fail(std::move(block));
        if (block->overlaps(log) || block->overlaps(bat_region) || block->overlaps(metadata_region))
          return std::unexpected(vhdx_malformed("payload overlaps container metadata/log"));
        map.offsets.push_back(file_offset);
        map.present.push_back(file_offset);
        return {};
      }
      // The mask leaves values 0 to 7, so only state 7 arrives here.
      default:
        return std::unexpected(
            ImageError::unsupported("VHDX partially present payload needs parent"));
    }
  }

  // Present blocks must not share file bytes: sort, then compare neighbours.
  ImageResult<void> check_payload_extents(std::vector<std::uint64_t>& present,
                                          std::uint64_t block_size) const {
    if (auto ok = cancel_point(hook_); !ok) return ok;
    std::sort(present.begin(), present.end());
    // All blocks have the same length, so once sorted, any overlap shows up between neighbours.
    // Writing pair + 1 < size also keeps an empty list from wrapping.
    for (std::size_t pair = 0; pair + 1 < present.size(); ++pair) {
      if (pair % CANCEL_CHECK_INTERVAL == 0)
        if (auto ok = cancel_point(hook_); !ok) return ok;
      // Touching blocks are fine: with 1 MiB blocks, 5 MiB and 6 MiB pass, while 5 MiB twice
      // fails.
      if (present[pair + 1] < present[pair] + block_size)
        return std::unexpected(vhdx_malformed("overlapping or duplicate payload extents"));
    }
    present = {};
    return {};
  }

  static ImageInfo image_info(const VhdxRegions& regions, const DiskShape& shape,
                              std::uint64_t zero_blocks, const std::string& path) {
    ImageInfo info;
    info.format = ImageFormat::Vhdx;
    // Either table copy would do here, because they were found equal, flags included.
    if (regions.bat_required == 0 || regions.metadata_required == 0)
      info.warnings.emplace_back(
          "Known VHDX region marked optional; both required structures were validated");
    if (zero_blocks > 0)
      info.warnings.push_back(fmt::format(
          "{} unallocated/explicit-zero blocks; unallocated guest reads use the permitted zero "
          "policy",
          zero_blocks));
    info.variant = shape.leave_allocated ? "fixed" : "dynamic";
    info.segments.push_back(path);
    info.identifier = shape.identifier;
    // The cast loses nothing, as disk_shape limits the block size to 256 MiB.
    info.block_size = static_cast<std::uint32_t>(shape.block_size);
    info.size = shape.virtual_size;
    info.logical_sector_size = shape.logical_sector;
    return info;
  }

  zephrin::block::SharedSource backing_;
  const zephrin::block::CancelHook* hook_;
  // Backing length, read once in run; every later bounds check uses this same value.
  std::uint64_t len_ = 0;
  kld::base::Sha256 digest_;
};

ImageResult<std::shared_ptr<const VhdxImage>> open_vhdx(zephrin::block::SharedSource backing,
                                                        const std::string& path,
                                                        const zephrin::block::CancelHook* hook) {
  VhdxOpen open(std::move(backing), hook);
  return open.run(path);
}

}  // namespace

ImageResult<std::shared_ptr<const VhdxImage>> vhdx_reader_open(zephrin::block::SharedSource backing,
                                                               const std::string& path) {
  return open_vhdx(std::move(backing), path, nullptr);
}

ImageResult<std::shared_ptr<const VhdxImage>> vhdx_reader_open(
    zephrin::block::SharedSource backing, const std::string& path,
    const zephrin::block::CancelHook& hook) {
  return open_vhdx(std::move(backing), path, &hook);
}

}  // namespace zephrin::image
