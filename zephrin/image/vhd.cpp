/*
 * Opens fixed and dynamic VHD images and serves guest reads from them. Opening starts from the
 * footer at the end of the file, which decides the type; a dynamic image then has its leading
 * footer copy, header and block table (BAT) read and checked in that order, each new range being
 * tested against those already accepted. The metadata also feeds a digest that is handed to the
 * finished image. Reads go straight to the backing source for a fixed image, and through the table
 * and the per-block sector bitmaps for a dynamic one.
 */
#include "zephrin/image/vhd.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/checked.h"
#include "base/utf16.h"
#include "zephrin/block/read.h"
#include "zephrin/image/structure_read.h"

namespace zephrin::image {

using zephrin::block::BlockError;
using zephrin::block::BlockResult;
using zephrin::block::CancelHook;
using zephrin::block::SharedSource;

namespace {

constexpr std::uint64_t FOOTER_BYTES = 512;
constexpr std::uint64_t HEADER_BYTES = 1024;
// Required in the footer's data offset of a fixed image and in the 64-bit field at byte 8 of the
// dynamic header.
constexpr std::uint64_t ALL_ONES = ~std::uint64_t{0};
// Compared for equality, so an image with any further feature bit set is refused as unsupported.
constexpr std::uint32_t FEATURES = 0x00000002;
constexpr std::uint32_t VERSION = 0x00010000;
constexpr std::uint32_t BLOCK_512K = 0x00080000;
constexpr std::uint32_t BLOCK_2M = 0x00200000;
constexpr std::uint32_t TYPE_FIXED = 2;
constexpr std::uint32_t TYPE_DYNAMIC = 3;
constexpr std::uint32_t TYPE_DIFFERENCING = 4;

using kld::base::Fixed;

// One's complement of the byte sum, the four checksum bytes left out.
template <std::size_t N>
std::uint32_t vhd_checksum(const Fixed<N>& s, std::size_t field) {
  const auto b = s.checked();
  // At most 1024 bytes of up to 255 are added, so the sum can't overflow. A sum of 3 gives a
  // checksum of 0xFFFFFFFC.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < N; ++i)
    if (i < field || i >= field + 4) sum += b[i];
  return ~sum;
}

// Ranges are half-open, so neighbours that touch do not overlap: 0 to 512 and 512 to 1536 are
// apart.
bool overlaps(const VhdRange& a, const VhdRange& b) { return a.start < b.end && b.start < a.end; }

ImageError malformed(const char* message) {
  return ImageError::malformed(ImageFormat::Vhd, message);
}

std::string unique_id_text(const Fixed<FOOTER_BYTES>& footer) {
  // The 16 bytes are printed in stored order, without swapping the leading groups as some GUID
  // notations do.
  const std::span<const std::uint8_t> id = footer.bytes<68, 16>();
  auto hex = [&](std::size_t from, std::size_t count) {
    return to_hex_lower(id.subspan(from, count));
  };
  return fmt::format("{}-{}-{}-{}-{}", hex(0, 4), hex(4, 2), hex(6, 2), hex(8, 2), hex(10, 6));
}

std::optional<std::string> creator_details(const Fixed<FOOTER_BYTES>& footer) {
  const auto app = footer.bytes<28, 4>();
  std::string text = kld::base::utf8_lossy(std::string(app.begin(), app.end()));
  const std::size_t first = text.find_first_not_of('\0');
  if (first == std::string::npos) return std::nullopt;
  // NULs are cut from both ends, but spaces and inner NULs stay. A field made up of NULs has
  // already returned nullopt above.
  text = text.substr(first, text.find_last_not_of('\0') - first + 1);
  return fmt::format("created by {}", text);
}

}  // namespace

// A range that is returned is non-empty, sector-aligned and ends at or before limit, and later
// checks build on that. With a limit of 4096, offset 512 and length 1024 give 512 to 1536, while
// offset 3584 would end at 4608 and is refused. The sum is checked for overflow first, since a
// wrapped end could pass the limit test.
ImageResult<VhdRange> vhd_range(std::uint64_t offset, std::uint64_t length, std::uint64_t limit) {
  auto end = kld::base::checked_add(offset, length);
  if (!end) return std::unexpected(ImageError::integer_overflow());
  if (length == 0 || offset % SECTOR != 0 || length % SECTOR != 0 || *end > limit)
    return std::unexpected(malformed("unaligned or out-of-bounds metadata/data range"));
  return VhdRange{offset, *end};
}

// A missing bat marks a fixed image. Both sizes are then 0, so code that divides by block_size_
// must run only after bat_ has been tested, as read_at does.
VhdImage::VhdImage(ImageInfo info, std::optional<std::vector<std::uint32_t>> bat,
                   std::uint32_t block_size, std::uint64_t bitmap_size, SharedSource backing,
                   std::uint64_t size, kld::base::Sha256Digest mapping_digest)
    : GuestImage(std::move(info), std::move(backing), size, mapping_digest),
      bat_(std::move(bat)),
      block_size_(block_size),
      bitmap_size_(bitmap_size) {}

BlockResult<std::uint64_t> VhdImage::read_at(std::uint64_t offset,
                                             std::span<std::uint8_t> buf) const {
  auto empty = check_guest_read(offset, buf.size(), len_);
  if (!empty) return std::unexpected(empty.error());
  if (*empty) return 0;
  if (!bat_) {
    // The data of a fixed image starts at byte 0 of the file, so guest offsets are file offsets.
    // The opener has checked that the guest size ends exactly where the footer begins.
    if (auto ok = zephrin::block::read_exact_into(*backing_, offset, buf); !ok)
      return std::unexpected(ok.error());
  } else if (auto ok = read_dynamic(offset, buf); !ok) {
    return std::unexpected(ok.error());
  }
  // Either the whole buffer was filled or an error was returned above; there are no partial
  // counts.
  return buf.size();
}

// Cuts the request at block boundaries and then, inside an allocated block, into runs of sectors
// with equal bitmap bits. With 2 MiB blocks, 1000 bytes at offset 2097000 become 152 bytes at the
// end of block 0 and 848 at the start of block 1.
BlockResult<void> VhdImage::read_dynamic(std::uint64_t offset, std::span<std::uint8_t> buf) const {
  const std::vector<std::uint32_t>& bat = *bat_;
  const std::uint64_t n = buf.size();
  // One buffer serves every block of the request; it is filled again for each allocated block.
  std::vector<std::uint8_t> bitmap(bitmap_size_);
  for (std::uint64_t pos = 0; pos < n;) {
    const std::uint64_t p = offset + pos;
    const std::uint64_t block = p / block_size_;
    const std::uint64_t within = p % block_size_;
    const std::uint64_t piece = std::min(n - pos, block_size_ - within);
    if (block >= bat.size())
      return std::unexpected(
          zephrin::block::invalid_data_error("VHD logical block is missing from BAT"));
    auto out = buf.subspan(pos, piece);
    const std::uint32_t entry = bat[block];
    // A block without storage reads as zeros and needs no access to the backing source.
    if (entry == VHD_UNALLOCATED) {
      std::fill(out.begin(), out.end(), std::uint8_t{0});
      pos += piece;
      continue;
    }
    // Entries count sectors and point at the block's bitmap, with the data right after it. The
    // entry is widened before the multiplication, because from 0x00800000 on the byte offset no
    // longer fits in 32 bits.
    const std::uint64_t start = std::uint64_t{entry} * SECTOR;
    if (auto ok = zephrin::block::read_exact_into(*backing_, start, bitmap); !ok)
      return std::unexpected(ok.error());
    auto data = kld::base::checked_add(start, bitmap_size_);
    if (!data) return std::unexpected(BlockError::integer_overflow());

    // Sector k of the block holds data when bit 7 - k % 8 of byte k / 8 is set.
    auto sector_set = [&](std::uint64_t sector) -> std::optional<bool> {
      if (sector / 8 >= bitmap.size()) return std::nullopt;
      return ((bitmap[sector / 8] >> (7 - sector % 8)) & 1) != 0;
    };
    const std::uint64_t end = within + piece;
    for (std::uint64_t q = within; q < end;) {
      auto set = sector_set(q / SECTOR);
      if (!set)
        return std::unexpected(zephrin::block::invalid_data_error("VHD bitmap out of bounds"));
      // The first step goes only to the next sector boundary, so that later steps cover whole
      // sectors. From 700 to 2000, run_end goes to 1024, then 1536, then 2000 if sectors 1 to 3
      // have the same bit; a differing bit ends the run early. Each run then costs at most one
      // read.
      std::uint64_t run_end = std::min(end, (q / SECTOR + 1) * SECTOR);
      while (run_end < end) {
        auto next = sector_set(run_end / SECTOR);
        if (!next)
          return std::unexpected(zephrin::block::invalid_data_error("VHD bitmap out of bounds"));
        if (*next != *set) break;
        run_end = std::min(end, run_end + SECTOR);
      }
      // q counts from the start of the block, but out starts at within, so the difference is the
      // place in the buffer. The file offset below uses q as it is.
      auto run = out.subspan(q - within, run_end - q);
      if (*set) {
        if (auto ok = zephrin::block::read_exact_into(*backing_, *data + q, run); !ok)
          return std::unexpected(ok.error());
      } else {
        // A clear bit can simply mean zeros here, because images that would take such sectors from
        // a parent are refused at opening.
        std::fill(run.begin(), run.end(), std::uint8_t{0});
      }
      q = run_end;
    }
    pos += piece;
  }
  return {};
}

// Being nested, this struct may use the private members of VhdImage. Both vhd_reader_open
// overloads go through it.
struct VhdImage::Opener {
  static ImageResult<std::shared_ptr<const VhdImage>> open(SharedSource backing,
                                                           const std::string& path,
                                                           const CancelHook* hook);
};

ImageResult<std::shared_ptr<const VhdImage>> VhdImage::Opener::open(SharedSource backing,
                                                                    const std::string& path,
                                                                    const CancelHook* hook) {
  if (auto ok = cancel_point(hook); !ok) return std::unexpected(ok.error());
  const std::uint64_t file_len = backing->len();
  // The shortest file that passes has 1024 bytes, which for a fixed image is one data sector and
  // the footer. A file ending in a 511-byte footer after whole sectors fails the alignment test.
  if (file_len < 2 * FOOTER_BYTES || file_len % SECTOR != 0)
    return std::unexpected(
        malformed("expected sector-aligned file with a 512-byte final footer (legacy 511-byte "
                  "footer unsupported)"));
  auto footer_bytes = read_metadata(*backing, file_len - FOOTER_BYTES, FOOTER_BYTES);
  if (!footer_bytes) return std::unexpected(footer_bytes.error());
  const auto footer_fixed = fixed_metadata<FOOTER_BYTES>(*footer_bytes);
  if (!footer_fixed) return std::unexpected(footer_fixed.error());
  const Fixed<FOOTER_BYTES>& footer = *footer_fixed;
  // The digest covers the file length, the footer and, for a dynamic image, the header with its
  // position and the whole table. The order of the updates is part of the result, so changing it
  // changes the digest of every image.
  kld::base::Sha256 digest = start_mapping_digest(VHD_MAP_TAG, file_len);
  digest.update(footer.checked());

  if (std::memcmp(footer.bytes<0, 8>().data(), "conectix", 8) != 0)
    return std::unexpected(malformed("valid final footer required; no backup-footer recovery"));
  // The checksum is verified before the remaining fields are interpreted; 64 is the offset of the
  // checksum itself, which the sum leaves out.
  if (vhd_checksum(footer, 64) != footer.be32<64>())
    return std::unexpected(malformed("footer checksum mismatch"));
  if (footer.be32<8>() != FEATURES || footer.be32<12>() != VERSION)
    return std::unexpected(
        ImageError::unsupported("VHD footer version or features (temporary disks unsupported)"));
  // One test covers the saved-state byte at 84 and the reserved rest up to byte 511.
  if (!all_zero(footer.bytes<84, FOOTER_BYTES - 84>()))
    return std::unexpected(ImageError::unsupported("VHD saved state or reserved footer fields"));
  // This value is merely range-checked. The guest length comes from size, and the two may differ.
  const std::uint64_t original_size = footer.be64<40>();
  const std::uint64_t size = footer.be64<48>();
  auto size_ok = [](std::uint64_t s) {
    return s % SECTOR == 0 && s >= SECTOR && s <= VHD_MAX_SIZE;
  };
  if (!size_ok(original_size) || !size_ok(size))
    return std::unexpected(malformed("invalid or unsupported logical size"));

  const std::uint64_t data_offset = footer.be64<16>();
  const std::uint32_t disk_type = footer.be32<60>();
  std::optional<std::vector<std::uint32_t>> bat;
  std::uint32_t block_size = 0;
  std::uint64_t bitmap_size = 0;
  const char* variant = "fixed";
  if (disk_type == TYPE_FIXED) {
    if (size != file_len - FOOTER_BYTES || data_offset != ALL_ONES)
      return std::unexpected(malformed("fixed VHD data length or offset differs from footer"));
  } else if (disk_type == TYPE_DIFFERENCING) {
    return std::unexpected(ImageError::unsupported(
        "differencing VHD requires a parent; parent chains are not supported"));
  } else if (disk_type != TYPE_DYNAMIC) {
    return std::unexpected(ImageError::unsupported(fmt::format("VHD disk type {}", disk_type)));
  } else {
    variant = "dynamic";
    // The limit stops short of the final footer, so no header, table or block range accepted below
    // can reach into it.
    const std::uint64_t limit = file_len - FOOTER_BYTES;
    if (auto ok = cancel_point(hook); !ok) return std::unexpected(ok.error());
    auto leading = read_metadata(*backing, 0, FOOTER_BYTES);
    if (!leading) return std::unexpected(leading.error());
    // Since the copies must be identical byte for byte, the checks already made on the final
    // footer hold for the leading one as well.
    if (*leading != *footer_bytes)
      return std::unexpected(malformed("dynamic VHD footer copies disagree"));

    auto header_range = vhd_range(data_offset, HEADER_BYTES, limit);
    if (!header_range) return std::unexpected(header_range.error());
    const VhdRange h = *header_range;
    // The start is already known to be a multiple of 512, so this refuses exactly offset 0.
    if (h.start < FOOTER_BYTES)
      return std::unexpected(malformed("dynamic header overlaps leading footer"));
    if (auto ok = cancel_point(hook); !ok) return std::unexpected(ok.error());
    auto header_bytes = read_metadata(*backing, h.start, HEADER_BYTES);
    if (!header_bytes) return std::unexpected(header_bytes.error());
    const auto header_fixed = fixed_metadata<HEADER_BYTES>(*header_bytes);
    if (!header_fixed) return std::unexpected(header_fixed.error());
    const Fixed<HEADER_BYTES>& header = *header_fixed;
    digest.update_u64_le(h.start).update(header.checked());

    if (std::memcmp(header.bytes<0, 8>().data(), "cxsparse", 8) != 0 ||
        vhd_checksum(header, 36) != header.be32<36>())
      return std::unexpected(malformed("dynamic header cookie or checksum mismatch"));
    if (header.be64<8>() != ALL_ONES || header.be32<24>() != VERSION ||
        !all_zero(header.bytes<40, HEADER_BYTES - 40>()))
      return std::unexpected(
          ImageError::unsupported("VHD dynamic header extension, parent or reserved fields"));
    block_size = header.be32<32>();
    if (block_size != BLOCK_512K && block_size != BLOCK_2M)
      return std::unexpected(
          ImageError::unsupported("VHD dynamic block size (only 512 KiB and 2 MiB)"));
    const std::uint64_t entries = header.be32<28>();
    // A partly used last block counts as a whole one: 5 MiB in 2 MiB blocks needs 3 entries. The
    // table must have exactly that many, so spare entries are refused too.
    const std::uint64_t blocks = size / block_size + (size % block_size != 0);
    if (entries < 1 || entries > MAX_MAP_ENTRIES || entries != blocks)
      return std::unexpected(malformed("BAT count differs from logical capacity or exceeds limit"));

    // The table is padded to whole sectors: 128 entries take 512 bytes and 129 take 1024.
    const std::uint64_t bat_bytes = (entries * 4 + SECTOR - 1) / SECTOR * SECTOR;
    auto bat_range = vhd_range(header.be64<16>(), bat_bytes, limit);
    if (!bat_range) return std::unexpected(bat_range.error());
    const VhdRange b = *bat_range;
    if (b.start < FOOTER_BYTES || overlaps(b, h))
      return std::unexpected(malformed("BAT overlaps header/footer"));

    // The count was capped above before any memory is asked for. Both vectors are reserved for the
    // full count, since every block may turn out to be allocated.
    std::vector<std::uint32_t> table;
    if (!try_reserve(table, entries)) return std::unexpected(malformed("BAT allocation limit"));
    std::vector<std::uint32_t> allocated;
    if (!try_reserve(allocated, entries))
      return std::unexpected(malformed("BAT range allocation limit"));
    const std::uint64_t bitmap_bytes = block_size / SECTOR / 8;
    // A 2 MiB block has 4096 sectors and a bitmap of exactly 512 bytes; a 512 KiB block needs just
    // 128 bytes, which are padded to 512. The strides are thus 2097664 and 524800 bytes.
    bitmap_size = (bitmap_bytes + SECTOR - 1) / SECTOR * SECTOR;
    const std::uint64_t stride = bitmap_size + block_size;

    for (std::uint64_t done = 0; done < bat_bytes;) {
      if (auto ok = cancel_point(hook); !ok) return std::unexpected(ok.error());
      const std::uint64_t chunk = std::min(bat_bytes - done, TABLE_READ_CHUNK);
      auto at = kld::base::checked_add(b.start, done);
      if (!at) return std::unexpected(ImageError::integer_overflow());
      auto bytes = read_metadata(*backing, *at, chunk);
      if (!bytes) return std::unexpected(bytes.error());
      digest.update(*bytes);
      kld::base::ByteReader piece(*bytes);
      // The count stops the parsing at the padding, which has still gone into the digest. Bytes
      // left over at the end of a chunk are dropped, so TABLE_READ_CHUNK must stay a multiple of 4
      // or an entry would be split.
      while (piece.remaining() >= 4 && table.size() < entries) {
        const std::uint32_t entry = piece.next_be32();
        table.push_back(entry);
        if (entry == VHD_UNALLOCATED) continue;
        // The full stride must fit in the file even for the last block, including when the guest
        // size ends partway through it.
        auto block_range = vhd_range(std::uint64_t{entry} * SECTOR, stride, limit);
        if (!block_range) return std::unexpected(block_range.error());
        if (block_range->start < FOOTER_BYTES || overlaps(*block_range, h) ||
            overlaps(*block_range, b))
          return std::unexpected(malformed("allocated VHD block overlaps metadata"));
        allocated.push_back(entry);
      }
      done += chunk;
    }

    if (auto ok = cancel_point(hook); !ok) return std::unexpected(ok.error());
    // Once sorted, comparing each block with the one before it is enough to find any overlap. With
    // 2 MiB blocks the stride is 4097 sectors, so after a block at sector 4 the next may start at
    // 4101, but not at 4100.
    std::sort(allocated.begin(), allocated.end());
    // The sort can't be interrupted, so cancellation is checked on both sides of it.
    if (auto ok = cancel_point(hook); !ok) return std::unexpected(ok.error());
    for (std::size_t i = 1; i < allocated.size(); ++i) {
      if ((i - 1) % CANCEL_CHECK_INTERVAL == 0)
        if (auto ok = cancel_point(hook); !ok) return std::unexpected(ok.error());
      if (std::uint64_t{allocated[i]} * SECTOR < std::uint64_t{allocated[i - 1]} * SECTOR + stride)
        return std::unexpected(malformed("overlapping or duplicate allocated VHD blocks"));
    }
    // Set once all checks have passed; from here on its presence is what marks the image as
    // dynamic.
    bat = std::move(table);
  }

  if (auto ok = cancel_point(hook); !ok) return std::unexpected(ok.error());
  ImageInfo info;
  info.format = ImageFormat::Vhd;
  info.variant = variant;
  info.segments = {path};
  info.identifier = unique_id_text(footer);
  info.details = creator_details(footer);
  // Must come before bat is moved into the image. A fixed image leaves the field at its default.
  if (bat) info.block_size = block_size;
  info.size = size;
  info.logical_sector_size = 512;
  return std::shared_ptr<const VhdImage>(new VhdImage(std::move(info), std::move(bat), block_size,
                                                      bitmap_size, std::move(backing), size,
                                                      digest.finish()));
}

ImageResult<std::shared_ptr<const VhdImage>> vhd_reader_open(SharedSource backing,
                                                             const std::string& path) {
  return VhdImage::Opener::open(std::move(backing), path, nullptr);
}

ImageResult<std::shared_ptr<const VhdImage>> vhd_reader_open(SharedSource backing,
                                                             const std::string& path,
                                                             const CancelHook& hook) {
  // The hook is used during opening and is not kept by the image, so it need not outlive this
  // call.
  return VhdImage::Opener::open(std::move(backing), path, &hook);
}

}  // namespace zephrin::image
