// Hand-made exFAT volumes for the tests: a boot region with a correct
// checksum, one FAT, the bitmap at cluster 2, the up-case table at cluster 3
// and the root directory at cluster 4, and entry sets written on request.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "zephrin/block/memory.h"
#include "zephrin/exfat/boot.h"
#include "zephrin/exfat/entries.h"

namespace zephrin::exfat::testing {

using kld::base::put_le;

// Describes one file for file_set(). It carries only directory data: the clusters, FAT links and
// bitmap bits the file refers to must be set up separately through TestVolume.
struct FileSpec {
  FileSpec(std::u16string n, std::uint32_t first, std::uint64_t length)
      : name(std::move(n)), first_cluster(first), data_length(length) {}
  std::u16string name;
  std::uint32_t first_cluster = 0;
  std::uint64_t data_length = 0;
  std::optional<std::uint64_t> valid_length;  // data_length when absent
  std::uint16_t attributes = 0x20;
  // By default the file is one contiguous run and its FAT entries have no meaning. A test that
  // wants a linked file drops FLAG_NO_FAT_CHAIN here and calls chain().
  std::uint8_t flags = FLAG_ALLOCATION_POSSIBLE | FLAG_NO_FAT_CHAIN;
  bool deleted = false;
  // Date high, time low; 2024-05-06 12:00:00.
  std::uint32_t modified = (std::uint32_t{(44u << 9) | (5u << 5) | 6u} << 16) | (12u << 11);
  std::uint8_t modified_utc = 0;
  // Setting this stores a length that disagrees with the name entries, which are still laid out
  // from the real name.
  std::optional<std::uint8_t> name_length;  // the name's units when absent
};

// The bytes of one entry set, its checksum filled in.
inline std::vector<std::uint8_t> file_set(const FileSpec& f) {
  const std::size_t units = f.name.size();
  // Each name entry holds 15 UTF-16 units, so 16 units need (16 + 14) / 15 = 2 entries. An empty
  // name still gets one entry, which keeps the set at the minimum of file, stream and name.
  const std::size_t name_entries = std::max<std::size_t>(1, (units + 14) / 15);
  const std::size_t secondaries = 1 + name_entries;
  std::vector<std::uint8_t> set((secondaries + 1) * ENTRY_SIZE, 0);
  std::span<std::uint8_t> s(set);
  // Bit 7 of an entry type marks it in use. A deleted set clears it on every entry, giving 0x05,
  // 0x40 and 0x41 instead of 0x85, 0xC0 and 0xC1, and keeps the other fields.
  const std::uint8_t in_use = f.deleted ? 0 : 0x80;
  s[0] = 0x05 | in_use;
  s[1] = static_cast<std::uint8_t>(secondaries);
  put_le<std::uint16_t>(s, 4, f.attributes);
  put_le<std::uint32_t>(s, 8, f.modified);
  put_le<std::uint32_t>(s, 12, f.modified);
  put_le<std::uint32_t>(s, 16, f.modified);
  s[23] = f.modified_utc;
  auto st = s.subspan(ENTRY_SIZE, ENTRY_SIZE);
  st[0] = 0x40 | in_use;
  st[1] = f.flags;
  st[3] = f.name_length.value_or(static_cast<std::uint8_t>(units));
  put_le<std::uint64_t>(st, 8, f.valid_length.value_or(f.data_length));
  put_le<std::uint32_t>(st, 20, f.first_cluster);
  put_le<std::uint64_t>(st, 24, f.data_length);
  for (std::size_t i = 0; i < name_entries; ++i) {
    auto n = s.subspan((2 + i) * ENTRY_SIZE, ENTRY_SIZE);
    n[0] = 0x41 | in_use;
    // Stops at the end of the name, so the unused units of the last entry stay zero.
    for (std::size_t u = 0; u < 15 && i * 15 + u < units; ++u) {
      put_le<std::uint16_t>(n, 2 + 2 * u, static_cast<std::uint16_t>(f.name[i * 15 + u]));
    }
  }
  // Must come after the other writes, because the checksum covers the bytes they fill.
  put_le<std::uint16_t>(s, 2, exfat_entry_set_checksum(set, f.deleted));
  return set;
}

// Recomputes the checksum of a set after a test changed it.
inline void reseal(std::span<std::uint8_t> set, bool deleted) {
  put_le<std::uint16_t>(set, 2, exfat_entry_set_checksum(set, deleted));
}

// An in-memory volume that is complete once constructed. Tests edit it through the helpers or
// directly in bytes. FAT, bitmap and directory edits take effect as they are, but a changed boot
// field reaches the image only through another finish().
class TestVolume {
 public:
  static constexpr std::uint32_t BITMAP = 2;
  static constexpr std::uint32_t UPCASE = 3;
  static constexpr std::uint32_t ROOT = 4;

  // The count must be at least 3 so that the clusters up to ROOT exist. It must also stay within 8
  // * cs, or the bitmap would outgrow its single cluster and run into the up-case table.
  explicit TestVolume(std::uint32_t cluster_count = 64, std::uint8_t bps_shift = 9,
                      std::uint8_t spc_shift = 3)
      : bps_shift_(bps_shift), spc_shift_(spc_shift), cluster_count_(cluster_count) {
    bps = 1u << bps_shift;
    cs = bps << spc_shift;
    fat_offset = 24;
    // Rounds the FAT up to whole sectors, with two reserved entries besides one per cluster. 64
    // clusters need 4 * 66 = 264 bytes, so one 512-byte sector.
    fat_length =
        static_cast<std::uint32_t>((4 * (std::uint64_t{cluster_count} + 2) + bps - 1) / bps);
    heap_sector = fat_offset + fat_length;
    heap = std::uint64_t{heap_sector} * bps;
    // With the defaults the heap starts at sector 25, byte 12800, and the image is 12800 + 64 *
    // 4096 = 274944 bytes long.
    bytes.assign(heap + std::uint64_t{cluster_count} * cs, 0);
    put_le<std::uint32_t>(bytes_span(), fat_offset * std::size_t{bps}, 0xFFFFFFF8);
    put_le<std::uint32_t>(bytes_span(), fat_offset * std::size_t{bps} + 4, 0xFFFFFFFF);
    // Each system structure is a chain of one cluster, ended in the FAT and marked as allocated.
    for (std::uint32_t c : {BITMAP, UPCASE, ROOT}) {
      fat(c, 0xFFFFFFFF);
      alloc(c);
    }
    std::vector<std::uint8_t> system(3 * ENTRY_SIZE, 0);
    std::span<std::uint8_t> s(system);
    s[0] = 0x83;  // label "KLD"
    s[1] = 3;
    put_le<std::uint16_t>(s, 2, 'K');
    put_le<std::uint16_t>(s, 4, 'L');
    put_le<std::uint16_t>(s, 6, 'D');
    s[32] = 0x81;
    put_le<std::uint32_t>(s, 32 + 20, BITMAP);
    // One bit per cluster, rounded up to bytes: 64 clusters give 8.
    put_le<std::uint64_t>(s, 32 + 24, (std::uint64_t{cluster_count} + 7) / 8);
    s[64] = 0x82;
    put_le<std::uint32_t>(s, 64 + 20, UPCASE);
    put_le<std::uint64_t>(s, 64 + 24, 128);
    // Going through append() records these 96 bytes as used, so the next entries added to the root
    // land behind them.
    append(ROOT, system);
    finish();
  }

  std::span<std::uint8_t> bytes_span() { return bytes; }
  // The first heap cluster has number 2, so c must be at least 2 or the subtraction wraps.
  std::uint64_t cluster_offset(std::uint64_t c) const { return heap + (c - 2) * cs; }
  std::uint64_t fat_entry_offset(std::uint64_t c) const {
    return std::uint64_t{fat_offset} * bps + 4 * c;
  }

  void fat(std::uint32_t c, std::uint32_t value) {
    put_le<std::uint32_t>(bytes_span(), static_cast<std::size_t>(fat_entry_offset(c)), value);
  }
  // Links the clusters in order and ends the chain.
  void chain(const std::vector<std::uint32_t>& clusters) {
    // An empty list writes nothing. The bitmap is not touched, so linked clusters still need
    // alloc().
    for (std::size_t i = 0; i < clusters.size(); ++i) {
      fat(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : 0xFFFFFFFF);
    }
  }
  void alloc(std::uint32_t c, bool on = true) {
    // Cluster 10 is bit (10 - 2) % 8 = 0 of bitmap byte (10 - 2) / 8 = 1. The FAT entry stays as
    // it is.
    const std::uint64_t at = cluster_offset(BITMAP) + (c - 2) / 8;
    const auto bit = static_cast<std::uint8_t>(1u << ((c - 2) % 8));
    if (on)
      bytes[at] |= bit;
    else
      bytes[at] &= static_cast<std::uint8_t>(~bit);
  }
  void put(std::uint64_t offset, std::span<const std::uint8_t> data) {
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  void fill_cluster(std::uint32_t c, std::uint8_t value) {
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(cluster_offset(c)), cs, value);
  }

  // Appends entries to a directory laid out in consecutive clusters from its
  // first cluster (or along `clusters` when given); returns the volume
  // offset of the first appended byte.
  std::uint64_t append(std::uint32_t dir, std::span<const std::uint8_t> entries,
                       const std::vector<std::uint32_t>& clusters = {}) {
    // The count of bytes used is kept per first cluster and survives between calls, so later calls
    // continue where the last one ended. A directory with a cluster list must get the same list
    // each time.
    std::uint64_t& used = used_[dir];
    std::uint64_t first = 0;
    for (std::size_t i = 0; i < entries.size(); ++i, ++used) {
      const std::uint64_t index = used / cs;
      // With 4096-byte clusters, byte 4096 of directory 4 goes to cluster 5 when no list is given.
      // Growth neither links nor allocates the new cluster. A list that is too short makes at()
      // throw.
      const std::uint64_t c = clusters.empty() ? dir + index : clusters.at(index);
      const std::uint64_t at = cluster_offset(c) + used % cs;
      if (i == 0) first = at;
      bytes.at(at) = entries[i];
    }
    return first;
  }
  std::uint64_t add_file(std::uint32_t dir, const FileSpec& f,
                         const std::vector<std::uint32_t>& clusters = {}) {
    return append(dir, file_set(f), clusters);
  }

  // Writes the boot sector and the checksum sector from the fields.
  void finish() {
    std::span<std::uint8_t> b = bytes_span();
    // The first 512 bytes are rebuilt from zero, so bytes a test patched there by hand are lost.
    // Patch after finish() and then call reseal_boot().
    std::fill_n(bytes.begin(), 512, 0);
    b[0] = 0xEB;
    b[1] = 0x76;
    b[2] = 0x90;
    std::copy_n("EXFAT   ", 8, bytes.begin() + 3);
    // Without an override the volume fills the image exactly, 274944 / 512 = 537 sectors by
    // default.
    put_le<std::uint64_t>(b, 72, volume_length.value_or(bytes.size() / bps));
    put_le<std::uint32_t>(b, 80, fat_offset);
    put_le<std::uint32_t>(b, 84, fat_length);
    put_le<std::uint32_t>(b, 88, heap_sector);
    put_le<std::uint32_t>(b, 92, boot_cluster_count.value_or(cluster_count_));
    put_le<std::uint32_t>(b, 96, root_cluster);
    put_le<std::uint32_t>(b, 100, 0x1234ABCD);
    b[104] = revision_minor;
    b[105] = revision_major;
    put_le<std::uint16_t>(b, 106, volume_flags);
    b[108] = bps_shift_;
    b[109] = spc_shift_;
    b[110] = fat_count;
    b[111] = 0x80;
    b[112] = 3;
    put_le<std::uint16_t>(b, 510, 0xAA55);
    reseal_boot();
  }
  void reseal_boot() {
    const std::uint32_t sum = exfat_boot_checksum(bytes, bps);
    // Sector 11 holds the same sum in each 4-byte word, 128 copies with 512-byte sectors.
    for (std::uint64_t p = 11 * std::uint64_t{bps}; p < 12 * std::uint64_t{bps}; p += 4) {
      put_le<std::uint32_t>(bytes_span(), static_cast<std::size_t>(p), sum);
    }
  }

  zephrin::block::SharedSource source() const {
    return std::make_shared<zephrin::block::MemorySource>(bytes);
  }

  std::vector<std::uint8_t> bytes;
  std::uint32_t bps = 512;
  std::uint32_t cs = 4096;
  std::uint32_t fat_offset = 24;
  std::uint32_t fat_length = 1;
  std::uint32_t heap_sector = 0;
  std::uint64_t heap = 0;
  // Boot fields a test may change before finish().
  std::optional<std::uint64_t> volume_length;
  std::optional<std::uint32_t> boot_cluster_count;
  std::uint32_t root_cluster = ROOT;
  std::uint8_t revision_major = 1;
  std::uint8_t revision_minor = 0;
  std::uint16_t volume_flags = 0;
  std::uint8_t fat_count = 1;

 private:
  std::uint8_t bps_shift_;
  std::uint8_t spc_shift_;
  std::uint32_t cluster_count_;
  std::map<std::uint32_t, std::uint64_t> used_;
};

}  // namespace zephrin::exfat::testing
