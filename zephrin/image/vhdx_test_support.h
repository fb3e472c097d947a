// Test-only: builds small VHDX containers in memory with every structure
// exposed for mutation, recomputing the CRC-32C of headers and region tables
// when the source is made. The layout follows qemu's: log at 1 MiB, metadata
// at 2 MiB, BAT at 3 MiB, payload blocks after the BAT.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/crc.h"
#include "zephrin/block/block_source.h"
#include "zephrin/block/read.h"
#include "zephrin/image/image_test_support.h"
#include "zephrin/image/vhdx.h"
#include "zephrin/image/vhdx_structures.h"

namespace zephrin::image::testing::vhdx {

using Buf = std::vector<std::uint8_t>;

// The put helpers store little-endian values at a byte offset and do not grow the buffer, so the
// caller sizes it first.
inline void put16(Buf& b, std::size_t off, std::uint16_t v) {
  kld::base::put_le(std::span(b), off, v);
}
inline void put32(Buf& b, std::size_t off, std::uint32_t v) {
  kld::base::put_le(std::span(b), off, v);
}
inline void put64(Buf& b, std::size_t off, std::uint64_t v) {
  kld::base::put_le(std::span(b), off, v);
}
// Copies the GUID's bytes in stored order. The 16 bytes from off must already lie inside b, as
// std::copy checks no bounds.
inline void put_guid(Buf& b, std::size_t off, const VhdxGuid& g) {
  std::copy(g.begin(), g.end(), b.begin() + static_cast<std::ptrdiff_t>(off));
}
// A field of a buffer the builder made; a read past its end fails the test.
inline std::uint64_t get64(const Buf& b, std::size_t off) {
  kld::base::ByteReader r(b);
  const std::uint64_t v = r.le64(off);
  // EXPECT does not stop the test, so the caller still gets v and carries on after a failed read.
  EXPECT_TRUE(r.ok()) << "no u64 at " << off << " of " << b.size() << " bytes";
  return v;
}

using testing::read_all;
using testing::SparseSource;

// Call order matters: set the knobs, call layout(), mutate the structures, then call source(),
// guest() or write_file(). A second layout() rebuilds the structures and drops earlier mutations.
struct VhdxBuilder {
  static constexpr std::uint64_t MIB = VHDX_MIB;
  static constexpr std::uint64_t LOG_OFFSET = 1 * MIB;
  static constexpr std::uint64_t METADATA_OFFSET = 2 * MIB;
  static constexpr std::uint64_t BAT_OFFSET = 3 * MIB;
  // Metadata item offsets inside the region, in slot order.
  static constexpr std::uint32_t ITEM_OFFSETS[5] = {65536, 65544, 65552, 65568, 65572};

  // Knobs, read by layout().
  std::uint64_t virtual_size = 5 * MIB + 3 * 512;
  // Must be a nonzero multiple of 1 MiB, because layout() keeps the block state in the low bits of
  // a MiB-aligned file offset.
  std::uint32_t block_size = MIB;
  std::uint32_t logical_sector = 512;
  std::uint32_t physical_sector = 4096;
  std::uint32_t file_flags = 0;
  // Per payload block: true stores a patterned block (state 6), false leaves
  // it not present (state 0). Empty: every block but each third is present.
  std::vector<bool> present;

  // Structures, filled by layout() and free to mutate before source().
  Buf identifier, header1, header2, region1, region2, metadata, bat;
  // Keyed by absolute file offset, the same offset the block's BAT entry carries.
  std::map<std::uint64_t, Buf> payload;
  std::uint64_t file_len = 0;
  std::uint64_t data_offset = 0;
  // False keeps the stored CRC-32C of that structure as it is.
  bool seal_header1 = true, seal_header2 = true, seal_region1 = true, seal_region2 = true;

  // Rounds up. The default 5 MiB + 1536 bytes with 1 MiB blocks gives 6, the last block holding
  // 1536 guest bytes.
  std::uint64_t payload_count() const { return (virtual_size + block_size - 1) / block_size; }
  // Payload blocks covered by one sector bitmap entry. The defaults give 8388608 * 512 / 1048576 =
  // 4096. The 64-bit constant keeps the product from wrapping in 32 bits.
  std::uint64_t chunk_ratio() const {
    return (std::uint64_t{1} << 23) * logical_sector / block_size;
  }
  // One bitmap entry sits between full chunks and none follows the last: with a ratio of 4096,
  // 4096 blocks need 4096 entries and 4097 need 4098. virtual_size must be at least 1, or p - 1
  // wraps.
  std::uint64_t total_entries() const {
    const std::uint64_t p = payload_count();
    return p + (p - 1) / chunk_ratio();
  }
  // BAT index of payload block k.
  std::uint64_t bat_index(std::uint64_t k) const { return k + k / chunk_ratio(); }
  // i is a raw BAT index; go through bat_index() when starting from a payload block number.
  std::uint64_t entry(std::uint64_t i) const { return get64(bat, i * 8); }
  void set_entry(std::uint64_t i, std::uint64_t v) { put64(bat, i * 8, v); }

  // Repeatable xorshift bytes, so guest() and a reader can be compared. Different seeds give
  // different blocks, which exposes a read from the wrong place. The + 1 keeps seed 0 from a zero
  // state, which xorshift can never leave.
  static Buf pattern(std::uint64_t seed, std::size_t n) {
    Buf b(n);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < n; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // The second bound cuts the last word short when n is not a multiple of 8.
      for (std::size_t j = 0; j < 8 && i + j < n; ++j)
        b[i + j] = static_cast<std::uint8_t>(x >> (8 * j));
    }
    return b;
  }

  // The checksum at offset 4 stays zero until seal() fills it. The log GUID at 48 also stays zero,
  // which in VHDX means there is no log to replay.
  static Buf header(std::uint64_t sequence) {
    Buf h(4096, 0);
    std::memcpy(h.data(), "head", 4);
    put64(h, 8, sequence);
    for (int i = 0; i < 16; ++i)
      h[16 + i] = static_cast<std::uint8_t>(0xA0 + i);  // file write GUID
    for (int i = 0; i < 16; ++i)
      h[32 + i] = static_cast<std::uint8_t>(0xB0 + i);  // data write GUID
    put16(h, 64, 0);
    put16(h, 66, 1);
    put32(h, 68, static_cast<std::uint32_t>(MIB));
    put64(h, 72, LOG_OFFSET);
    return h;
  }

  // Two 32-byte entries start at offset 16: GUID, 64-bit file offset, 32-bit length, then the
  // required flag. bat_len must fit in 32 bits.
  static Buf region_table(std::uint64_t bat_len) {
    Buf r(65536, 0);
    std::memcpy(r.data(), "regi", 4);
    put32(r, 8, 2);
    put_guid(r, 16, VHDX_BAT_REGION_GUID);
    put64(r, 32, BAT_OFFSET);
    put32(r, 40, static_cast<std::uint32_t>(bat_len));
    put32(r, 44, 1);
    put_guid(r, 48, VHDX_METADATA_REGION_GUID);
    put64(r, 64, METADATA_OFFSET);
    put32(r, 72, static_cast<std::uint32_t>(MIB));
    put32(r, 76, 1);
    return r;
  }

  // Metadata entry i (table offset 32 + 32 i) describing item kind k.
  void put_metadata_entry(std::size_t i, std::size_t k, std::uint32_t offset) {
    const std::size_t at = 32 + 32 * i;
    put_guid(metadata, at, VHDX_METADATA_ITEMS[k].guid);
    put32(metadata, at + 16, offset);
    put32(metadata, at + 20, VHDX_METADATA_ITEMS[k].length);
    put32(metadata, at + 24, VHDX_METADATA_ITEMS[k].flags);
    put32(metadata, at + 28, 0);
  }

  // Fills each structure from the knobs but computes no checksums; those wait for pieces(), so
  // mutations made in between are covered.
  void layout() {
    identifier.assign(65536, 0);
    std::memcpy(identifier.data(), "vhdxfile", 8);
    const char creator[] = "k\0e\0l\0d\0a\0r\0a\0 \0t\0e\0s\0t\0";
    // The array already spells out the zero high byte of each UTF-16LE unit; sizeof - 1 drops just
    // the terminator the compiler adds.
    std::memcpy(identifier.data() + 8, creator, sizeof creator - 1);

    header1 = header(10);
    // The higher sequence number makes the second header the current one under the VHDX rules.
    header2 = header(11);

    metadata.assign(MIB, 0);
    std::memcpy(metadata.data(), "metadata", 8);
    put16(metadata, 10, 5);
    for (std::size_t k = 0; k < 5; ++k) put_metadata_entry(k, k, ITEM_OFFSETS[k]);
    put32(metadata, ITEM_OFFSETS[0], block_size);
    put32(metadata, ITEM_OFFSETS[0] + 4, file_flags);
    put64(metadata, ITEM_OFFSETS[1], virtual_size);
    for (int i = 0; i < 16; ++i) metadata[ITEM_OFFSETS[2] + i] = static_cast<std::uint8_t>(i);
    put32(metadata, ITEM_OFFSETS[3], logical_sector);
    put32(metadata, ITEM_OFFSETS[4], physical_sector);

    const std::uint64_t entries = total_entries();
    // Rounds the BAT up to whole MiB, with at least one: 6 entries take 1 MiB, 131072 fill it
    // exactly and 131073 need 2 MiB. Payload blocks therefore start MiB-aligned.
    const std::uint64_t bat_len = std::max<std::uint64_t>(MIB, (entries * 8 + MIB - 1) / MIB * MIB);
    bat.assign(bat_len, 0);
    region1 = region_table(bat_len);
    region2 = region1;

    data_offset = BAT_OFFSET + bat_len;
    std::uint64_t next = data_offset;
    payload.clear();
    for (std::uint64_t k = 0; k < payload_count(); ++k) {
      // By default blocks 0, 2, 3 and 5 of six are stored and 1 and 4 are not. A present vector
      // shorter than the block count leaves the remaining blocks absent.
      const bool here = present.empty() ? (k % 3 != 1) : (k < present.size() && present[k]);
      if (!here) continue;
      // The offset's low 20 bits are zero, so the state can be OR-ed in: the first block at 4 MiB
      // gives 0x400006.
      set_entry(bat_index(k), next | 6);
      // The whole block is stored even when the guest ends inside it; guest() clips the tail.
      payload[next] = pattern(k + 1, block_size);
      next += block_size;
    }
    file_len = next;
  }

  // The CRC covers the whole buffer with its own field zeroed, so the field must be cleared before
  // the sum is taken.
  static void seal(Buf& b) {
    put32(b, 4, 0);
    put32(b, 4, kld::base::crc32c(b));
  }

  // Seals copies, so the builder keeps its unsealed buffers and can be mutated again. Fixed
  // structures are assigned after the payload and replace a payload piece at the same offset.
  std::map<std::uint64_t, Buf> pieces() const {
    Buf h1 = header1, h2 = header2, r1 = region1, r2 = region2;
    if (seal_header1) seal(h1);
    if (seal_header2) seal(h2);
    if (seal_region1) seal(r1);
    if (seal_region2) seal(r2);
    std::map<std::uint64_t, Buf> m = payload;
    m[0] = identifier;
    m[VHDX_HEADER1_OFFSET] = h1;
    m[VHDX_HEADER2_OFFSET] = h2;
    m[VHDX_REGION_TABLE1_OFFSET] = r1;
    m[VHDX_REGION_TABLE2_OFFSET] = r2;
    m[METADATA_OFFSET] = metadata;
    m[BAT_OFFSET] = bat;
    return m;
  }

  zephrin::block::SharedSource source() const {
    return std::make_shared<SparseSource>(file_len, pieces());
  }

  // The guest bytes the layout describes (present blocks' patterns, zeros elsewhere).
  Buf guest() const {
    // Works from the BAT as it stands, mutations included: an entry whose state is not 6, or whose
    // offset has no stored payload, reads as zeros.
    Buf g(virtual_size, 0);
    for (std::uint64_t k = 0; k < payload_count(); ++k) {
      const std::uint64_t e = entry(bat_index(k));
      if ((e & 7) != 6) continue;
      auto it = payload.find(e & ~std::uint64_t{0xFFFFF});
      if (it == payload.end()) continue;
      const std::uint64_t start = k * block_size;
      const std::uint64_t n = std::min<std::uint64_t>(block_size, virtual_size - start);
      std::copy_n(it->second.begin(), n, g.begin() + static_cast<std::ptrdiff_t>(start));
    }
    return g;
  }

  // Writes the container as a (sparse) file, for the independent reader.
  bool write_file(const std::string& path) const {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // Setting the full length first makes the ranges no piece covers read as zeros. A short pwrite
    // counts as failure, and later pieces are then skipped.
    bool ok = ::ftruncate(fd, static_cast<off_t>(file_len)) == 0;
    for (const auto& [off, bytes] : pieces())
      ok = ok && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(off)) ==
                     static_cast<ssize_t>(bytes.size());
    // close() comes first in the condition so that the descriptor is released even after a failed
    // write.
    return ::close(fd) == 0 && ok;
  }
};

// Helpers the VHDX tests share.

inline constexpr std::uint64_t MIB = VHDX_MIB;
inline constexpr std::uint64_t TIB = MIB * MIB;
inline constexpr const char* kPath = "/images/disk.vhdx";
inline constexpr const char* kZeroWarning =
    "{} unallocated/explicit-zero blocks; unallocated guest reads use the permitted zero policy";
inline constexpr const char* kOptionalWarning =
    "Known VHDX region marked optional; both required structures were validated";

inline ImageResult<std::shared_ptr<const VhdxImage>> open_image(
    const VhdxBuilder& b, const zephrin::block::CancelHook* hook = nullptr) {
  return hook ? vhdx_reader_open(b.source(), kPath, *hook) : vhdx_reader_open(b.source(), kPath);
}

// Folds success and failure into one string, so a table row can expect either.
inline std::string outcome(const VhdxBuilder& b) {
  auto r = open_image(b);
  return r ? std::string("opened") : r.error().message();
}

inline std::string malformed(std::string_view m) {
  return fmt::format("malformed VHDX image: {}", m);
}
inline std::string unsupported(std::string_view m) { return fmt::format("unsupported: {}", m); }

// A builder with knobs set by `knobs`, laid out, then changed by `mutate`.
inline VhdxBuilder built(const std::function<void(VhdxBuilder&)>& knobs,
                         const std::function<void(VhdxBuilder&)>& mutate) {
  // layout() reads the knobs and overwrites the structures, hence knobs before it and mutations
  // after. Either function may be empty.
  VhdxBuilder b;
  if (knobs) knobs(b);
  b.layout();
  if (mutate) mutate(b);
  return b;
}

struct Row {
  const char* name;
  std::function<void(VhdxBuilder&)> knobs;
  std::function<void(VhdxBuilder&)> mutate;
  std::string expected;
};

// A failing row does not stop the rest; its name is printed with the mismatch.
inline void run_rows(const std::vector<Row>& rows) {
  for (const auto& row : rows)
    EXPECT_EQ(outcome(built(row.knobs, row.mutate)), row.expected) << row.name;
}

// Region-table entry i and metadata-table entry i.
inline constexpr std::size_t region_entry(std::size_t i) { return 16 + 32 * i; }
// Within an entry the item offset is at + 16, the length at + 20 and the flags at + 24.
inline constexpr std::size_t meta_entry(std::size_t i) { return 32 + 32 * i; }

// Changes both copies alike, so that the two region tables still agree with each other.
inline void both_regions(VhdxBuilder& b, const std::function<void(Buf&)>& f) {
  f(b.region1);
  f(b.region2);
}

inline constexpr VhdxGuid kOtherGuid = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                        0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};

}  // namespace zephrin::image::testing::vhdx
