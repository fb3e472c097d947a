#include "zephrin/image/vhdx.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/checked.h"
#include "base/endian.h"
#include "base/utf16.h"
#include "zephrin/block/read.h"
#include "zephrin/image/vhdx_structures.h"

namespace zephrin::image {

namespace {

using zephrin::block::BlockError;
using zephrin::block::BlockResult;

constexpr std::uint64_t kMinBackingLen = 4 * VHDX_MIB;
constexpr std::uint64_t kMinBlockSize = VHDX_MIB;
constexpr std::uint64_t kMaxBlockSize = 256 * VHDX_MIB;
constexpr std::uint64_t kMaxVirtualSize = 70'368'744'177'664;  // 64 TiB

// BAT entry layout: state in bits 0-2, reserved bits 3-19, file offset above.
constexpr std::uint64_t kStateMask = 0x7;
constexpr std::uint64_t kReservedMask = 0xFFFF8;
constexpr std::uint64_t kOffsetMask = ~std::uint64_t{0xFFFFF};

constexpr const char* kBadPayloadState = "invalid BAT payload state/offset for standalone disk";

template <typename T>
std::unexpected<ImageError> fail(ImageResult<T>&& r) {
  return std::unexpected(std::move(r).error());
}

bool is_sector_size(std::uint32_t s) { return s == 512 || s == 4096; }

}  // namespace

VhdxImage::VhdxImage(ImageInfo info, std::vector<std::uint64_t> payload_offsets,
                     zephrin::block::SharedSource backing, std::uint64_t block_size,
                     kld::base::Sha256Digest mapping_digest, zephrin::block::BlockGeometry geometry)
    : info_(std::move(info)),
      payload_offsets_(std::move(payload_offsets)),
      backing_(std::move(backing)),
      id_(kld::base::uuid_v4()),
      len_(info_.size),
      block_size_(block_size),
      mapping_digest_(mapping_digest),
      geometry_(geometry) {}

std::string VhdxImage::description() const {
  return info_.segments.empty() ? std::string() : kld::base::utf8_lossy(info_.segments.front());
}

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
    const std::uint64_t count = std::min(n - done, block_size_ - within);
    auto piece = buf.subspan(done, count);
    if (index >= payload_offsets_.size())
      return std::unexpected(
          zephrin::block::invalid_data_error("VHDX logical block missing from verified BAT"));
    const std::uint64_t entry = payload_offsets_[index];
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

// The one opening sequence; a null hook means no cancellation checks.
ImageResult<std::shared_ptr<const VhdxImage>> open_vhdx(zephrin::block::SharedSource backing,
                                                        const std::string& path,
                                                        const zephrin::block::CancelHook* hook) {
  if (!backing) return std::unexpected(ImageError(BlockError::unavailable()));
  if (auto ok = cancel_point(hook); !ok) return fail(std::move(ok));

  const std::uint64_t backing_len = backing->len();
  if (backing_len < kMinBackingLen || backing_len % VHDX_MIB != 0)
    return std::unexpected(vhdx_malformed("invalid backing length"));

  auto identifier = read_metadata(*backing, 0, 8);
  if (!identifier) return fail(std::move(identifier));
  if (std::memcmp(identifier->data(), "vhdxfile", 8) != 0)
    return std::unexpected(vhdx_malformed("file type identifier missing"));

  kld::base::Sha256 digest;
  hash_vhdx_map_tag(digest);
  digest.update_u64_le(backing_len);
  digest.update(*identifier);

  // Headers: both must pass their own checks before one is chosen.
  if (auto ok = cancel_point(hook); !ok) return fail(std::move(ok));
  auto header1 = read_metadata(*backing, VHDX_HEADER1_OFFSET, VHDX_HEADER_SIZE);
  if (!header1) return fail(std::move(header1));
  if (auto ok = cancel_point(hook); !ok) return fail(std::move(ok));
  auto header2 = read_metadata(*backing, VHDX_HEADER2_OFFSET, VHDX_HEADER_SIZE);
  if (!header2) return fail(std::move(header2));
  if (auto ok = check_vhdx_signature_crc(*header1, "head"); !ok) return fail(std::move(ok));
  if (auto ok = check_vhdx_signature_crc(*header2, "head"); !ok) return fail(std::move(ok));
  digest.update(*header1);
  digest.update(*header2);
  auto log_place = select_vhdx_header(*header1, *header2);
  if (!log_place) return fail(std::move(log_place));
  auto log = check_vhdx_range(log_place->offset, log_place->length, backing_len);
  if (!log) return fail(std::move(log));

  // Region tables: both copies parse alone, then must agree.
  if (auto ok = cancel_point(hook); !ok) return fail(std::move(ok));
  auto table1 = read_metadata(*backing, VHDX_REGION_TABLE1_OFFSET, VHDX_REGION_TABLE_SIZE);
  if (!table1) return fail(std::move(table1));
  if (auto ok = cancel_point(hook); !ok) return fail(std::move(ok));
  auto table2 = read_metadata(*backing, VHDX_REGION_TABLE2_OFFSET, VHDX_REGION_TABLE_SIZE);
  if (!table2) return fail(std::move(table2));
  auto regions = parse_vhdx_region_table(*table1, backing_len);
  if (!regions) return fail(std::move(regions));
  auto regions2 = parse_vhdx_region_table(*table2, backing_len);
  if (!regions2) return fail(std::move(regions2));
  if (!(*regions == *regions2))
    return std::unexpected(vhdx_malformed("region table copies disagree"));
  digest.update(*table1);
  digest.update(*table2);

  const VhdxRange bat_region{regions->bat_start, regions->bat_end};
  const VhdxRange metadata_region{regions->metadata_start, regions->metadata_end};
  if (log->overlaps(bat_region) || log->overlaps(metadata_region))
    return std::unexpected(vhdx_malformed("log overlaps BAT or metadata"));

  auto metadata =
      parse_vhdx_metadata(*backing, metadata_region.start, metadata_region.end, digest, hook);
  if (!metadata) return fail(std::move(metadata));

  const std::uint64_t block_size = metadata->block_size;
  if (block_size < kMinBlockSize || block_size > kMaxBlockSize ||
      (block_size & (block_size - 1)) != 0)
    return std::unexpected(vhdx_malformed("invalid payload block size"));
  const std::uint32_t sector = metadata->logical_sector_size;
  const std::uint32_t physical = metadata->physical_sector_size;
  if (!is_sector_size(sector) || !is_sector_size(physical) || physical < sector)
    return std::unexpected(vhdx_malformed("invalid logical/physical sector geometry"));
  const std::uint64_t virtual_size = metadata->virtual_disk_size;
  if (virtual_size < 1 || virtual_size > kMaxVirtualSize || virtual_size % sector != 0)
    return std::unexpected(vhdx_malformed("invalid virtual disk capacity"));
  auto geometry = zephrin::block::new_block_geometry(sector);
  if (!geometry) return std::unexpected(ImageError(geometry.error()));
  geometry = zephrin::block::with_physical_sector_size(*geometry, physical);
  if (!geometry) return std::unexpected(ImageError(geometry.error()));

  // Shape of the BAT: one sector-bitmap slot after every chunk_ratio payload entries.
  const std::uint64_t payload_count = (virtual_size + block_size - 1) / block_size;
  const std::uint64_t chunk_ratio = (std::uint64_t{1} << 23) * sector / block_size;
  const std::uint64_t total_entries = payload_count + (payload_count - 1) / chunk_ratio;
  if (total_entries > MAX_MAP_ENTRIES)
    return std::unexpected(ImageError::unsupported("VHDX BAT verification budget exceeded"));
  const std::uint64_t bat_bytes = total_entries * 8;
  if (bat_bytes > bat_region.end - bat_region.start)
    return std::unexpected(vhdx_malformed("BAT region too small"));

  std::vector<std::uint64_t> payload_offsets;
  if (!try_reserve(payload_offsets, payload_count))
    return std::unexpected(ImageError::unsupported("VHDX BAT allocation failed"));
  std::vector<std::uint64_t> present;
  if (!try_reserve(present, payload_count))
    return std::unexpected(ImageError::unsupported("VHDX allocation validation budget"));

  const bool leave_allocated = (metadata->file_parameter_flags & 1u) != 0;
  std::uint64_t zero_blocks = 0;
  std::uint64_t index = 0;
  for (std::uint64_t p = 0; p < bat_bytes;) {
    const std::uint64_t piece_len = std::min(bat_bytes - p, TABLE_READ_CHUNK);
    if (auto ok = cancel_point(hook); !ok) return fail(std::move(ok));
    auto piece = read_metadata(*backing, bat_region.start + p, piece_len);
    if (!piece) return fail(std::move(piece));
    digest.update(*piece);
    for (std::uint64_t at = 0; at + 8 <= piece_len; at += 8, ++index) {
      const std::uint64_t entry = *kld::base::le64(*piece, static_cast<std::size_t>(at));
      if (index % (chunk_ratio + 1) == chunk_ratio) {
        if (entry != 0)
          return std::unexpected(
              ImageError::unsupported("VHDX sector bitmap entry in standalone disk"));
        continue;
      }
      if ((entry & kReservedMask) != 0)
        return std::unexpected(vhdx_malformed("BAT reserved bits set"));
      const std::uint64_t file_offset = entry & kOffsetMask;
      switch (entry & kStateMask) {
        case 0:
        case 2:
          if (file_offset != 0 || leave_allocated)
            return std::unexpected(vhdx_malformed(kBadPayloadState));
          payload_offsets.push_back(0);
          ++zero_blocks;
          break;
        case 1:
        case 3:
          return std::unexpected(ImageError::unsupported("VHDX undefined/unmapped payload state"));
        case 4:
        case 5:
          return std::unexpected(vhdx_malformed(kBadPayloadState));
        case 6: {
          auto block = check_vhdx_range(file_offset, block_size, backing_len);
          if (!block) return fail(std::move(block));
          if (block->overlaps(*log) || block->overlaps(bat_region) ||
              block->overlaps(metadata_region))
            return std::unexpected(vhdx_malformed("payload overlaps container metadata/log"));
          payload_offsets.push_back(file_offset);
          present.push_back(file_offset);
          break;
        }
        default:
          return std::unexpected(
              ImageError::unsupported("VHDX partially present payload needs parent"));
      }
    }
    p += piece_len;
  }
  if (payload_offsets.size() != payload_count)
    return std::unexpected(vhdx_malformed("incorrect BAT payload count"));

  // Present blocks must not share file bytes: sort, then compare neighbours.
  if (auto ok = cancel_point(hook); !ok) return fail(std::move(ok));
  std::sort(present.begin(), present.end());
  for (std::size_t pair = 0; pair + 1 < present.size(); ++pair) {
    if (pair % CANCEL_CHECK_INTERVAL == 0)
      if (auto ok = cancel_point(hook); !ok) return fail(std::move(ok));
    if (present[pair + 1] < present[pair] + block_size)
      return std::unexpected(vhdx_malformed("overlapping or duplicate payload extents"));
  }
  if (auto ok = cancel_point(hook); !ok) return fail(std::move(ok));

  ImageInfo info;
  info.format = ImageFormat::Vhdx;
  if (regions->bat_required == 0 || regions->metadata_required == 0)
    info.warnings.emplace_back(
        "Known VHDX region marked optional; both required structures were validated");
  if (zero_blocks > 0)
    info.warnings.push_back(fmt::format(
        "{} unallocated/explicit-zero blocks; unallocated guest reads use the permitted zero "
        "policy",
        zero_blocks));
  info.variant = leave_allocated ? "fixed" : "dynamic";
  info.segments.push_back(path);
  info.identifier = metadata->disk_identifier;
  info.block_size = static_cast<std::uint32_t>(block_size);
  info.size = virtual_size;
  info.logical_sector_size = sector;

  present = {};
  return std::make_shared<const VhdxImage>(std::move(info), std::move(payload_offsets),
                                           std::move(backing), block_size, digest.finish(),
                                           *geometry);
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
