// Test builders: EBML elements and small Matroska and WebM files.
#pragma once

#include <bit>
#include <initializer_list>

#include "zephrin/health/validate/builders_test_support.h"

namespace zephrin::health::testing {

// Width 0 picks the narrowest width whose all-ones value stays free, because EBML reserves that
// pattern for an unknown size: 126 fits one byte as 0xFE, while 127 needs two as 0x407F. An
// explicit width is used as given, so the caller must pick one that holds v.
inline Bytes ebml_size(std::uint64_t v, int width = 0) {
  if (width == 0) {
    width = 1;
    while (width < 8 && v >= (std::uint64_t{1} << (7 * width)) - 1) ++width;
  }
  Bytes out;
  be(out, v | (std::uint64_t{1} << (7 * width)), width);
  return out;
}
inline Bytes ebml_id(std::uint32_t id) {
  Bytes out;
  // An EBML ID already contains its length marker, so it is written as it stands and only its
  // leading zero bytes are dropped: 0xA3 takes one byte, 0x4286 two.
  int n = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
  be(out, id, n);
  return out;
}
inline Bytes ebml_el(std::uint32_t id, const Bytes& data) {
  return cat({ebml_id(id), ebml_size(data.size()), data});
}
inline Bytes ebml_el(std::uint32_t id, std::initializer_list<Bytes> children) {
  return ebml_el(id, cat(children));
}
inline Bytes ebml_uint(std::uint32_t id, std::uint64_t v) {
  Bytes d;
  // Starting at one byte gives zero a one-byte payload instead of an empty one; 320 takes two
  // bytes.
  int n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  be(d, v, n);
  return ebml_el(id, d);
}
inline Bytes ebml_str(std::uint32_t id, std::string_view s) { return ebml_el(id, text(s)); }
inline Bytes ebml_float4(std::uint32_t id, float f) {
  Bytes d;
  // The bit pattern is stored, not the converted number: 48000.0f goes in as 0x473B8000.
  be(d, std::bit_cast<std::uint32_t>(f), 4);
  return ebml_el(id, d);
}
// A master element whose first child is a CRC-32 over the other children.
inline Bytes ebml_with_crc(std::uint32_t id, const Bytes& body) {
  Bytes crc;
  // The checksum covers the body alone, so it must be computed before the CRC element is put in
  // front.
  le(crc, crc32_ieee(body), 4);
  return ebml_el(id, cat({ebml_el(0xBF, crc), body}));
}

inline Bytes ebml_header(std::string_view doc_type = "matroska",
                         std::initializer_list<Bytes> extra = {}) {
  Bytes body =
      cat({ebml_uint(0x4286, 1), ebml_uint(0x42F7, 1), ebml_uint(0x42F2, 4), ebml_uint(0x42F3, 8),
           ebml_str(0x4282, doc_type), ebml_uint(0x4287, 4), ebml_uint(0x4285, 2)});
  // Extra elements join the body before it is wrapped, so the size of the header counts them.
  for (const auto& e : extra) append(body, e);
  return ebml_el(0x1A45DFA3, body);
}
inline Bytes ebml_info() {
  return ebml_el(0x1549A966, {ebml_uint(0x2AD7B1, 1000000), ebml_str(0x4D80, "mux"),
                              ebml_str(0x5741, "writer")});
}
inline Bytes ebml_audio_track(std::uint64_t number = 1, std::string_view codec = "A_OPUS",
                              std::initializer_list<Bytes> extra = {}) {
  // The second element is derived from the track number, which keeps it distinct between tracks:
  // 1001 for track 1, 1002 for track 2.
  Bytes body = cat({ebml_uint(0xD7, number), ebml_uint(0x73C5, 1000 + number), ebml_uint(0x83, 2),
                    ebml_str(0x86, codec),
                    ebml_el(0xE1, {ebml_float4(0xB5, 48000.0f), ebml_uint(0x9F, 2)})});
  for (const auto& e : extra) append(body, e);
  return ebml_el(0xAE, body);
}
inline Bytes ebml_video_track(std::uint64_t number = 2, std::string_view codec = "V_VP9") {
  return ebml_el(
      0xAE, {ebml_uint(0xD7, number), ebml_uint(0x73C5, 1000 + number), ebml_uint(0x83, 1),
             ebml_str(0x86, codec), ebml_el(0xE0, {ebml_uint(0xB0, 320), ebml_uint(0xBA, 240)})});
}
// A SimpleBlock on `track` with flags and payload.
inline Bytes ebml_simple_block(std::uint64_t track, std::uint8_t flags, const Bytes& payload) {
  // The track number uses the same variable-length form as a size, so track 1 becomes 0x81.
  Bytes d = ebml_size(track);
  d.push_back(0);
  d.push_back(0);
  d.push_back(flags);
  append(d, payload);
  return ebml_el(0xA3, d);
}
inline Bytes ebml_cluster(std::initializer_list<Bytes> blocks) {
  // The cluster time is 0 and goes ahead of the blocks, whose own two time bytes are relative to
  // it.
  Bytes body = ebml_uint(0xE7, 0);
  for (const auto& b : blocks) append(body, b);
  return ebml_el(0x1F43B675, body);
}
inline Bytes ebml_file(std::string_view doc_type, std::initializer_list<Bytes> segment_children) {
  return cat({ebml_header(doc_type), ebml_el(0x18538067, cat(segment_children))});
}
inline Bytes mkv_minimal() {
  return ebml_file("matroska", {ebml_info(), ebml_el(0x1654AE6B, {ebml_audio_track()}),
                                ebml_cluster({ebml_simple_block(1, 0x80, Bytes(20, 7))})});
}

}  // namespace zephrin::health::testing
