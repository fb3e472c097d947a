// Hand-made FAT volumes for the unit tests: a boot-sector writer, a sparse
// in-memory source, a source that fails reads in chosen ranges, and a small
// volume builder that lays out FATs, directory slots and cluster data.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "zephrin/block/block_source.h"
#include "zephrin/block/sparse_source_test_support.h"
#include "zephrin/fat/directory.h"
#include "zephrin/fat/volume.h"

namespace zephrin::fat::testing {

using kld::base::put_le;

// The geometry from which boot_sector() writes its fields and TestVolume computes its offsets.
// total_sectors has to be set to at least first_data_sector() before a TestVolume is built,
// because the cluster count comes from an unsigned subtraction of the two.
struct BootLayout {
  bool fat32_layout = false;
  std::uint16_t bytes_per_sector = 512;
  std::uint8_t sectors_per_cluster = 1;
  std::uint16_t reserved_sectors = 1;
  std::uint8_t fat_count = 2;
  std::uint16_t root_entries = 512;
  std::uint32_t total_sectors = 0;
  std::uint32_t sectors_per_fat = 1;
  std::uint8_t media = 0xF8;
  std::uint32_t root_cluster = 2;
  std::uint16_t ext_flags = 0;
  std::string label = "TESTVOLUME";
  std::string type_label = "FAT16";

  // Rounds up to whole sectors: 512 entries take 16384 bytes, which is 32 sectors of 512. With
  // root_entries 0, as on FAT32, the result is 0 and the data area follows the FATs directly.
  std::uint64_t root_sectors() const {
    return (std::uint64_t{root_entries} * 32 + bytes_per_sector - 1) / bytes_per_sector;
  }
  // With the defaults this is 1 reserved sector + 2 FATs of 1 sector + 32 root sectors = 35.
  std::uint64_t first_data_sector() const {
    return reserved_sectors + std::uint64_t{fat_count} * sectors_per_fat + root_sectors();
  }
};

// Sectors per FAT large enough for `clusters` entries of the type's width.
inline std::uint32_t fat_sectors_for(std::uint64_t clusters, unsigned bits, unsigned bps = 512) {
  // The 2 extra entries are the reserved numbers 0 and 1. Both divisions round up, the first
  // because 12-bit entries can end in mid-byte. For 5000 clusters at 16 bits: 5002 entries, 10004
  // bytes, 20 sectors of 512.
  const std::uint64_t bytes = ((clusters + 2) * bits + 7) / 8;
  return static_cast<std::uint32_t>((bytes + bps - 1) / bps);
}

// A layout whose cluster count is exactly `clusters`.
inline BootLayout layout_with_clusters(std::uint32_t clusters, bool fat32_layout,
                                       std::uint8_t sectors_per_cluster = 1) {
  BootLayout s;
  s.fat32_layout = fat32_layout;
  s.sectors_per_cluster = sectors_per_cluster;
  if (fat32_layout) {
    s.reserved_sectors = 32;
    // A FAT32 root directory lives in a cluster chain, so the fixed root region has to vanish from
    // the sector arithmetic.
    s.root_entries = 0;
    s.type_label = "FAT32";
    s.sectors_per_fat = fat_sectors_for(clusters, 32);
  } else {
    // FAT type follows from the cluster count: 4084 clusters still make a FAT12 volume, 4085 make
    // FAT16. TestVolume applies the same limit when it picks its entry width.
    const unsigned bits = clusters < 4085 ? 12 : 16;
    s.type_label = bits == 12 ? "FAT12" : "FAT16";
    s.sectors_per_fat = fat_sectors_for(clusters, bits);
  }
  // Comes last because first_data_sector() depends on the reserved, FAT and root sizes set above.
  // Adding whole clusters to it makes the count come out exact, with no sectors left over.
  s.total_sectors = static_cast<std::uint32_t>(s.first_data_sector() +
                                               std::uint64_t{clusters} * sectors_per_cluster);
  return s;
}

// Writes the fields at their fixed on-disk offsets into a zeroed 512-byte buffer, whatever
// bytes_per_sector says, so a field that is not written reads as 0.
inline std::vector<std::uint8_t> boot_sector(const BootLayout& s) {
  std::vector<std::uint8_t> b(512, 0);
  b[0] = 0xEB;
  b[1] = 0x3C;
  b[2] = 0x90;
  std::memcpy(&b[3], "MSWIN4.1", 8);
  put_le<std::uint16_t>(b, 11, s.bytes_per_sector);
  b[13] = s.sectors_per_cluster;
  put_le<std::uint16_t>(b, 14, s.reserved_sectors);
  b[16] = s.fat_count;
  put_le<std::uint16_t>(b, 17, s.root_entries);
  // One of the two total fields is filled and the other stays 0. A total of 65535 still fits the
  // 16-bit field; 65536, or a FAT32 layout of any size, goes to the 32-bit one.
  if (s.total_sectors <= 0xFFFF && !s.fat32_layout)
    put_le<std::uint16_t>(b, 19, static_cast<std::uint16_t>(s.total_sectors));
  else
    put_le<std::uint32_t>(b, 32, s.total_sectors);
  b[21] = s.media;
  // Pads with spaces and cuts at the width: the 10-character default label gets one space in its
  // 11-byte field.
  auto text = [&](std::size_t at, std::string_view t, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) b[at + i] = i < t.size() ? t[i] : ' ';
  };
  if (s.fat32_layout) {
    // The FAT size goes into the 32-bit field and the 16-bit one at offset 22 stays 0, which is
    // how FAT32 marks its different layout from offset 36 on.
    put_le<std::uint32_t>(b, 36, s.sectors_per_fat);
    put_le<std::uint16_t>(b, 40, s.ext_flags);
    put_le<std::uint32_t>(b, 44, s.root_cluster);
    put_le<std::uint16_t>(b, 48, 1);
    // This signature byte declares that the volume id, label and type text after it are present.
    b[66] = 0x29;
    put_le<std::uint32_t>(b, 67, 0x12345678);
    text(71, s.label, 11);
    text(82, s.type_label, 8);
  } else {
    put_le<std::uint16_t>(b, 22, static_cast<std::uint16_t>(s.sectors_per_fat));
    b[38] = 0x29;
    put_le<std::uint32_t>(b, 39, 0x12345678);
    text(43, s.label, 11);
    text(54, s.type_label, 8);
  }
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

using zephrin::block::testing::SparseSource;

// One 32-byte 8.3 slot. `name11` is the 11 stored name bytes.
inline std::array<std::uint8_t, 32> short_slot(std::string_view name11, std::uint8_t attributes,
                                               std::uint32_t first_cluster, std::uint32_t size) {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < 11; ++i) s[i] = i < name11.size() ? name11[i] : ' ';
  s[11] = attributes;
  // The cluster number is split over two separate words: 70000 is 0x11170, stored as 1 at offset
  // 20 and 0x1170 at offset 26.
  put_le<std::uint16_t>(s, 20, static_cast<std::uint16_t>(first_cluster >> 16));
  put_le<std::uint16_t>(s, 26, static_cast<std::uint16_t>(first_cluster));
  put_le<std::uint32_t>(s, 28, size);
  // 2023-06-15 12:30:10, created with 150 centiseconds more.
  const std::uint16_t date = static_cast<std::uint16_t>(((2023 - 1980) << 9) | (6 << 5) | 15);
  // Seconds are counted in steps of two, so the 5 means 10 seconds. The hundredths at offset 13
  // belong to the creation time alone.
  const std::uint16_t time = static_cast<std::uint16_t>((12 << 11) | (30 << 5) | 5);
  s[13] = 150;
  put_le<std::uint16_t>(s, 14, time);
  put_le<std::uint16_t>(s, 16, date);
  put_le<std::uint16_t>(s, 18, date);
  put_le<std::uint16_t>(s, 22, time);
  put_le<std::uint16_t>(s, 24, date);
  return s;
}

// One long-name slot holding up to 13 UTF-16 units (ASCII here), padded
// with 0x0000 then 0xFFFF as drivers do.
inline std::array<std::uint8_t, 32> lfn_slot(std::uint8_t sequence, std::u16string_view piece,
                                             std::uint8_t checksum) {
  std::array<std::uint8_t, 32> s{};
  s[0] = sequence;
  s[11] = 0x0F;
  s[13] = checksum;
  // The units sit in runs of 5, 6 and 2, stepping around the attribute, type and checksum bytes at
  // 11 to 13 and the cluster word at 26.
  static constexpr std::size_t POS[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (std::size_t i = 0; i < 13; ++i) {
    // A 5-unit piece gives 5 characters, one 0x0000 and seven 0xFFFF. A full piece of 13 has
    // neither terminator nor padding.
    const std::uint16_t u = i < piece.size() ? piece[i] : (i == piece.size() ? 0x0000 : 0xFFFF);
    put_le<std::uint16_t>(s, POS[i], u);
  }
  return s;
}

// The slots of a file with a long name (split in 13-unit pieces, last piece
// first on disk) followed by its 8.3 slot.
inline std::vector<std::array<std::uint8_t, 32>> named_slots(std::u16string_view long_name,
                                                             std::string_view name11,
                                                             std::uint8_t attributes,
                                                             std::uint32_t first_cluster,
                                                             std::uint32_t size) {
  auto sfn = short_slot(name11, attributes, first_cluster, size);
  // Taken over the name bytes of the finished 8.3 slot, padding included, because this sum is what
  // ties the long-name slots to their short entry.
  const std::uint8_t sum = lfn_checksum(std::span<const std::uint8_t, 11>(sfn.data(), 11));
  // Rounds up, so 20 units need 2 pieces. An empty long name gives 0 pieces and leaves the 8.3
  // slot alone.
  const std::size_t pieces = (long_name.size() + 12) / 13;
  std::vector<std::array<std::uint8_t, 32>> out;
  for (std::size_t k = pieces; k-- > 0;) {
    // Sequence numbers count from 1, and 0x40 marks the piece holding the end of the name. For 20
    // units the slots come out as 0x42 with units 13 to 19, then 0x01 with units 0 to 12.
    const std::uint8_t seq = static_cast<std::uint8_t>((k + 1) | (k + 1 == pieces ? 0x40 : 0));
    out.push_back(lfn_slot(seq, long_name.substr(k * 13, 13), sum));
  }
  out.push_back(sfn);
  return out;
}

// Marks slots deleted as drivers do (first byte E5).
inline void mark_deleted(std::vector<std::array<std::uint8_t, 32>>& slots) {
  // In an 8.3 slot this destroys the first character of the name, in a long-name slot the sequence
  // number. The other 31 bytes stay as they were.
  for (auto& s : slots) s[0] = 0xE5;
}

// A volume laid out by a BootLayout on a sparse source.
class TestVolume {
 public:
  // Computes the offsets and the entry width before the first set_fat(), which reads fat_offset_,
  // fat_size_ and bits_ to find and encode an entry.
  explicit TestVolume(BootLayout layout) : layout_(layout) {
    const std::uint64_t bps = layout.bytes_per_sector;
    source_ = std::make_shared<SparseSource>(std::uint64_t{layout.total_sectors} * bps);
    source_->write(0, boot_sector(layout));
    fat_offset_ = std::uint64_t{layout.reserved_sectors} * bps;
    fat_size_ = std::uint64_t{layout.sectors_per_fat} * bps;
    root_offset_ = fat_offset_ + layout.fat_count * fat_size_;
    data_offset_ = layout.first_data_sector() * bps;
    cluster_size_ = std::uint64_t{layout.sectors_per_cluster} * bps;
    const std::uint64_t clusters =
        (layout.total_sectors - layout.first_data_sector()) / layout.sectors_per_cluster;
    // A FAT32 layout keeps 32-bit entries however few clusters it has; otherwise the count
    // decides.
    bits_ = layout.fat32_layout ? 32 : (clusters < 4085 ? 12 : 16);
    // Entry 0 holds the media byte under set bits. set_fat() cuts the value to the entry width, so
    // media 0xF8 becomes 0xFFF8 on FAT16 and 0xFF8 on FAT12.
    set_fat(0, 0x0FFFFF00u | layout.media);
    set_fat(1, 0x0FFFFFFF);
    // Makes the root a chain of one cluster; with its entry left at 0 it would count as free.
    if (layout.fat32_layout) set_fat(layout.root_cluster, 0x0FFFFFFF);
  }

  const BootLayout& layout() const { return layout_; }
  std::shared_ptr<SparseSource> source() const { return source_; }
  std::uint64_t data_offset() const { return data_offset_; }
  std::uint64_t root_offset() const { return root_offset_; }
  std::uint64_t cluster_size() const { return cluster_size_; }
  std::uint64_t fat_offset() const { return fat_offset_; }
  std::uint64_t fat_size() const { return fat_size_; }
  std::uint64_t cluster_offset(std::uint32_t c) const {
    // Data clusters are numbered from 2, so c must be at least 2 or the unsigned subtraction
    // wraps.
    return data_offset_ + (c - 2) * cluster_size_;
  }

  // Writes the entry in every FAT copy (or only `copy`).
  void set_fat(std::uint32_t c, std::uint32_t value, std::optional<unsigned> copy = std::nullopt) {
    // Naming one copy changes that FAT alone, which is how a test makes the mirrors differ.
    for (unsigned k = 0; k < layout_.fat_count; ++k) {
      if (copy && *copy != k) continue;
      const std::uint64_t base = fat_offset_ + k * fat_size_;
      if (bits_ == 32) {
        std::array<std::uint8_t, 4> v{};
        put_le<std::uint32_t>(v, 0, value);
        source_->write(base + 4ull * c, v);
      } else if (bits_ == 16) {
        std::array<std::uint8_t, 2> v{};
        put_le<std::uint16_t>(v, 0, static_cast<std::uint16_t>(value));
        source_->write(base + 2ull * c, v);
      } else {
        // A 12-bit entry takes a byte and a half: entry 4 starts at byte 6 and uses the low 12
        // bits of the word there, entry 5 starts at byte 7 and uses the high 12.
        const std::uint64_t at = base + c + c / 2;
        std::uint16_t old =
            static_cast<std::uint16_t>(source_->byte(at) | (source_->byte(at + 1) << 8));
        // The word shares 4 bits with a neighbouring entry, so these are kept from the old value.
        // Writing entry 3 keeps the low nibble of byte 4, which belongs to entry 2.
        const std::uint16_t v = static_cast<std::uint16_t>(
            (c & 1) ? (old & 0x000F) | ((value & 0xFFF) << 4) : (old & 0xF000) | (value & 0xFFF));
        std::array<std::uint8_t, 2> b{static_cast<std::uint8_t>(v),
                                      static_cast<std::uint8_t>(v >> 8)};
        source_->write(at, b);
      }
    }
  }
  std::uint32_t end_of_chain() const {
    return bits_ == 32 ? 0x0FFFFFFF : (bits_ == 16 ? 0xFFFF : 0xFFF);
  }
  // A chain through the clusters in order, ended by an end-of-chain mark.
  void chain(std::initializer_list<std::uint32_t> clusters) {
    // chain({2, 5, 3}) writes 2 -> 5, 5 -> 3 and 3 -> end mark. The clusters may be in any order,
    // and an empty list writes nothing.
    std::vector<std::uint32_t> v(clusters);
    for (std::size_t i = 0; i < v.size(); ++i)
      set_fat(v[i], i + 1 < v.size() ? v[i + 1] : end_of_chain());
  }
  void write_cluster(std::uint32_t c, std::span<const std::uint8_t> data, std::uint64_t at = 0) {
    source_->write(cluster_offset(c) + at, data);
  }
  // Slots written one after another from `offset`.
  std::uint64_t write_slots(std::uint64_t offset,
                            const std::vector<std::array<std::uint8_t, 32>>& slots) {
    // The result is the offset just past the last slot, from which add_root() and add_dir() work
    // out how much is used.
    for (const auto& s : slots) {
      source_->write(offset, s);
      offset += 32;
    }
    return offset;
  }
  // Appends slots to the FAT12/16 root region; returns the first slot's offset.
  std::uint64_t add_root(const std::vector<std::array<std::uint8_t, 32>>& slots) {
    const std::uint64_t first = root_offset_ + root_used_;
    root_used_ = write_slots(first, slots) - root_offset_;
    // This is the offset of the last slot, which in a named_slots() group is the 8.3 entry. The
    // list must hold at least one slot.
    return first + (slots.size() - 1) * 32;
  }
  // Appends slots to a directory cluster; returns the last slot's offset.
  std::uint64_t add_dir(std::uint32_t c, const std::vector<std::array<std::uint8_t, 32>>& slots) {
    // A cluster seen for the first time starts at 0 bytes used. The count is per cluster, so a
    // directory that spans several clusters is filled by one call for each of them.
    std::uint64_t& used = dir_used_[c];
    const std::uint64_t first = cluster_offset(c) + used;
    used = write_slots(first, slots) - cluster_offset(c);
    return first + (slots.size() - 1) * 32;
  }
  // "." and ".." slots of a directory.
  std::vector<std::array<std::uint8_t, 32>> dots(std::uint32_t self, std::uint32_t parent) const {
    // For a directory directly under the root, pass 0 as parent; the owner scan expects that value
    // on FAT32 too.
    return {short_slot(".", 0x10, self, 0), short_slot("..", 0x10, parent, 0)};
  }

  FatResult<SharedFatVolume> open() const { return open_fat_volume(source_); }
  // Dereferences the result unchecked, so it is for volumes that must open; open() hands back the
  // error instead.
  SharedFatVolume volume() const { return *open_fat_volume(source_); }

 private:
  BootLayout layout_;
  std::shared_ptr<SparseSource> source_;
  std::uint64_t fat_offset_ = 0, fat_size_ = 0, root_offset_ = 0, data_offset_ = 0,
                cluster_size_ = 0;
  unsigned bits_ = 16;
  std::uint64_t root_used_ = 0;
  std::map<std::uint32_t, std::uint64_t> dir_used_;
};

// A FAT16 volume of `clusters` clusters of `spc` 512-byte sectors.
inline TestVolume fat16_volume(std::uint32_t clusters = 5000, std::uint8_t spc = 8) {
  // The default of 5000 clusters lies above the FAT12 limit. A count below 4085 gives a FAT12
  // volume here.
  return TestVolume(layout_with_clusters(clusters, false, spc));
}
inline TestVolume fat32_volume(std::uint32_t clusters, std::uint8_t spc = 1) {
  return TestVolume(layout_with_clusters(clusters, true, spc));
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace zephrin::fat::testing
