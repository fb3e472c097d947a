// A ZIP writer for the Office tests: stored entries with their CRC, and the
// knobs that break one thing at a time (sizes, offsets, names, comments).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crc.h"

namespace kld::engine::office_test {

// The overrides change only what the headers say about an entry. The data bytes are written as
// given whatever method says, and the CRC is computed from them, so one field can disagree while
// the rest stays consistent.
struct ZipEntry {
  ZipEntry(std::string n, std::string d) : name(std::move(n)), data(std::move(d)) {}
  std::string name;
  std::string data;
  // Overrides of what the central entry declares.
  std::optional<std::uint32_t> central_compressed;
  std::optional<std::uint32_t> central_uncompressed;
  std::optional<std::uint32_t> central_local_offset;
  std::optional<std::string> local_name;  // the local header's own name
  std::uint16_t method = 0;               // 0 stored
};

// Built by assignment: ZipLayout l; l.comment = ...
struct ZipLayout {
  std::string comment;
  std::string gap;  // bytes between the central directory and the end record
  // Written to both entry counts of the end record, so the two agree with each other while
  // differing from the number of entries really present.
  std::optional<std::uint16_t> total_entries;
  std::uint16_t disk = 0;
};

// Little-endian, low byte first: 0x1234 is stored as 0x34, 0x12. Bits above the low 16 are
// dropped, so a length must fit in 16 bits to be recorded whole.
inline void put16(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
inline void put_text(std::vector<std::uint8_t>& b, std::string_view s) {
  b.insert(b.end(), s.begin(), s.end());
}

inline std::vector<std::uint8_t> make_zip(const std::vector<ZipEntry>& entries,
                                          const ZipLayout& layout = {}) {
  std::vector<std::uint8_t> b;
  std::vector<std::uint32_t> offsets;
  for (const auto& e : entries) {
    // Taken before the header is written, since the central entry has to point at the first byte
    // of the signature.
    offsets.push_back(static_cast<std::uint32_t>(b.size()));
    const std::string& lname = e.local_name ? *e.local_name : e.name;
    const auto data =
        std::span(reinterpret_cast<const std::uint8_t*>(e.data.data()), e.data.size());
    put32(b, 0x04034b50);
    put16(b, 20);
    put16(b, 0);
    put16(b, e.method);
    put32(b, 0);
    put32(b, kld::base::crc32(data));
    // Both sizes here are the true ones; the size overrides reach only the central entry.
    put32(b, static_cast<std::uint32_t>(e.data.size()));
    put32(b, static_cast<std::uint32_t>(e.data.size()));
    put16(b, static_cast<std::uint32_t>(lname.size()));
    put16(b, 0);
    put_text(b, lname);
    put_text(b, e.data);
  }
  // The fixed local header takes 30 bytes, so a single entry named a.txt with 3 bytes of data puts
  // the directory at 30 + 5 + 3 = 38.
  const auto dir = static_cast<std::uint32_t>(b.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const auto data =
        std::span(reinterpret_cast<const std::uint8_t*>(e.data.data()), e.data.size());
    put32(b, 0x02014b50);
    put16(b, 20);
    put16(b, 20);
    put16(b, 0);
    put16(b, e.method);
    put32(b, 0);
    put32(b, kld::base::crc32(data));
    put32(b, e.central_compressed.value_or(static_cast<std::uint32_t>(e.data.size())));
    put32(b, e.central_uncompressed.value_or(static_cast<std::uint32_t>(e.data.size())));
    put16(b, static_cast<std::uint32_t>(e.name.size()));
    put16(b, 0);
    put16(b, 0);
    put16(b, 0);
    put16(b, 0);
    put32(b, 0);
    put32(b, e.central_local_offset.value_or(offsets[i]));
    put_text(b, e.name);
  }
  // Measured before the gap is added: with a gap, dir + dir_size falls short of the end record by
  // the gap's length.
  const auto dir_size = static_cast<std::uint32_t>(b.size()) - dir;
  put_text(b, layout.gap);
  const std::uint16_t n = layout.total_entries.value_or(static_cast<std::uint16_t>(entries.size()));
  put32(b, 0x06054b50);
  put16(b, layout.disk);
  put16(b, 0);
  put16(b, n);
  put16(b, n);
  put32(b, dir_size);
  put32(b, dir);
  put16(b, static_cast<std::uint32_t>(layout.comment.size()));
  put_text(b, layout.comment);
  return b;
}

// The 22 bytes of an end record with no entries, for planting in comments.
inline std::string empty_end_record(std::uint16_t comment_length) {
  std::vector<std::uint8_t> b;
  put32(b, 0x06054b50);
  // Two disk numbers, two counts, a size and an offset make 2 + 2 + 2 + 2 + 4 + 4 = 16 bytes
  // between the signature and the comment length.
  for (int i = 0; i < 8; ++i) put16(b, 0);
  put16(b, comment_length);
  b.resize(22);
  return std::string(b.begin(), b.end());
}

}  // namespace kld::engine::office_test
