// Test builders: GZIP members with every optional header part.
#pragma once

#include <zlib.h>

#include <string>

#include "zephrin/health/validate/builders_test_support.h"

namespace zephrin::health::testing {

// An empty name, comment or extra field is left out together with its flag, so a present but empty
// field cannot be built this way.
struct GzipOptions {
  std::string name;
  std::string comment;
  Bytes extra;
  bool header_crc = false;
  std::uint8_t extra_flags = 0;  // OR-ed into FLG as is
};

inline Bytes raw_deflate(const Bytes& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The output is sized from deflateBound so that a single Z_FINISH call can complete the stream.
  Bytes out(deflateBound(&z, data.size()) + 16);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline Bytes gzip_member(const Bytes& data, const GzipOptions& o = {}) {
  Bytes out{0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3};
  std::uint8_t flg = o.extra_flags;
  if (!o.extra.empty()) {
    flg |= 0x04;
    le(out, o.extra.size(), 2);
    append(out, o.extra);
  }
  if (!o.name.empty()) {
    flg |= 0x08;
    append(out, o.name);
    out.push_back(0);
  }
  if (!o.comment.empty()) {
    flg |= 0x10;
    append(out, o.comment);
    out.push_back(0);
  }
  if (o.header_crc) flg |= 0x02;
  // The flag byte must be in place before the header CRC is computed, since the CRC covers it. The
  // CRC in turn must come before the compressed data is appended.
  out[3] = flg;
  if (o.header_crc) le(out, crc32_ieee(out) & 0xFFFF, 2);
  append(out, raw_deflate(data));
  le(out, crc32_ieee(data), 4);
  le(out, data.size() & 0xFFFFFFFF, 4);
  return out;
}

}  // namespace zephrin::health::testing
