// Test builders: Layer III frames, Xing/Info frames and ID3v2 tags.
#pragma once

#include <initializer_list>
#include <optional>

#include "zephrin/health/validate/builders_test_support.h"

namespace zephrin::health::testing {

// MPEG-1 Layer III, 128 kbit/s, 44,100 Hz, joint stereo, no CRC: 417 bytes.
inline constexpr std::uint8_t MP3_B1 = 0xFB, MP3_B2 = 0x90, MP3_B3 = 0x44;

// Builds a frame from its last three header bytes. The length is not derived from them, so a
// caller that changes bitrate, rate or padding has to pass the matching length, such as 418 for
// 0x92.
inline Bytes mp3_frame(std::uint8_t b1 = MP3_B1, std::uint8_t b2 = MP3_B2, std::uint8_t b3 = MP3_B3,
                       std::size_t length = 417, std::uint8_t fill = 0x5A) {
  Bytes f(length, fill);
  f[0] = 0xFF;
  f[1] = b1;
  f[2] = b2;
  f[3] = b3;
  const std::size_t side =
      (b1 & 0x18) == 0x18 ? ((b3 >> 6) == 3 ? 17 : 32) : ((b3 >> 6) == 3 ? 9 : 17);
  // Zeroed side information asks for no main data and no reservoir, so the frame passes unless a
  // test changes it. The fill value would be read as real fields there.
  std::fill(f.begin() + 4, f.begin() + 4 + static_cast<std::ptrdiff_t>(side), 0);
  return f;
}

// The Xing/Info frame: frames and bytes declared, optional TOC.
inline Bytes xing_frame(std::uint32_t frames, std::uint32_t bytes, bool toc = true,
                        std::string_view tag = "Info") {
  // The zero fill keeps everything not written below at zero, including the side information and
  // an omitted TOC.
  Bytes f = mp3_frame(MP3_B1, MP3_B2, MP3_B3, 417, 0);
  const std::size_t at = 4 + 32;
  std::copy(tag.begin(), tag.end(), f.begin() + static_cast<std::ptrdiff_t>(at));
  // 0x0F announces frames, bytes, TOC and quality, and 0x03 only the first two.
  put_be32(f, at + 4, toc ? 0x0F : 0x03);
  put_be32(f, at + 8, frames);
  put_be32(f, at + 12, bytes);
  if (toc)
    for (int i = 0; i < 100; ++i) f[at + 16 + i] = static_cast<std::uint8_t>(i * 2);
  return f;
}

// Xing frame plus `audio` frames; the declaration counts `declared` frames.
inline Bytes mp3_stream(std::size_t audio, std::optional<std::uint32_t> declared = std::nullopt) {
  Bytes out;
  const std::uint32_t bytes = static_cast<std::uint32_t>(417 * (audio + 1));
  out = xing_frame(declared.value_or(static_cast<std::uint32_t>(audio + 1)), bytes);
  for (std::size_t i = 0; i < audio; ++i) append(out, mp3_frame());
  return out;
}

// Works for both versions, because the tag size has the same form in each. It covers frames and
// padding but not the 10-byte header.
inline Bytes id3v2(std::uint8_t version, std::initializer_list<Bytes> frames, std::size_t padding) {
  Bytes body;
  for (const auto& f : frames) append(body, f);
  body.insert(body.end(), padding, 0);
  Bytes out = text("ID3");
  out.push_back(version);
  out.push_back(0);
  out.push_back(0);
  const std::uint64_t n = body.size();
  // Seven bits go into each byte, highest first: a body of 138 bytes is written as 00 00 01 0A.
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>((n >> (7 * i)) & 0x7F));
  append(out, body);
  return out;
}
inline Bytes id3_frame(std::string_view id, const Bytes& data, std::uint8_t version = 3) {
  Bytes out = text(id);
  const std::uint64_t n = data.size();
  // Version 4 stores the frame size in seven-bit bytes and version 3 as a plain 32-bit number, so
  // the two differ from 128 bytes upwards. The version must match the enclosing tag.
  if (version == 4) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>((n >> (7 * i)) & 0x7F));
  } else {
    be(out, n, 4);
  }
  out.push_back(0);
  out.push_back(0);
  append(out, data);
  return out;
}

}  // namespace zephrin::health::testing
