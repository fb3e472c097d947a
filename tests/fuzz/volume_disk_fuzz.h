// Shared pieces of the partition-table fuzz targets: a small disk with a
// protective MBR and both GPT copies, the input laid over its table sectors,
// and the CRCs sealed again from the mutated headers' own fields, so that
// the checks behind the CRCs are reached too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/crc.h"
#include "zephrin/volume/volume_test_support.h"

namespace volume_fuzz {

using zephrin::volume::testing::Disk;
using zephrin::volume::testing::SS;

inline constexpr std::uint64_t DISK_SECTORS = 128;

// The primary header at LBA 1 with its four-entry array at LBA 2; the
// backup header at the last LBA with its array just before it.
inline Disk gpt_disk() {
  Disk d(DISK_SECTORS);
  const std::vector<Disk::Part> parts = {{34, 40, 0, u"one"}, {41, 90, 5, u"two"}};
  d.protective_mbr();
  d.gpt(1, DISK_SECTORS - 1, 2, parts, 4);
  d.gpt(DISK_SECTORS - 1, 1, DISK_SECTORS - 2, parts, 4);
  return d;
}

// The input over LBA 0-2 (MBR, primary header and array), then over the
// last two LBAs (backup array and header).
inline void overlay(Disk& d, std::span<const std::uint8_t> in) {
  const std::size_t head = 3 * SS;
  const std::size_t tail_at = (DISK_SECTORS - 2) * SS;
  for (std::size_t i = 0; i < in.size() && i < head + 2 * SS; ++i)
    d.b[i < head ? i : tail_at + (i - head)] = in[i];
}

// Each header's array CRC over the array its fields name (where that lies on
// the disk), then its header CRC.
inline void reseal(Disk& d) {
  for (const std::uint64_t lba : {std::uint64_t{1}, DISK_SECTORS - 1}) {
    auto h = d.sector(lba);
    kld::base::ByteReader r(h);
    const std::uint64_t array_lba = r.le64(72);
    const std::uint64_t bytes = std::uint64_t{r.le32(80)} * r.le32(84);
    if (r.ok() && array_lba < d.sectors() && bytes <= (d.sectors() - array_lba) * SS) {
      const auto array = std::span<const std::uint8_t>(d.b).subspan(array_lba * SS, bytes);
      kld::base::put_le<std::uint32_t>(h, 88, kld::base::crc32(array));
    }
    d.reseal(lba);
  }
}

}  // namespace volume_fuzz
