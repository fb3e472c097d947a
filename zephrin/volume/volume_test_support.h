// Hand-made partitioned disks in memory for the unit tests and the fuzz
// targets: MBR slots, boot signatures and GPT copies with their CRCs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/crc.h"
#include "zephrin/block/memory.h"

namespace zephrin::volume::testing {

using kld::base::put_le;

constexpr std::uint32_t SS = 512;

// A disk image in memory with helpers to write MBR slots, EBRs and GPTs.
struct Disk {
  std::vector<std::uint8_t> b;
  explicit Disk(std::uint64_t sectors) : b(sectors * SS, 0) {}
  std::uint64_t sectors() const { return b.size() / SS; }
  std::span<std::uint8_t> sector(std::uint64_t lba) { return std::span(b).subspan(lba * SS, SS); }
  void signature(std::uint64_t lba) {
    b[lba * SS + 510] = 0x55;
    b[lba * SS + 511] = 0xAA;
  }
  void slot(std::uint64_t lba, int k, std::uint8_t status, std::uint8_t type, std::uint32_t start,
            std::uint32_t count) {
    auto s = sector(lba).subspan(446 + 16 * k, 16);
    s[0] = status;
    s[4] = type;
    put_le<std::uint32_t>(s, 8, start);
    put_le<std::uint32_t>(s, 12, count);
  }
  // A GPT header copy at `lba` with its array at `array_lba`; CRCs recomputed.
  struct Part {
    Part(std::uint64_t f, std::uint64_t l, std::uint64_t a = 0, std::u16string n = {},
         std::uint8_t t = 0x11)
        : first(f), last(l), attrs(a), name(std::move(n)), type_byte(t) {}
    std::uint64_t first, last;
    std::uint64_t attrs;
    std::u16string name;
    std::uint8_t type_byte;
  };
  void gpt(std::uint64_t lba, std::uint64_t alternate, std::uint64_t array_lba,
           const std::vector<Part>& parts, std::uint32_t count = 128,
           std::uint8_t guid_byte = 0xAB) {
    std::vector<std::uint8_t> array(std::size_t{count} * 128, 0);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      auto e = std::span(array).subspan(i * 128, 128);
      e[0] = parts[i].type_byte;
      e[16] = static_cast<std::uint8_t>(i + 1);
      put_le<std::uint64_t>(e, 32, parts[i].first);
      put_le<std::uint64_t>(e, 40, parts[i].last);
      put_le<std::uint64_t>(e, 48, parts[i].attrs);
      for (std::size_t c = 0; c < parts[i].name.size() && c < 36; ++c) {
        put_le<std::uint16_t>(e, 56 + 2 * c, static_cast<std::uint16_t>(parts[i].name[c]));
      }
    }
    std::copy(array.begin(), array.end(), b.begin() + static_cast<std::ptrdiff_t>(array_lba * SS));
    auto h = sector(lba);
    std::fill(h.begin(), h.end(), 0);
    const char sig[] = "EFI PART";
    std::copy(sig, sig + 8, h.begin());
    put_le<std::uint32_t>(h, 8, 0x00010000);
    put_le<std::uint32_t>(h, 12, 92);
    put_le<std::uint64_t>(h, 24, lba);
    put_le<std::uint64_t>(h, 32, alternate);
    put_le<std::uint64_t>(h, 40, 34);
    put_le<std::uint64_t>(h, 48, sectors() - 34);
    for (int i = 0; i < 16; ++i) h[56 + i] = static_cast<std::uint8_t>(guid_byte + i);
    put_le<std::uint64_t>(h, 72, array_lba);
    put_le<std::uint32_t>(h, 80, count);
    put_le<std::uint32_t>(h, 84, 128);
    put_le<std::uint32_t>(h, 88, kld::base::crc32(array));
    reseal(lba);
  }
  // The header CRC again, over the size the header states; a size past the
  // sector leaves the CRC zero (such a header is refused by its size).
  void reseal(std::uint64_t lba) {
    auto h = sector(lba);
    kld::base::ByteReader r(h);
    const std::uint32_t size = r.le32(12);
    put_le<std::uint32_t>(h, 16, 0);
    const auto covered = r.bytes(0, size);
    put_le<std::uint32_t>(h, 16, r.ok() ? kld::base::crc32(covered) : 0);
  }
  void protective_mbr() {
    slot(0, 0, 0, 0xEE, 1, static_cast<std::uint32_t>(sectors() - 1));
    signature(0);
  }
  // Both copies of a standard GPT.
  void full_gpt(const std::vector<Part>& parts) {
    protective_mbr();
    gpt(1, sectors() - 1, 2, parts);
    gpt(sectors() - 1, 1, sectors() - 33, parts);
  }
  zephrin::block::MemorySource source() const { return zephrin::block::MemorySource(b); }
};

}  // namespace zephrin::volume::testing
