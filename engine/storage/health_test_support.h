// For tests: health replies laid out by hand as the ATA and NVMe formats
// define them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kld::engine::testing {

using Page = std::vector<std::uint8_t>;

inline void put16(Page& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v);
  p[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(Page& p, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put64(Page& p, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i)
    p[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Byte 511 set so the 512 bytes sum to 0 modulo 256.
inline void seal_checksum(Page& p) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < 511; ++i) sum += p[i];
  p[511] = static_cast<std::uint8_t>((256 - sum % 256) % 256);
}

struct Slot {
  std::uint8_t id;
  std::uint16_t flags;
  std::uint8_t current, worst;
  std::uint64_t raw;  // 48 bits
};

// A SMART data page of the given slots (in slot order), sealed.
inline Page smart_data_page(std::initializer_list<Slot> slots, std::uint16_t revision = 16) {
  Page p(512, 0);
  put16(p, 0, revision);
  std::size_t at = 2;
  for (const auto& s : slots) {
    p[at] = s.id;
    put16(p, at + 1, s.flags);
    p[at + 3] = s.current;
    p[at + 4] = s.worst;
    for (int i = 0; i < 6; ++i)
      p[at + 5 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(s.raw >> (8 * i));
    at += 12;
  }
  seal_checksum(p);
  return p;
}

// A SMART threshold page of (id, threshold) slots, sealed.
inline Page smart_threshold_page(std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> slots,
                                 std::uint16_t revision = 16) {
  Page p(512, 0);
  put16(p, 0, revision);
  std::size_t at = 2;
  for (const auto& [id, value] : slots) {
    p[at] = id;
    p[at + 1] = value;
    at += 12;
  }
  seal_checksum(p);
  return p;
}

// An NVMe health log: temperature 300 K, spare 100/10, counters small and no
// media errors.
inline Page nvme_health_log() {
  Page p(512, 0);
  put16(p, 1, 300);
  p[3] = 100;
  p[4] = 10;
  p[5] = 3;
  for (std::size_t i = 0; i < 10; ++i) put64(p, 32 + 16 * i, i == 8 ? 0 : 1000 + i);
  return p;
}

// An ATA IDENTIFY DEVICE page with a few words set.
inline Page ata_identify(std::initializer_list<std::pair<std::size_t, std::uint16_t>> words,
                         bool integrity = true) {
  Page p(512, 0);
  put16(p, 0, 0x0040);
  for (const auto& [w, v] : words) put16(p, 2 * w, v);
  if (integrity) {
    p[510] = 0xA5;
    seal_checksum(p);
  }
  return p;
}

}  // namespace kld::engine::testing
