// Test builders: MPEG transport packets, PSI sections and PES starts.
#pragma once

#include <optional>
#include <utility>

#include "zephrin/health/validate/builders_test_support.h"
#include "zephrin/health/validate/mpeg_ts.h"

namespace zephrin::health::testing {

// A payload of exactly 184 bytes goes out without an adaptation field; a shorter one gets a field
// that fills the gap. For 109 bytes the field is 74 long: 4 + 1 + 74 + 109 = 188. The payload may
// have at most 184 bytes, or 183 when an adaptation is passed.
inline Bytes ts_packet(std::uint16_t pid, bool start, std::uint8_t cc, const Bytes& payload,
                       std::optional<Bytes> adaptation = std::nullopt) {
  Bytes p{0x47, static_cast<std::uint8_t>((start ? 0x40 : 0) | (pid >> 8)),
          static_cast<std::uint8_t>(pid & 0xFF), 0};
  std::uint8_t control = 1;
  Bytes af;
  if (adaptation || payload.size() < 184) {
    af = adaptation.value_or(Bytes{});
    const std::size_t room = 183 - (payload.empty() ? 0 : payload.size());
    // The first byte of a non-empty field is its flags, so it must be 0x00 before the 0xFF
    // stuffing. With a 183-byte payload there is no room, and the field is just a length byte of
    // 0.
    if (af.empty() && room > 0) af.push_back(0x00);  // flags
    af.resize(room, 0xFF);
    control = payload.empty() ? 2 : 3;
  }
  // Control is 1 for payload only, 2 for adaptation only and 3 for both. The mask lets callers
  // count past 15.
  p[3] = static_cast<std::uint8_t>((control << 4) | (cc & 0x0F));
  if (control != 1) {
    p.push_back(static_cast<std::uint8_t>(af.size()));
    append(p, af);
  }
  append(p, payload);
  p.resize(188, 0xFF);
  return p;
}

// Pointer field, section and stuffing for one PSI packet.
inline Bytes psi_payload(const Bytes& section_without_crc) {
  // Pointer 0 puts the section right behind this byte. Padding to 184 keeps ts_packet from adding
  // an adaptation field.
  Bytes out{0};
  append(out, section_without_crc);
  be(out, crc32_mpeg2(section_without_crc), 4);
  out.resize(184, 0xFF);
  return out;
}
inline Bytes psi_section(std::uint8_t table_id, std::uint16_t ext, const Bytes& body,
                         std::uint8_t version = 0) {
  // The length counts what follows the length field: five header bytes, the body and the four CRC
  // bytes that psi_payload appends later. A PAT with one program gives 5 + 4 + 4 = 13.
  const std::size_t length = 5 + body.size() + 4;
  Bytes s{table_id, static_cast<std::uint8_t>(0xB0 | (length >> 8)),
          static_cast<std::uint8_t>(length & 0xFF)};
  be(s, ext, 2);
  // 0xC1 sets the reserved bits and marks the section as current; version 1 gives 0xC3.
  s.push_back(static_cast<std::uint8_t>(0xC1 | (version << 1)));
  s.push_back(0);
  s.push_back(0);
  append(s, body);
  return s;
}
inline Bytes pat_section(std::uint16_t program = 1, std::uint16_t pmt_pid = 0x1000,
                         std::uint8_t version = 0) {
  Bytes body;
  be(body, program, 2);
  be(body, 0xE000 | pmt_pid, 2);
  return psi_section(0x00, 1, body, version);
}
inline Bytes pmt_section(std::uint16_t program, std::uint16_t pcr_pid,
                         std::initializer_list<std::pair<std::uint16_t, std::uint8_t>> streams) {
  Bytes body;
  be(body, 0xE000 | pcr_pid, 2);
  // Reserved bits over a 12-bit length of 0, meaning no descriptors.
  be(body, 0xF000, 2);
  for (const auto& [pid, type] : streams) {
    body.push_back(type);
    be(body, 0xE000 | pid, 2);
    be(body, 0xF000, 2);
  }
  return psi_section(0x02, program, body);
}
// A PES start carrying `data`; length 0 makes it unbounded.
inline Bytes pes_start(std::uint8_t stream_id, const Bytes& data, bool bounded = true,
                       std::size_t extra_len = 0) {
  Bytes p{0, 0, 1, stream_id};
  // Counts the three bytes after the length field and the data. extra_len promises bytes that the
  // caller has to deliver in later packets.
  const std::size_t len = bounded ? 3 + data.size() + extra_len : 0;
  be(p, len, 2);
  p.push_back(0x80);
  p.push_back(0x00);
  p.push_back(0x00);
  append(p, data);
  return p;
}

// PAT, PMT (audio PID 0x100, stream type 0x03) and `audio` one-packet
// audio PES packets.
inline Bytes ts_stream(std::size_t audio = 14) {
  Bytes out = ts_packet(0, true, 0, psi_payload(pat_section()));
  append(out, ts_packet(0x1000, true, 0, psi_payload(pmt_section(1, 0x100, {{0x100, 0x03}}))));
  // The audio counter starts at 0, so the default 14 packets end at 13 and the run has 16 in all.
  for (std::size_t i = 0; i < audio; ++i)
    append(out,
           ts_packet(0x100, true, static_cast<std::uint8_t>(i), pes_start(0xC0, Bytes(100, 0x33))));
  return out;
}

}  // namespace zephrin::health::testing
