// Test builders: OLE compound files in a fixed, fully reachable layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zephrin/health/validate/builders_test_support.h"

namespace zephrin::health::testing {

// Position i in the vector passed to cfb_file becomes directory entry i + 1, because entry 0 is
// the root. A stream inside the storage at position 0 therefore has parent 1.
struct CfbStream {
  std::string name;
  Bytes data;
  int parent = 0;        // directory index of the parent storage (0 = root)
  bool storage = false;  // a storage entry (data must be empty)
};

struct CfbFile {
  Bytes bytes;
  std::uint64_t sector_size = 512;
  std::uint32_t first_dir = 0;
  std::uint32_t fat_sector0 = 0;
  // File offset of directory entry i.
  std::uint64_t dir_entry_offset(std::uint32_t i) const {
    // Sector n starts at (n + 1) * sector_size, as the header takes up one sector. With first_dir
    // 1 and 512-byte sectors, entry 2 lies at 2 * 512 + 256 = 1280. This holds past the first
    // directory sector only because the chain is contiguous.
    return (first_dir + 1) * sector_size + i * 128ull;
  }
  std::uint64_t fat_entry_offset(std::uint32_t sector) const {
    // FAT sectors are consecutive, so entries run on across them: with fat_sector0 0 and 512-byte
    // sectors, sector 130 has its entry at 512 + 520 = 1032.
    return (fat_sector0 + 1) * sector_size + sector * 4ull;
  }
};

// A compound file in the layout [DIFAT][FAT][directory][mini FAT][mini
// stream][big streams][free]: every chain contiguous, every sibling list a
// right-leaning chain.
inline CfbFile cfb_file(const std::vector<CfbStream>& streams, int major = 3,
                        std::uint32_t trailing_free = 0) {
  const std::uint64_t s = major == 4 ? 4096 : 512;
  const std::uint64_t e = s / 4;
  auto sectors = [&](std::uint64_t n, std::uint64_t unit) { return (n + unit - 1) / unit; };
  // Mini stream: small streams in 64-byte mini sectors.
  std::vector<std::uint32_t> mini_start(streams.size(), 0xFFFFFFFE);
  Bytes mini;
  std::vector<std::uint32_t> mini_fat;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const auto& st = streams[i];
    // A stream of exactly 4096 bytes already counts as big. The later size tests and the cutoff
    // stored at header offset 56 must agree with this bound.
    if (st.storage || st.data.empty() || st.data.size() >= 4096) continue;
    // The division is exact, since the padding below keeps the mini stream a multiple of 64 bytes.
    // A 100-byte stream takes 2 mini sectors, the first linked to the second and the second ending
    // the chain, with 28 zeros of padding.
    const std::uint32_t first = static_cast<std::uint32_t>(mini.size() / 64);
    const std::uint64_t n = sectors(st.data.size(), 64);
    mini_start[i] = first;
    for (std::uint64_t k = 0; k < n; ++k)
      mini_fat.push_back(k + 1 == n ? 0xFFFFFFFE : first + static_cast<std::uint32_t>(k) + 1);
    append(mini, st.data);
    mini.resize(mini.size() + (n * 64 - st.data.size()), 0);
  }
  const std::uint64_t dir_entries = streams.size() + 1;
  const std::uint64_t D = sectors(dir_entries * 128, s);
  const std::uint64_t M = sectors(mini_fat.size() * 4, s);
  const std::uint64_t R = sectors(mini.size(), s);
  std::uint64_t B = 0;
  for (const auto& st : streams)
    if (!st.storage && st.data.size() >= 4096) B += sectors(st.data.size(), s);
  std::uint64_t F = 1, X = 0;
  // The FAT also describes its own sectors and the DIFAT sectors, so both counts depend on
  // themselves and are recomputed until they settle. With 512-byte sectors and 128 other sectors,
  // F = 1 gives a total of 129 and f = 2; then 130 still gives 2 and the loop ends.
  for (;;) {
    const std::uint64_t total = X + F + D + M + R + B + trailing_free;
    const std::uint64_t f = sectors(total, e);
    // The header lists 109 FAT sectors. A DIFAT sector lists e - 1 more, as its last slot links to
    // the next DIFAT sector.
    const std::uint64_t x = f > 109 ? sectors(f - 109, e - 1) : 0;
    if (f == F && x == X) break;
    F = f;
    X = x;
  }
  const std::uint64_t total = X + F + D + M + R + B + trailing_free;
  // Starting with every entry free covers the trailing_free sectors and the unused tail of the
  // last FAT sector.
  std::vector<std::uint32_t> fat(F * e, 0xFFFFFFFF);
  std::uint32_t next = 0;
  // Takes the next n sectors in file order, so the order of the calls fixes the layout. For n = 0
  // it takes none and returns the end-of-chain mark, which then serves as the start of an absent
  // chain.
  auto chain = [&](std::uint64_t n) {
    const std::uint32_t first = next;
    for (std::uint64_t k = 0; k < n; ++k) {
      fat[next] = k + 1 == n ? 0xFFFFFFFE : next + 1;
      ++next;
    }
    return n ? first : 0xFFFFFFFEu;
  };
  std::vector<std::uint32_t> difat_sectors, fat_sectors;
  for (std::uint64_t k = 0; k < X; ++k) {
    difat_sectors.push_back(next);
    fat[next++] = 0xFFFFFFFC;
  }
  for (std::uint64_t k = 0; k < F; ++k) {
    fat_sectors.push_back(next);
    fat[next++] = 0xFFFFFFFD;
  }
  const std::uint32_t dir_first = chain(D);
  const std::uint32_t mini_fat_first = chain(M);
  const std::uint32_t root_first = chain(R);
  std::vector<std::uint32_t> big_start(streams.size(), 0xFFFFFFFE);
  for (std::size_t i = 0; i < streams.size(); ++i)
    if (!streams[i].storage && streams[i].data.size() >= 4096)
      big_start[i] = chain(sectors(streams[i].data.size(), s));
  (void)total;

  Bytes out((1 + X + F + D + M + R + B + trailing_free) * s, 0);
  auto sector_at = [&](std::uint32_t n) { return (n + 1) * s; };
  // Header.
  const std::uint8_t sig[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::copy(std::begin(sig), std::end(sig), out.begin());
  put_le16(out, 24, 0x003E);
  put_le16(out, 26, static_cast<std::uint16_t>(major));
  put_le16(out, 28, 0xFFFE);
  put_le16(out, 30, major == 4 ? 12 : 9);
  put_le16(out, 32, 6);
  put_le32(out, 40, major == 4 ? static_cast<std::uint32_t>(D) : 0);
  put_le32(out, 44, static_cast<std::uint32_t>(F));
  put_le32(out, 48, dir_first);
  put_le32(out, 56, 4096);
  put_le32(out, 60, mini_fat_first);
  put_le32(out, 64, static_cast<std::uint32_t>(M));
  put_le32(out, 68, X ? difat_sectors[0] : 0xFFFFFFFE);
  put_le32(out, 72, static_cast<std::uint32_t>(X));
  for (std::size_t i = 0; i < 109; ++i)
    put_le32(out, 76 + 4 * i, i < fat_sectors.size() ? fat_sectors[i] : 0xFFFFFFFF);
  // DIFAT sectors.
  std::size_t listed = std::min<std::size_t>(109, fat_sectors.size());
  // listed carries on where the header slots stopped. With 120 FAT sectors of 512 bytes, the first
  // DIFAT sector takes the last 11 and marks its other 116 slots free.
  for (std::uint64_t k = 0; k < X; ++k) {
    const std::uint64_t base = sector_at(difat_sectors[k]);
    for (std::uint64_t i = 0; i + 1 < e; ++i)
      put_le32(out, base + 4 * i, listed < fat_sectors.size() ? fat_sectors[listed++] : 0xFFFFFFFF);
    put_le32(out, base + 4 * (e - 1), k + 1 < X ? difat_sectors[k + 1] : 0xFFFFFFFE);
  }
  // FAT.
  for (std::uint64_t k = 0; k < F; ++k)
    for (std::uint64_t i = 0; i < e; ++i)
      put_le32(out, sector_at(fat_sectors[k]) + 4 * i, fat[k * e + i]);
  // Directory: root, then the streams in order; children of one parent are
  // chained through their right siblings.
  auto write_entry = [&](std::uint64_t index, std::string_view name, std::uint8_t type,
                         std::uint32_t child, std::uint32_t right, std::uint32_t start,
                         std::uint64_t size) {
    const std::uint64_t base = sector_at(dir_first) + index * 128;
    for (std::size_t i = 0; i < name.size(); ++i)
      put_le16(out, base + 2 * i, static_cast<std::uint8_t>(name[i]));
    // The length is in UTF-16 bytes and includes the terminator, so "Root Entry" gives 22. Names
    // must stay within 31 characters, as the name field ends at offset 64.
    put_le16(out, base + 64, static_cast<std::uint16_t>(2 * name.size() + 2));
    out[base + 66] = type;
    out[base + 67] = 1;
    put_le32(out, base + 68, 0xFFFFFFFF);
    put_le32(out, base + 72, right);
    put_le32(out, base + 76, child);
    put_le32(out, base + 116, start);
    put_le32(out, base + 120, static_cast<std::uint32_t>(size));
    if (major == 4) put_le32(out, base + 124, static_cast<std::uint32_t>(size >> 32));
  };
  // Siblings keep the order of the vector; names are not compared. With a storage first and
  // parents 0, 1, 0, the root's child is entry 1, whose child is entry 2 and whose right sibling
  // is entry 3.
  auto first_child = [&](int parent) -> std::uint32_t {
    for (std::size_t i = 0; i < streams.size(); ++i)
      if (streams[i].parent == parent) return static_cast<std::uint32_t>(i + 1);
    return 0xFFFFFFFF;
  };
  auto next_sibling = [&](std::size_t i) -> std::uint32_t {
    for (std::size_t j = i + 1; j < streams.size(); ++j)
      if (streams[j].parent == streams[i].parent) return static_cast<std::uint32_t>(j + 1);
    return 0xFFFFFFFF;
  };
  // For the root, start and size describe the mini stream, and the size includes the padding after
  // each small stream.
  write_entry(0, "Root Entry", 5, first_child(0), 0xFFFFFFFF, root_first, mini.size());
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const auto& st = streams[i];
    const std::uint32_t start = st.storage               ? 0
                                : st.data.size() >= 4096 ? big_start[i]
                                : st.data.empty()        ? 0xFFFFFFFE
                                                         : mini_start[i];
    write_entry(i + 1, st.name, st.storage ? 1 : 2,
                st.storage ? first_child(static_cast<int>(i + 1)) : 0xFFFFFFFF, next_sibling(i),
                start, st.storage ? 0 : st.data.size());
  }
  // Mini FAT, mini stream, big streams.
  for (std::size_t i = 0; i < mini_fat.size(); ++i)
    put_le32(out, sector_at(mini_fat_first) + 4 * i, mini_fat[i]);
  // Slots past the used ones must be marked free; left at zero they would name mini sector 0 as
  // the next in a chain.
  for (std::uint64_t k = 0; k < M * e; ++k)
    if (k >= mini_fat.size()) put_le32(out, sector_at(mini_fat_first) + 4 * k, 0xFFFFFFFF);
  std::copy(mini.begin(), mini.end(),
            out.begin() + static_cast<std::ptrdiff_t>(sector_at(root_first)));
  for (std::size_t i = 0; i < streams.size(); ++i)
    if (!streams[i].storage && streams[i].data.size() >= 4096)
      std::copy(streams[i].data.begin(), streams[i].data.end(),
                out.begin() + static_cast<std::ptrdiff_t>(sector_at(big_start[i])));
  CfbFile f;
  f.bytes = std::move(out);
  f.sector_size = s;
  f.first_dir = dir_first;
  f.fat_sector0 = fat_sectors[0];
  return f;
}

}  // namespace zephrin::health::testing
