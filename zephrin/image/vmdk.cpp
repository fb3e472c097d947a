/*
 * Opens single-file sparse VMDK images and serves guest reads from a grain map held in memory.
 * Opening checks the header, derives a layout from it, then reads the descriptor, the grain
 * directories and the grain tables, each step relying on bounds the previous one proved. Metadata
 * ranges gather in one list that is checked for overlap, and allocated grains get a check of their
 * own. The metadata read on the way also feeds a digest, so the order of reads is part of its
 * value. Once open, a read consults just the map and the backing source.
 */
#include "zephrin/image/vmdk.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/bytes.h"
#include "base/checked.h"
#include "base/utf16.h"
#include "zephrin/block/read.h"
#include "zephrin/image/structure_read.h"
#include "zephrin/image/vmdk_descriptor.h"

namespace zephrin::image {

using zephrin::block::BlockError;
using zephrin::block::BlockResult;
using zephrin::block::CancelHook;
using zephrin::block::SharedSource;

namespace {

constexpr std::uint32_t FLAG_NEWLINE_VALID = 1;
constexpr std::uint32_t FLAG_REDUNDANT = 2;
// The known flags fill the lowest two bits, so a plain "greater than 3" comparison finds any
// unknown bit.
constexpr std::uint32_t FLAGS_KNOWN = FLAG_NEWLINE_VALID | FLAG_REDUNDANT;
// Combined with the power-of-two test, the smallest grain accepted is 16 sectors (8 KiB); the
// largest is 32768 sectors (16 MiB).
constexpr std::uint64_t MIN_GRAIN_SECTORS = 9;
constexpr std::uint64_t MAX_GRAIN_SECTORS = 32768;
// A directory entry is a 4-byte sector number, so 512 / 4 = 128 fit in one sector.
constexpr std::uint64_t DIRECTORY_ENTRIES_PER_SECTOR = 128;

ImageError malformed(const char* message) {
  return ImageError::malformed(ImageFormat::Vmdk, message);
}

// Turns a field that does not fit inside b into a malformed-image error carrying the caller's
// text.
template <typename T>
ImageResult<T> le_field(std::span<const std::uint8_t> b, std::size_t offset, const char* missing) {
  auto v = le_field_at<T>(b, offset);
  if (!v) return std::unexpected(malformed(missing));
  return *v;
}

// Rounds up without forming a + b - 1, which could wrap: 1025 / 512 gives 2 + 1 = 3. b must not be
// zero.
std::uint64_t div_ceil(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// The sparse header fields, in file order.
struct SparseHeader {
  std::uint32_t version = 0;
  std::uint32_t flags = 0;
  // Counted in sectors, as are the grain size, descriptor size, overhead and the offsets below.
  // sparse_layout() bounds each before turning it into bytes.
  std::uint64_t capacity = 0;
  std::uint64_t grain_sectors = 0;
  std::uint64_t descriptor_offset = 0;
  std::uint64_t descriptor_sectors = 0;
  std::uint32_t table_entries = 0;
  std::uint64_t redundant_directory = 0;
  std::uint64_t directory = 0;
  std::uint64_t overhead = 0;
  std::uint8_t unclean = 0;
  std::uint16_t compression = 0;
};

// The on-disk header is packed, so fields sit at unaligned offsets and cannot be overlaid with a
// struct. The gap between 73 and 77 holds the newline bytes, which check_header_features() reads
// directly.
SparseHeader parse_header(const kld::base::Fixed<SECTOR>& h) {
  SparseHeader s;
  s.version = h.le32<4>();
  s.flags = h.le32<8>();
  s.capacity = h.le64<12>();
  s.grain_sectors = h.le64<20>();
  s.descriptor_offset = h.le64<28>();
  s.descriptor_sectors = h.le64<36>();
  s.table_entries = h.le32<44>();
  s.redundant_directory = h.le64<48>();
  s.directory = h.le64<56>();
  s.overhead = h.le64<64>();
  s.unclean = h.u8<72>();
  s.compression = h.le16<77>();
  return s;
}

// Features this reader does not serve, the newline check and the reserved
// bytes after the header fields.
ImageResult<void> check_header_features(const SparseHeader& s, const kld::base::Fixed<SECTOR>& h) {
  if (s.version != 1)
    return std::unexpected(ImageError::unsupported("VMDK unsupported sparse header version"));
  // Compression has its own header field, so it is refused even when no flag announces it.
  if (s.flags > FLAGS_KNOWN || s.compression != 0)
    return std::unexpected(ImageError::unsupported(
        "VMDK compressed, marker, zero-grain or unknown flags are not supported"));
  if (s.unclean != 0)
    return std::unexpected(
        ImageError::unsupported("VMDK unclean shutdown requires consistency repair"));
  // These line-end characters change when a file is copied in text mode, so a mismatch reveals a
  // damaged transfer. They are compared only when the header's flag says they are valid.
  static constexpr std::uint8_t NEWLINE_BYTES[4] = {0x0A, 0x20, 0x0D, 0x0A};
  if ((s.flags & FLAG_NEWLINE_VALID) != 0 &&
      std::memcmp(h.bytes<73, 4>().data(), NEWLINE_BYTES, 4) != 0)
    return std::unexpected(malformed("newline check failed"));
  // Covers bytes 79 to 511, the rest of the header sector.
  if (!all_zero(h.bytes<79, SECTOR - 79>()))
    return std::unexpected(malformed("nonzero reserved header bytes"));
  return {};
}

// Where the header puts everything: the guest size and grains, the metadata
// overhead, and the ranges of the descriptor and the grain directories,
// which must not overlap the header or each other.
struct SparseLayout {
  std::uint64_t length = 0;  // guest bytes
  std::uint64_t grain_sectors = 0;
  std::uint64_t grain_bytes = 0;
  // Counts the last grain even when the guest ends inside it.
  std::uint64_t grains = 0;
  std::uint64_t tables = 0;
  std::uint64_t limit = 0;  // end of the metadata overhead
  VmdkRange descriptor;
  VmdkRange directory;
  // Set only when the header's redundant flag is on; its absence also means no redundant tables
  // are read.
  std::optional<VmdkRange> redundant;
  // Overlap checks sort this list in place, so the position of an element carries no meaning.
  std::vector<VmdkRange> metadata;  // every metadata range placed so far
};

// Each sector count is compared with its limit before it is multiplied, so the byte values below
// cannot wrap. Sizes that drive allocations are bounded before anything is reserved.
ImageResult<SparseLayout> sparse_layout(const SparseHeader& s, std::uint64_t file_len) {
  SparseLayout l;
  if (s.capacity >= VMDK_SECTOR_COUNT_LIMIT || s.grain_sectors >= VMDK_SECTOR_COUNT_LIMIT)
    return std::unexpected(ImageError::integer_overflow());
  l.length = s.capacity * SECTOR;
  const std::uint64_t g = s.grain_sectors;
  // The lower length bound rejects a capacity of zero.
  if (l.length < SECTOR || l.length > VMDK_MAX_CAPACITY || g < MIN_GRAIN_SECTORS ||
      g > MAX_GRAIN_SECTORS || !kld::base::is_power_of_two(g))
    return std::unexpected(malformed("invalid logical capacity or grain size"));
  l.grain_sectors = g;
  l.grain_bytes = g * SECTOR;
  if (s.table_entries != VMDK_GRAIN_TABLE_ENTRIES)
    return std::unexpected(
        ImageError::unsupported("VMDK only supports 512 entries per grain table"));
  // A capacity of 1000 sectors with 128-sector grains gives 8 grains, the last covering 104
  // sectors.
  l.grains = div_ceil(s.capacity, g);
  if (l.grains > MAX_MAP_ENTRIES)
    return std::unexpected(ImageError::unsupported("VMDK grain map budget exceeded"));

  if (s.overhead >= VMDK_SECTOR_COUNT_LIMIT) return std::unexpected(ImageError::integer_overflow());
  l.limit = s.overhead * SECTOR;
  // The overhead must end on a grain boundary within the file. Grains are later required to start
  // at or after this limit, which keeps guest data apart from metadata.
  if (l.limit == 0 || l.limit > file_len || l.limit % l.grain_bytes != 0)
    return std::unexpected(malformed("invalid metadata overhead"));

  if (s.descriptor_sectors >= VMDK_SECTOR_COUNT_LIMIT)
    return std::unexpected(ImageError::integer_overflow());
  const std::uint64_t descriptor_bytes = s.descriptor_sectors * SECTOR;
  if (descriptor_bytes == 0 || descriptor_bytes > VMDK_MAX_DESCRIPTOR_BYTES)
    return std::unexpected(
        ImageError::unsupported("VMDK embedded descriptor missing or exceeds budget"));

  // For 1025 grains this gives 3 tables; their 12 bytes of directory entries round up to one
  // 512-byte sector.
  l.tables = div_ceil(l.grains, VMDK_GRAIN_TABLE_ENTRIES);
  const std::uint64_t directory_bytes = div_ceil(l.tables, DIRECTORY_ENTRIES_PER_SECTOR) * SECTOR;
  auto descriptor_range = vmdk_metadata_range(s.descriptor_offset, descriptor_bytes, l.limit);
  if (!descriptor_range) return std::unexpected(descriptor_range.error());
  l.descriptor = *descriptor_range;
  auto directory_range = vmdk_metadata_range(s.directory, directory_bytes, l.limit);
  if (!directory_range) return std::unexpected(directory_range.error());
  l.directory = *directory_range;
  // Flag and offset must agree: with the flag set the offset has to give a valid range, and with
  // it clear the offset has to be zero.
  if ((s.flags & FLAG_REDUNDANT) != 0) {
    auto r = vmdk_metadata_range(s.redundant_directory, directory_bytes, l.limit);
    if (!r) return std::unexpected(r.error());
    l.redundant = *r;
  } else if (s.redundant_directory != 0) {
    return std::unexpected(malformed("unexpected redundant directory offset"));
  }

  // Room for the header, the descriptor, two directories and two tables per directory slot, the
  // most that read_grain_directories() can add.
  if (!try_reserve(l.metadata, 4 + 2 * l.tables))
    return std::unexpected(ImageError::unsupported("VMDK metadata allocation failed"));
  // Listing the header sector makes a structure placed on top of it fail the overlap check.
  l.metadata.push_back({0, SECTOR});
  l.metadata.push_back(l.descriptor);
  l.metadata.push_back(l.directory);
  if (l.redundant) l.metadata.push_back(*l.redundant);
  // A first check before any of these ranges is read; the list is checked again once the grain
  // tables have joined it.
  if (auto ok = check_metadata_overlap(l.metadata); !ok) return std::unexpected(ok.error());
  return l;
}

// Reads one metadata range and feeds its position, length and bytes into
// the mapping digest.
class MetadataReader {
 public:
  // Keeps references and a borrowed hook pointer, so the source, digest and hook must outlive the
  // reader.
  MetadataReader(const zephrin::block::BlockSource& backing, const CancelHook* hook,
                 kld::base::Sha256& digest)
      : backing_(backing), hook_(hook), digest_(digest) {}

  ImageResult<std::vector<std::uint8_t>> read(VmdkRange range) {
    if (auto ok = cancel_point(hook_); !ok) return std::unexpected(ok.error());
    const std::uint64_t length = range.end - range.start;
    auto bytes = read_metadata(backing_, range.start, length);
    if (!bytes) return std::unexpected(bytes.error());
    // Hashing start and length ahead of the bytes ties content to its place: the same bytes at
    // another offset give another digest. Reordering the read() calls would change the digest of
    // an unchanged image.
    digest_.update_u64_le(range.start).update_u64_le(length).update(*bytes);
    return bytes;
  }

 private:
  const zephrin::block::BlockSource& backing_;
  const CancelHook* hook_;
  kld::base::Sha256& digest_;
};

}  // namespace

ImageResult<std::uint16_t> field_u16(std::span<const std::uint8_t> b, std::size_t offset) {
  return le_field<std::uint16_t>(b, offset, "missing u16");
}
ImageResult<std::uint32_t> field_u32(std::span<const std::uint8_t> b, std::size_t offset) {
  return le_field<std::uint32_t>(b, offset, "missing u32");
}
ImageResult<std::uint64_t> field_u64(std::span<const std::uint8_t> b, std::size_t offset) {
  return le_field<std::uint64_t>(b, offset, "missing u64");
}

// Turns a sector offset and a byte length into a half-open byte range. Offset 21 with 2048 bytes
// becomes 10752 to 12800. Offset 0 is refused because the header lives there, and so are empty
// ranges, lengths that are not whole sectors, and ends past the limit.
ImageResult<VmdkRange> vmdk_metadata_range(std::uint64_t offset_sectors, std::uint64_t length,
                                           std::uint64_t metadata_limit) {
  if (offset_sectors >= VMDK_SECTOR_COUNT_LIMIT)
    return std::unexpected(ImageError::integer_overflow());
  const std::uint64_t start = offset_sectors * SECTOR;
  auto end = kld::base::checked_add(start, length);
  if (!end) return std::unexpected(ImageError::integer_overflow());
  if (offset_sectors == 0 || length == 0 || length % SECTOR != 0 || *end > metadata_limit)
    return std::unexpected(malformed("metadata range outside overhead"));
  return VmdkRange{start, *end};
}

// Reorders the caller's ranges. After sorting by start, any overlap shows up between some pair of
// neighbours, so one pass is enough. Ends are exclusive, so ranges that merely touch are accepted;
// an empty list or a single range passes.
ImageResult<void> check_metadata_overlap(std::span<VmdkRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const VmdkRange& a, const VmdkRange& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].start < ranges[i - 1].end)
      return std::unexpected(malformed("overlapping metadata ranges"));
  return {};
}

void hash_vmdk_map_tag(kld::base::Sha256& digest) { hash_map_tag(digest, VMDK_MAP_TAG); }

// Performs no checks of its own: it expects a map with one entry per grain, already validated by
// Opener::open().
VmdkImage::VmdkImage(ImageInfo info, std::vector<std::uint32_t> grain_map, SharedSource backing,
                     std::uint64_t len, std::uint64_t grain_size,
                     kld::base::Sha256Digest mapping_digest)
    : GuestImage(std::move(info), std::move(backing), len, mapping_digest),
      grain_map_(std::move(grain_map)),
      grain_size_(grain_size) {}

// Fills the whole buffer or returns an error, in which case the front of buf may already have been
// written. Each turn of the loop serves one run of grains.
BlockResult<std::uint64_t> VmdkImage::read_at(std::uint64_t offset,
                                              std::span<std::uint8_t> buf) const {
  auto empty = check_guest_read(offset, buf.size(), len_);
  if (!empty) return std::unexpected(empty.error());
  if (*empty) return 0;
  const std::uint64_t n = buf.size();
  const std::uint64_t grain_sectors = grain_size_ / SECTOR;
  std::uint64_t pos = 0;
  while (pos < n) {
    const std::uint64_t p = offset + pos;
    const std::uint64_t index = p / grain_size_;
    const std::uint64_t within = p % grain_size_;
    if (index >= grain_map_.size())
      return std::unexpected(
          zephrin::block::invalid_data_error("VMDK logical grain missing from verified map"));
    // The grain's starting sector in the file, with 0 meaning unallocated. Sector 0 holds the
    // header, so no real grain can start there.
    const std::uint32_t entry = grain_map_[index];
    // The first piece stops at the end of its grain; the loop below extends it by whole grains or
    // by what is left of the request.
    std::uint64_t k = std::min(n - pos, grain_size_ - within);
    // Neighbouring grains that continue the same run (all unallocated, or
    // allocated back to back in the file) are served by one fill or read.
    for (std::uint64_t next = index + 1; pos + k < n && next < grain_map_.size(); ++next) {
      // With 128-sector grains, an entry of 256 is continued by 384 and then 512, while 768 in the
      // third place ends the run. The sum is done in 64 bits, so it cannot wrap and match a small
      // entry by accident.
      const std::uint64_t e = grain_map_[next];
      const bool continues =
          entry == 0 ? e == 0 : e != 0 && e == entry + (next - index) * grain_sectors;
      if (!continues) break;
      k += std::min(n - pos - k, grain_size_);
    }
    auto piece = buf.subspan(pos, k);
    if (entry == 0) {
      std::fill(piece.begin(), piece.end(), std::uint8_t{0});
    } else {
      // Widened before multiplying, since entries from 8388608 upwards give byte offsets beyond 32
      // bits. within matters for the first grain of the run; the following ones are contiguous.
      const std::uint64_t at = std::uint64_t{entry} * SECTOR + within;
      if (auto ok = zephrin::block::read_exact_into(*backing_, at, piece); !ok)
        return std::unexpected(ok.error());
    }
    pos += k;
  }
  return n;
}

namespace {

// Both grain directories (the redundant one when the header has it): zero
// padding after the used entries, the same slots allocated in both, and
// every grain table they point to inside the overhead and clear of all other
// metadata.
ImageResult<std::vector<VmdkDirectoryEntry>> read_grain_directories(MetadataReader& reader,
                                                                    SparseLayout& layout) {
  // The primary directory is read before the redundant one, and this order is part of the digest.
  auto directory = reader.read(layout.directory);
  if (!directory) return std::unexpected(directory.error());
  std::optional<std::vector<std::uint8_t>> redundant_directory;
  if (layout.redundant) {
    auto r = reader.read(*layout.redundant);
    if (!r) return std::unexpected(r.error());
    redundant_directory = std::move(*r);
  }
  // Three tables use 12 bytes of the directory sector; the remaining 500 must be zero in both
  // copies.
  const std::size_t used = static_cast<std::size_t>(layout.tables * 4);
  if (!all_zero(std::span<const std::uint8_t>(*directory).subspan(used)) ||
      (redundant_directory &&
       !all_zero(std::span<const std::uint8_t>(*redundant_directory).subspan(used))))
    return std::unexpected(malformed("nonzero grain directory padding"));

  std::vector<VmdkDirectoryEntry> entries;
  if (!try_reserve(entries, layout.tables))
    return std::unexpected(ImageError::unsupported("VMDK directory allocation failed"));
  for (std::uint64_t i = 0; i < layout.tables; ++i) {
    auto d = field_u32(*directory, static_cast<std::size_t>(4 * i));
    if (!d) return std::unexpected(d.error());
    std::optional<std::uint32_t> r;
    if (redundant_directory) {
      auto v = field_u32(*redundant_directory, static_cast<std::size_t>(4 * i));
      if (!v) return std::unexpected(v.error());
      r = *v;
      // The two copies normally point to different sectors, so only whether a table exists is
      // compared here. The table contents are compared in read_grain_tables().
      if ((*d == 0) != (*r == 0))
        return std::unexpected(malformed("redundant grain directory allocation mismatch"));
    }
    VmdkDirectoryEntry entry;
    // A zero slot leaves has_table false, and the guest range that table would cover reads as
    // zeros.
    if (*d != 0) {
      auto t = vmdk_metadata_range(*d, VMDK_GRAIN_TABLE_BYTES, layout.limit);
      if (!t) return std::unexpected(t.error());
      entry.has_table = true;
      entry.table = *t;
      // Primary and redundant tables are both listed, so two slots, or two copies, that share a
      // table fail as overlapping.
      layout.metadata.push_back(*t);
    }
    if (r && *r != 0) {
      auto t = vmdk_metadata_range(*r, VMDK_GRAIN_TABLE_BYTES, layout.limit);
      if (!t) return std::unexpected(t.error());
      entry.has_redundant = true;
      entry.redundant = *t;
      layout.metadata.push_back(*t);
    }
    entries.push_back(entry);
  }
  // Runs after the last slot, when the list is complete, and before any table is read.
  if (auto ok = check_metadata_overlap(layout.metadata); !ok) return std::unexpected(ok.error());
  layout.metadata = {};
  return entries;
}

// Every grain table in directory order, equal to its redundant copy, with
// zero entries past the guest's last grain; each allocated grain lies after
// the overhead, grain-aligned and inside the file. Answers the grain map and
// appends the allocated entries for the overlap check.
ImageResult<std::vector<std::uint32_t>> read_grain_tables(
    MetadataReader& reader, const SparseLayout& layout,
    const std::vector<VmdkDirectoryEntry>& entries, std::uint64_t file_len,
    std::vector<std::uint32_t>& allocated) {
  // Entries are appended in guest order, so an entry's position in the map is the guest grain
  // number that read_at() looks up.
  std::vector<std::uint32_t> grain_map;
  if (!try_reserve(grain_map, layout.grains))
    return std::unexpected(ImageError::unsupported("VMDK grain map allocation failed"));
  if (!try_reserve(allocated, layout.grains))
    return std::unexpected(ImageError::unsupported("VMDK allocation validation budget failed"));
  for (const VmdkDirectoryEntry& entry : entries) {
    // How many entries of this table the guest uses. 1025 grains over three tables give 512, 512
    // and 1.
    const std::uint64_t w =
        std::min<std::uint64_t>(layout.grains - grain_map.size(), VMDK_GRAIN_TABLE_ENTRIES);
    if (!entry.has_table) {
      // Zeros must still be appended for a missing table, or the grains after it would shift to
      // wrong indexes.
      grain_map.insert(grain_map.end(), w, 0);
      continue;
    }
    auto table = reader.read(entry.table);
    if (!table) return std::unexpected(table.error());
    if (entry.has_redundant) {
      // The copy goes through the same reader, so it is hashed as well as compared.
      auto copy = reader.read(entry.redundant);
      if (!copy) return std::unexpected(copy.error());
      if (*copy != *table) return std::unexpected(malformed("redundant grain table mismatch"));
    }
    // With w = 1, everything after the first 4 bytes must be zero; a full table leaves nothing to
    // check.
    if (!all_zero(std::span<const std::uint8_t>(*table).subspan(static_cast<std::size_t>(4 * w))))
      return std::unexpected(malformed("nonzero grain table entries beyond logical capacity"));
    for (std::uint64_t j = 0; j < w; ++j) {
      auto e = field_u32(*table, static_cast<std::size_t>(4 * j));
      if (!e) return std::unexpected(e.error());
      if (*e != 0) {
        const std::uint64_t at = std::uint64_t{*e} * SECTOR;
        // The full grain must lie in the file, even the last one when the guest ends partway
        // through it. A 32-bit sector number times 512 stays far below the 64-bit limit, so the
        // sum cannot wrap.
        if (at < layout.limit || at % layout.grain_bytes != 0 || at + layout.grain_bytes > file_len)
          return std::unexpected(
              malformed("allocated grain range outside backing or overlaps metadata"));
        // Kept apart from grain_map because the overlap check sorts this list, while the map has
        // to stay in guest order.
        allocated.push_back(*e);
      }
      grain_map.push_back(*e);
    }
  }
  return grain_map;
}

// No two allocated grains share a file sector.
ImageResult<void> check_grain_overlap(std::vector<std::uint32_t>& allocated,
                                      std::uint64_t grain_sectors, const CancelHook* hook) {
  // The hook is polled before and after the sort, which itself cannot be interrupted.
  if (auto ok = cancel_point(hook); !ok) return ok;
  std::sort(allocated.begin(), allocated.end());
  // Sorted neighbours must be at least one grain apart. With 128-sector grains, 256 and 384 pass,
  // while a repeated 256 differs by 0 and fails. Fewer than two entries always pass.
  for (std::size_t i = 1; i < allocated.size(); ++i)
    if (std::uint64_t{allocated[i]} - allocated[i - 1] < grain_sectors)
      return std::unexpected(malformed("duplicate or overlapping allocated grains"));
  allocated = {};
  return cancel_point(hook);
}

}  // namespace

// Being nested gives it a member's access to VmdkImage, and lets both vmdk_reader_open() overloads
// share one path.
struct VmdkImage::Opener {
  static ImageResult<std::shared_ptr<const VmdkImage>> open(SharedSource backing,
                                                            const std::string& path,
                                                            const CancelHook* hook);
};

ImageResult<std::shared_ptr<const VmdkImage>> VmdkImage::Opener::open(SharedSource backing,
                                                                      const std::string& path,
                                                                      const CancelHook* hook) {
  if (auto ok = cancel_point(hook); !ok) return std::unexpected(ok.error());
  // Taken once, so every later bound and the digest refer to the same length.
  const std::uint64_t file_len = backing->len();
  if (file_len % SECTOR != 0 || file_len < SECTOR || file_len > VMDK_MAX_BACKING)
    return std::unexpected(malformed("invalid backing length"));

  // Read directly rather than through MetadataReader, because the digest starts only after the
  // header has been accepted.
  auto header_bytes = read_metadata(*backing, 0, SECTOR);
  if (!header_bytes) return std::unexpected(header_bytes.error());
  const auto header = fixed_metadata<SECTOR>(*header_bytes);
  if (!header) return std::unexpected(header.error());
  if (std::memcmp(header->bytes<0, 4>().data(), "KDMV", 4) != 0)
    return std::unexpected(
        ImageError::unsupported("VMDK standalone embedded sparse header required"));
  const SparseHeader s = parse_header(*header);
  if (auto ok = check_header_features(s, *header); !ok) return std::unexpected(ok.error());
  auto layout = sparse_layout(s, file_len);
  if (!layout) return std::unexpected(layout.error());

  kld::base::Sha256 digest;
  hash_vmdk_map_tag(digest);
  // The file length and header go in before any range. Grain contents are never hashed, so the
  // digest identifies the mapping and not the guest data.
  digest.update_u64_le(file_len).update(header->checked());
  MetadataReader reader(*backing, hook, digest);

  auto descriptor = reader.read(layout->descriptor);
  if (!descriptor) return std::unexpected(descriptor.error());
  // The descriptor is checked against the header's capacity in sectors; the result becomes the
  // image's identifier.
  auto cid = parse_vmdk_descriptor(*descriptor, path, s.capacity);
  if (!cid) return std::unexpected(cid.error());
  // The text is not needed after parsing, so its memory is given up before the directories and
  // tables are loaded.
  descriptor->clear();
  descriptor->shrink_to_fit();

  auto entries = read_grain_directories(reader, *layout);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::uint32_t> allocated;
  // Must follow read_grain_directories(), which has proved that the table ranges lie inside the
  // overhead and do not overlap.
  auto grain_map = read_grain_tables(reader, *layout, *entries, file_len, allocated);
  if (!grain_map) return std::unexpected(grain_map.error());
  if (auto ok = check_grain_overlap(allocated, layout->grain_sectors, hook); !ok)
    return std::unexpected(ok.error());

  ImageInfo info;
  info.format = ImageFormat::Vmdk;
  info.variant = "monolithicSparse";
  info.segments = {path};
  info.compression = "none";
  info.identifier = std::move(*cid);
  // The cast loses nothing: a grain is at most 32768 * 512 bytes, or 16 MiB.
  info.block_size = static_cast<std::uint32_t>(layout->grain_bytes);
  info.size = layout->length;
  info.logical_sector_size = 512;
  return std::shared_ptr<const VmdkImage>(new VmdkImage(std::move(info), std::move(*grain_map),
                                                        std::move(backing), layout->length,
                                                        layout->grain_bytes, digest.finish()));
}

// Passes a null hook, so this open cannot be cancelled.
ImageResult<std::shared_ptr<const VmdkImage>> vmdk_reader_open(SharedSource backing,
                                                               const std::string& path) {
  return VmdkImage::Opener::open(std::move(backing), path, nullptr);
}

// The hook is borrowed for the duration of the open and is not handed to the image, so later reads
// do not consult it.
ImageResult<std::shared_ptr<const VmdkImage>> vmdk_reader_open(SharedSource backing,
                                                               const std::string& path,
                                                               const CancelHook& hook) {
  return VmdkImage::Opener::open(std::move(backing), path, &hook);
}

}  // namespace zephrin::image
