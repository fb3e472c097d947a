// Test builders: Ogg pages and the Opus and Vorbis header packets.
#pragma once

#include <initializer_list>

#include "zephrin/health/validate/builders_test_support.h"
#include "zephrin/health/validate/ogg.h"

namespace zephrin::health::testing {

// Builds Ogg streams in memory as byte strings for tests. Packets come from the header builders,
// are measured by ogg_lacing, joined by ogg_page_of and framed by ogg_page, and the stream
// builders chain three such pages. Each page is written first with four zero checksum bytes, and
// the result of ogg_crc over the whole page is then stored at offset 22, so a page edited
// afterwards needs its checksum computed again. The lacing count is one byte, so a page takes at
// most 255 lacing values.
inline Bytes ogg_page(std::uint8_t flags, std::uint64_t granule, std::uint32_t serial,
                      std::uint32_t sequence, const Bytes& lacing, const Bytes& body) {
  Bytes p = text("OggS");
  p.push_back(0);
  p.push_back(flags);
  le(p, granule, 8);
  le(p, serial, 4);
  le(p, sequence, 4);
  le(p, 0, 4);
  p.push_back(static_cast<std::uint8_t>(lacing.size()));
  append(p, lacing);
  append(p, body);
  put_le32(p, 22, ogg_crc(p));
  return p;
}

// Lacing values of complete packets laid end to end.
inline Bytes ogg_lacing(std::initializer_list<std::size_t> sizes) {
  Bytes l;
  for (std::size_t n : sizes) {
    // A size of 600 gives 255, 255, 90. The loop takes exact multiples too, so 255 gives 255, 0
    // and an empty packet gives a single 0: the value below 255 is what ends a packet.
    for (; n >= 255; n -= 255) l.push_back(255);
    l.push_back(static_cast<std::uint8_t>(n));
  }
  return l;
}

inline Bytes ogg_page_of(std::uint8_t flags, std::uint64_t granule, std::uint32_t sequence,
                         std::initializer_list<Bytes> packets, std::uint32_t serial = 0x1234) {
  Bytes lacing, body;
  for (const auto& p : packets) {
    append(lacing, ogg_lacing({p.size()}));
    append(body, p);
  }
  return ogg_page(flags, granule, serial, sequence, lacing, body);
}

inline Bytes opus_head(std::uint8_t channels = 2) {
  Bytes p = text("OpusHead");
  p.push_back(1);
  p.push_back(channels);
  le(p, 312, 2);
  le(p, 48000, 4);
  le(p, 0, 2);
  p.push_back(0);
  return p;
}

inline Bytes comment_packet(std::string_view magic, std::initializer_list<std::string_view> tags,
                            bool framing) {
  Bytes p = text(magic);
  // The 6 is the byte length of "vendor" below; change both together.
  le(p, 6, 4);
  append(p, "vendor");
  le(p, tags.size(), 4);
  for (auto t : tags) {
    le(p, t.size(), 4);
    append(p, t);
  }
  if (framing) p.push_back(1);
  return p;
}
inline Bytes opus_tags() { return comment_packet("OpusTags", {"TITLE=x"}, false); }
inline Bytes vorbis_comment() { return comment_packet("\x03vorbis", {"TITLE=x"}, true); }

// The low four bits of blocksizes hold the exponent of the short block and the high four that of
// the long one: 0xB8 means 256 and 2048 samples.
inline Bytes vorbis_id(std::uint8_t blocksizes = 0xB8) {
  Bytes p = text("\x01vorbis");
  le(p, 0, 4);
  p.push_back(2);
  le(p, 44100, 4);
  le(p, 0, 4);
  le(p, 128000, 4);
  le(p, 0, 4);
  p.push_back(blocksizes);
  p.push_back(1);
  return p;
}
inline Bytes vorbis_setup() { return text("\x05vorbis\x01\x02\x03"); }

// BOS page with OpusHead, a page with OpusTags, an EOS page with audio.
inline Bytes opus_stream() {
  return cat({ogg_page_of(0x02, 0, 0, {opus_head()}), ogg_page_of(0x00, 0, 1, {opus_tags()}),
              ogg_page_of(0x04, 960, 2, {Bytes(40, 0x55), Bytes(30, 0x66)})});
}
// Comment and setup packets share the second page, so its lacing holds two values.
inline Bytes vorbis_stream() {
  return cat({ogg_page_of(0x02, 0, 0, {vorbis_id()}),
              ogg_page_of(0x00, 0, 1, {vorbis_comment(), vorbis_setup()}),
              ogg_page_of(0x04, 2048, 2, {Bytes(50, 0x11)})});
}

}  // namespace zephrin::health::testing
