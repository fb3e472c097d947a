// Byte builders for the structured validators' tests and fuzz seeds: small,
// well-formed files of each format that a test then damages on purpose.
// Header-only and free of the test framework.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "zephrin/health/stream.h"
#include "zephrin/health/validate/cab.h"
#include "zephrin/health/validate/flac.h"
#include "zephrin/health/validate/mpeg_ts.h"
#include "zephrin/health/validate/ogg.h"
#include "zephrin/health/validate/structured.h"
#include "zephrin/health/validate/validator_util.h"

namespace zephrin::health::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t FULL_BUDGET = 67'108'864;

inline StructuredResult<StructuredOutcome> run(StructuredFormat f, const Bytes& b,
                                               std::uint64_t limit = FULL_BUDGET) {
  SpanStream s(b);
  return validate_structured(f, b.size(), limit, s);
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline void append(Bytes& out, const Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}
inline void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) append(out, p);
  return out;
}
inline void be(Bytes& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void le(Bytes& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
  kld::base::put_le<std::uint32_t>(b, at, v);
}
inline void put_le16(Bytes& b, std::size_t at, std::uint16_t v) {
  kld::base::put_le<std::uint16_t>(b, at, v);
}
inline void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
  kld::base::put_be<std::uint32_t>(b, at, v);
}
inline void put_be16(Bytes& b, std::size_t at, std::uint16_t v) {
  kld::base::put_be<std::uint16_t>(b, at, v);
}
// n bytes without short repeats, for payloads that compress poorly.
inline Bytes varied_bytes(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 5));
  return b;
}
// Fields of a fixture the test built itself: reading outside it is a
// mistake of the test, which stops there.
inline std::uint32_t get_le32(const Bytes& b, std::size_t at) {
  const auto f = kld::base::fixed<4>(b, at);
  if (!f) std::abort();
  return f->le32<0>();
}

// ---------------------------------------------------------------- PSD ----

struct PsdParts {
  std::uint16_t version = 1;
  std::uint16_t channels = 3;
  std::uint32_t height = 2;
  std::uint32_t width = 3;
  std::uint16_t depth = 8;
  std::uint16_t mode = 3;
  Bytes color;      // color mode data
  Bytes resources;  // encoded resource blocks
  Bytes layers;     // layer and mask section body; empty: L = 0
  std::uint16_t compression = 0;
  Bytes image;  // empty: a raw or PackBits composite of zeros is made
};

inline Bytes psd_resource(std::uint16_t id, std::string_view name, const Bytes& data) {
  Bytes out = text("8BIM");
  be(out, id, 2);
  out.push_back(static_cast<std::uint8_t>(name.size()));
  append(out, name);
  if ((name.size() + 1) % 2) out.push_back(0);
  be(out, data.size(), 4);
  append(out, data);
  if (data.size() % 2) out.push_back(0);
  return out;
}

// A layer and mask section body: layer info of `info` bytes (starting with
// the layer count) and a global mask of `mask` bytes.
inline Bytes psd_layers(bool large, std::int16_t count, std::size_t info_extra,
                        std::uint32_t mask) {
  Bytes out;
  const int w = large ? 8 : 4;
  be(out, 2 + info_extra, w);
  be(out, static_cast<std::uint16_t>(count), 2);
  out.insert(out.end(), info_extra, 0);
  be(out, mask, 4);
  out.insert(out.end(), mask, 0);
  return out;
}

inline std::uint64_t psd_row_bytes(const PsdParts& p) {
  return (std::uint64_t{p.width} * p.depth + 7) / 8;
}

// PackBits rows: each row one repeat run of zeros (rows of up to 128 bytes).
inline Bytes psd_rle_image(const PsdParts& p) {
  const std::uint64_t rows = std::uint64_t{p.channels} * p.height;
  const std::uint64_t rb = psd_row_bytes(p);
  const int entry = p.version == 2 ? 4 : 2;
  Bytes table;
  Bytes data;
  for (std::uint64_t i = 0; i < rows; ++i) {
    Bytes row;
    std::uint64_t left = rb;
    while (left > 0) {
      const std::uint64_t n = std::min<std::uint64_t>(left, 128);
      row.push_back(static_cast<std::uint8_t>(257 - n));
      row.push_back(0);
      left -= n;
    }
    be(table, row.size(), entry);
    append(data, row);
  }
  return cat({table, data});
}

inline Bytes psd_file(const PsdParts& p) {
  Bytes out = text("8BPS");
  be(out, p.version, 2);
  out.insert(out.end(), 6, 0);
  be(out, p.channels, 2);
  be(out, p.height, 4);
  be(out, p.width, 4);
  be(out, p.depth, 2);
  be(out, p.mode, 2);
  be(out, p.color.size(), 4);
  append(out, p.color);
  be(out, p.resources.size(), 4);
  append(out, p.resources);
  be(out, p.layers.size(), p.version == 2 ? 8 : 4);
  append(out, p.layers);
  be(out, p.compression, 2);
  if (!p.image.empty()) {
    append(out, p.image);
  } else if (p.compression == 1) {
    append(out, psd_rle_image(p));
  } else {
    out.insert(out.end(), std::uint64_t{p.channels} * p.height * psd_row_bytes(p), 0);
  }
  return out;
}

// ---------------------------------------------------------------- CFB ----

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
    return (first_dir + 1) * sector_size + i * 128ull;
  }
  std::uint64_t fat_entry_offset(std::uint32_t sector) const {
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
    if (st.storage || st.data.empty() || st.data.size() >= 4096) continue;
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
  for (;;) {
    const std::uint64_t total = X + F + D + M + R + B + trailing_free;
    const std::uint64_t f = sectors(total, e);
    const std::uint64_t x = f > 109 ? sectors(f - 109, e - 1) : 0;
    if (f == F && x == X) break;
    F = f;
    X = x;
  }
  const std::uint64_t total = X + F + D + M + R + B + trailing_free;
  std::vector<std::uint32_t> fat(F * e, 0xFFFFFFFF);
  std::uint32_t next = 0;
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

// --------------------------------------------------------------- GZIP ----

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
  out[3] = flg;
  if (o.header_crc) le(out, crc32_ieee(out) & 0xFFFF, 2);
  append(out, raw_deflate(data));
  le(out, crc32_ieee(data), 4);
  le(out, data.size() & 0xFFFFFFFF, 4);
  return out;
}

// -------------------------------------------------------------- USTAR ----

inline Bytes ustar_header(std::string_view name, std::uint64_t size, char type = '0') {
  Bytes h(512, 0);
  std::copy(name.begin(), name.end(), h.begin());
  auto octal = [&](std::size_t at, std::size_t width, std::uint64_t v) {
    std::string digits(width - 1, '0');
    for (std::size_t i = width - 1; i-- > 0; v /= 8) digits[i] = static_cast<char>('0' + v % 8);
    std::copy(digits.begin(), digits.end(), h.begin() + static_cast<std::ptrdiff_t>(at));
  };
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 0);
  h[156] = static_cast<std::uint8_t>(type);
  std::copy_n("ustar", 6, h.begin() + 257);
  h[263] = '0';
  h[264] = '0';
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  std::uint64_t sum = 0;
  for (std::uint8_t b : h) sum += b;
  std::string chk(6, '0');
  for (std::size_t i = 6; i-- > 0; sum /= 8) chk[i] = static_cast<char>('0' + sum % 8);
  std::copy(chk.begin(), chk.end(), h.begin() + 148);
  h[154] = 0;
  h[155] = ' ';
  return h;
}

// Recomputes the checksum field after a test changed header bytes.
inline void ustar_fix_checksum(Bytes& b, std::size_t at) {
  std::fill(b.begin() + static_cast<std::ptrdiff_t>(at + 148),
            b.begin() + static_cast<std::ptrdiff_t>(at + 156), ' ');
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += b[at + i];
  std::string chk(6, '0');
  for (std::size_t i = 6; i-- > 0; sum /= 8) chk[i] = static_cast<char>('0' + sum % 8);
  std::copy(chk.begin(), chk.end(), b.begin() + static_cast<std::ptrdiff_t>(at + 148));
  b[at + 154] = 0;
}

inline Bytes ustar_member(std::string_view name, const Bytes& data, char type = '0') {
  Bytes out = ustar_header(name, data.size(), type);
  append(out, data);
  out.resize((out.size() + 511) / 512 * 512, 0);
  return out;
}

// ---------------------------------------------------------------- Ogg ----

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
inline Bytes vorbis_stream() {
  return cat({ogg_page_of(0x02, 0, 0, {vorbis_id()}),
              ogg_page_of(0x00, 0, 1, {vorbis_comment(), vorbis_setup()}),
              ogg_page_of(0x04, 2048, 2, {Bytes(50, 0x11)})});
}

// --------------------------------------------------------------- EBML ----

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
  int n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  be(d, v, n);
  return ebml_el(id, d);
}
inline Bytes ebml_str(std::uint32_t id, std::string_view s) { return ebml_el(id, text(s)); }
inline Bytes ebml_float4(std::uint32_t id, float f) {
  Bytes d;
  be(d, std::bit_cast<std::uint32_t>(f), 4);
  return ebml_el(id, d);
}
// A master element whose first child is a CRC-32 over the other children.
inline Bytes ebml_with_crc(std::uint32_t id, const Bytes& body) {
  Bytes crc;
  le(crc, crc32_ieee(body), 4);
  return ebml_el(id, cat({ebml_el(0xBF, crc), body}));
}

inline Bytes ebml_header(std::string_view doc_type = "matroska",
                         std::initializer_list<Bytes> extra = {}) {
  Bytes body =
      cat({ebml_uint(0x4286, 1), ebml_uint(0x42F7, 1), ebml_uint(0x42F2, 4), ebml_uint(0x42F3, 8),
           ebml_str(0x4282, doc_type), ebml_uint(0x4287, 4), ebml_uint(0x4285, 2)});
  for (const auto& e : extra) append(body, e);
  return ebml_el(0x1A45DFA3, body);
}
inline Bytes ebml_info() {
  return ebml_el(0x1549A966, {ebml_uint(0x2AD7B1, 1000000), ebml_str(0x4D80, "mux"),
                              ebml_str(0x5741, "writer")});
}
inline Bytes ebml_audio_track(std::uint64_t number = 1, std::string_view codec = "A_OPUS",
                              std::initializer_list<Bytes> extra = {}) {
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
  Bytes d = ebml_size(track);
  d.push_back(0);
  d.push_back(0);
  d.push_back(flags);
  append(d, payload);
  return ebml_el(0xA3, d);
}
inline Bytes ebml_cluster(std::initializer_list<Bytes> blocks) {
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

// ---------------------------------------------------------------- MP3 ----

// MPEG-1 Layer III, 128 kbit/s, 44,100 Hz, joint stereo, no CRC: 417 bytes.
inline constexpr std::uint8_t MP3_B1 = 0xFB, MP3_B2 = 0x90, MP3_B3 = 0x44;

inline Bytes mp3_frame(std::uint8_t b1 = MP3_B1, std::uint8_t b2 = MP3_B2, std::uint8_t b3 = MP3_B3,
                       std::size_t length = 417, std::uint8_t fill = 0x5A) {
  Bytes f(length, fill);
  f[0] = 0xFF;
  f[1] = b1;
  f[2] = b2;
  f[3] = b3;
  const std::size_t side =
      (b1 & 0x18) == 0x18 ? ((b3 >> 6) == 3 ? 17 : 32) : ((b3 >> 6) == 3 ? 9 : 17);
  std::fill(f.begin() + 4, f.begin() + 4 + static_cast<std::ptrdiff_t>(side), 0);
  return f;
}

// The Xing/Info frame: frames and bytes declared, optional TOC.
inline Bytes xing_frame(std::uint32_t frames, std::uint32_t bytes, bool toc = true,
                        std::string_view tag = "Info") {
  Bytes f = mp3_frame(MP3_B1, MP3_B2, MP3_B3, 417, 0);
  const std::size_t at = 4 + 32;
  std::copy(tag.begin(), tag.end(), f.begin() + static_cast<std::ptrdiff_t>(at));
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

inline Bytes id3v2(std::uint8_t version, std::initializer_list<Bytes> frames, std::size_t padding) {
  Bytes body;
  for (const auto& f : frames) append(body, f);
  body.insert(body.end(), padding, 0);
  Bytes out = text("ID3");
  out.push_back(version);
  out.push_back(0);
  out.push_back(0);
  const std::uint64_t n = body.size();
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>((n >> (7 * i)) & 0x7F));
  append(out, body);
  return out;
}
inline Bytes id3_frame(std::string_view id, const Bytes& data, std::uint8_t version = 3) {
  Bytes out = text(id);
  const std::uint64_t n = data.size();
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

// ---------------------------------------------------------------- CAB ----

struct CabBlock {
  Bytes data;
  std::uint16_t uncompressed = 0;  // 0: data.size()
};
struct CabFolderPlan {
  std::uint16_t compression = 0;
  std::vector<CabBlock> blocks;
};
struct CabFilePlan {
  std::string name;
  std::uint16_t folder = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint16_t attribs = 0x20;
};
struct CabPlan {
  std::vector<CabFolderPlan> folders;
  std::vector<CabFilePlan> files;
  bool checksums = true;
  bool reserve = false;
  std::uint16_t header_reserve = 0;
  std::uint8_t folder_reserve = 0;
  std::uint8_t data_reserve = 0;
};

inline Bytes cab_file(const CabPlan& plan) {
  const std::uint64_t fts = plan.reserve ? 40 + plan.header_reserve : 36;
  const std::uint64_t frec = 8 + (plan.reserve ? plan.folder_reserve : 0);
  const std::uint64_t dh = 8 + (plan.reserve ? plan.data_reserve : 0);
  const std::uint64_t coff_files = fts + plan.folders.size() * frec;
  std::uint64_t files_len = 0;
  for (const auto& f : plan.files) files_len += 16 + f.name.size() + 1;
  std::uint64_t cursor = coff_files + files_len;
  Bytes folders, files, data;
  for (const auto& folder : plan.folders) {
    le(folders, cursor, 4);
    le(folders, folder.blocks.size(), 2);
    le(folders, folder.compression, 2);
    folders.insert(folders.end(), frec - 8, 0);
    for (const auto& b : folder.blocks) {
      Bytes h;
      le(h, 0, 4);
      le(h, b.data.size(), 2);
      le(h, b.uncompressed ? b.uncompressed : b.data.size(), 2);
      h.insert(h.end(), dh - 8, 0);
      if (plan.checksums) {
        const std::uint32_t c =
            cab_checksum(b.data) ^ cab_checksum(std::span<const std::uint8_t>(h).subspan(4));
        put_le32(h, 0, c);
      }
      append(data, h);
      append(data, b.data);
      cursor += h.size() + b.data.size();
    }
  }
  for (const auto& f : plan.files) {
    le(files, f.size, 4);
    le(files, f.offset, 4);
    le(files, f.folder, 2);
    le(files, 0, 2);
    le(files, 0, 2);
    le(files, f.attribs, 2);
    append(files, f.name);
    files.push_back(0);
  }
  Bytes h = text("MSCF");
  le(h, 0, 4);
  le(h, cursor, 4);
  le(h, 0, 4);
  le(h, coff_files, 4);
  le(h, 0, 4);
  h.push_back(3);
  h.push_back(1);
  le(h, plan.folders.size(), 2);
  le(h, plan.files.size(), 2);
  le(h, plan.reserve ? 4 : 0, 2);
  le(h, 0x1234, 2);
  le(h, 0, 2);
  if (plan.reserve) {
    le(h, plan.header_reserve, 2);
    h.push_back(plan.folder_reserve);
    h.push_back(plan.data_reserve);
    h.insert(h.end(), plan.header_reserve, 0);
  }
  return cat({h, folders, files, data});
}

// One uncompressed folder holding the files laid end to end.
inline CabPlan cab_simple(std::initializer_list<std::pair<std::string, std::uint32_t>> files) {
  CabPlan s;
  CabFolderPlan folder;
  std::uint32_t total = 0;
  for (const auto& [name, size] : files) {
    s.files.push_back({name, 0, total, size, 0x20});
    total += size;
  }
  std::uint32_t left = total;
  std::uint8_t fill = 1;
  while (left > 0) {
    const std::uint32_t n = std::min<std::uint32_t>(left, 32768);
    folder.blocks.push_back({Bytes(n, fill++), 0});
    left -= n;
  }
  s.folders.push_back(folder);
  return s;
}

// ------------------------------------------------------------- MPEG-TS ---

inline Bytes ts_packet(std::uint16_t pid, bool start, std::uint8_t cc, const Bytes& payload,
                       std::optional<Bytes> adaptation = std::nullopt) {
  Bytes p{0x47, static_cast<std::uint8_t>((start ? 0x40 : 0) | (pid >> 8)),
          static_cast<std::uint8_t>(pid & 0xFF), 0};
  std::uint8_t control = 1;
  Bytes af;
  if (adaptation || payload.size() < 184) {
    af = adaptation.value_or(Bytes{});
    const std::size_t room = 183 - (payload.empty() ? 0 : payload.size());
    if (af.empty() && room > 0) af.push_back(0x00);  // flags
    af.resize(room, 0xFF);
    control = payload.empty() ? 2 : 3;
  }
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
  Bytes out{0};
  append(out, section_without_crc);
  be(out, crc32_mpeg2(section_without_crc), 4);
  out.resize(184, 0xFF);
  return out;
}
inline Bytes psi_section(std::uint8_t table_id, std::uint16_t ext, const Bytes& body,
                         std::uint8_t version = 0) {
  const std::size_t length = 5 + body.size() + 4;
  Bytes s{table_id, static_cast<std::uint8_t>(0xB0 | (length >> 8)),
          static_cast<std::uint8_t>(length & 0xFF)};
  be(s, ext, 2);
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
  for (std::size_t i = 0; i < audio; ++i)
    append(out,
           ts_packet(0x100, true, static_cast<std::uint8_t>(i), pes_start(0xC0, Bytes(100, 0x33))));
  return out;
}

// --------------------------------------------------------------- FLAC ----

class BitWriter {
 public:
  void bits(std::uint64_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
      cur_ = static_cast<std::uint8_t>((cur_ << 1) | ((v >> i) & 1));
      if (++used_ == 8) {
        out_.push_back(cur_);
        cur_ = 0;
        used_ = 0;
      }
    }
  }
  void unary(std::uint64_t zeros) {
    for (std::uint64_t i = 0; i < zeros; ++i) bits(0, 1);
    bits(1, 1);
  }
  void align() {
    while (used_ != 0) bits(0, 1);
  }
  Bytes& bytes() { return out_; }

 private:
  Bytes out_;
  std::uint8_t cur_ = 0;
  unsigned used_ = 0;
};

struct FlacInfo {
  std::uint16_t min_block = 16;
  std::uint16_t max_block = 4096;
  std::uint32_t min_frame = 0;
  std::uint32_t max_frame = 0;
  std::uint32_t sample_rate = 44100;
  unsigned channels = 1;
  unsigned bits = 16;
  std::uint64_t total = 0;
};

inline Bytes flac_streaminfo(const FlacInfo& i, bool last = true) {
  Bytes b = text("fLaC");
  b.push_back(last ? 0x80 : 0x00);
  be(b, 34, 3);
  be(b, i.min_block, 2);
  be(b, i.max_block, 2);
  be(b, i.min_frame, 3);
  be(b, i.max_frame, 3);
  be(b,
     (std::uint64_t{i.sample_rate} << 44) | (std::uint64_t{i.channels - 1} << 41) |
         (std::uint64_t{i.bits - 1} << 36) | i.total,
     8);
  b.insert(b.end(), 16, 0);
  return b;
}
inline Bytes flac_metadata(std::uint8_t type, const Bytes& body, bool last) {
  Bytes b{static_cast<std::uint8_t>(type | (last ? 0x80 : 0))};
  be(b, body.size(), 3);
  append(b, body);
  return b;
}

// The subframe writer gets the bit writer and the bits per sample.
using FlacSubframeWriter = std::function<void(BitWriter&, unsigned block_size, unsigned bits)>;
inline void flac_constant(BitWriter& w, unsigned, unsigned bits) {
  w.bits(0, 1);
  w.bits(0, 6);
  w.bits(0, 1);
  w.bits(0, bits);
}
inline void flac_verbatim(BitWriter& w, unsigned block, unsigned bits) {
  w.bits(0, 1);
  w.bits(1, 6);
  w.bits(0, 1);
  for (unsigned i = 0; i < block; ++i) w.bits(i & 1, bits);
}
// Fixed order 1, Rice parameter 2, partition order 0, residuals small.
inline void flac_fixed1(BitWriter& w, unsigned block, unsigned bits) {
  w.bits(0, 1);
  w.bits(9, 6);
  w.bits(0, 1);
  w.bits(0, bits);
  w.bits(0, 2);
  w.bits(0, 4);
  w.bits(2, 4);
  for (unsigned i = 1; i < block; ++i) {
    w.unary(i % 3);
    w.bits(i & 3, 2);
  }
}

struct FlacFramePlan {
  unsigned block_size = 1024;
  std::uint64_t number = 0;  // frame number (fixed) or first sample (variable)
  bool variable = false;
  unsigned assignment = 0;  // channels - 1, or 8/9/10
  FlacSubframeWriter sub = flac_constant;
};

inline Bytes flac_frame(const FlacFramePlan& f, const FlacInfo& info) {
  BitWriter w;
  w.bits(0x3FFE, 14);
  w.bits(0, 1);
  w.bits(f.variable ? 1 : 0, 1);
  unsigned size_code = 7;
  w.bits(size_code, 4);
  w.bits(0, 4);  // sample rate from STREAMINFO
  w.bits(f.assignment, 4);
  w.bits(0, 3);  // sample size from STREAMINFO
  w.bits(0, 1);
  // Coded number.
  const std::uint64_t n = f.number;
  if (n < 0x80) {
    w.bits(n, 8);
  } else if (n < 0x800) {
    w.bits(0xC0 | (n >> 6), 8);
    w.bits(0x80 | (n & 0x3F), 8);
  } else {
    w.bits(0xE0 | (n >> 12), 8);
    w.bits(0x80 | ((n >> 6) & 0x3F), 8);
    w.bits(0x80 | (n & 0x3F), 8);
  }
  w.bits(f.block_size - 1, 16);
  w.bits(flac_crc8(w.bytes()), 8);
  const unsigned channels = f.assignment >= 8 ? 2 : f.assignment + 1;
  for (unsigned ch = 0; ch < channels; ++ch) {
    const bool side =
        (ch == 1 && (f.assignment == 8 || f.assignment == 10)) || (ch == 0 && f.assignment == 9);
    f.sub(w, f.block_size, info.bits + (side ? 1 : 0));
  }
  w.align();
  Bytes out = w.bytes();
  be(out, flac_crc16(out), 2);
  return out;
}

// STREAMINFO, one padding block, and fixed-blocksize frames.
inline Bytes flac_stream(const FlacInfo& info, const std::vector<unsigned>& blocks,
                         FlacSubframeWriter sub = flac_constant) {
  Bytes out = flac_streaminfo(info, false);
  append(out, flac_metadata(1, Bytes(16, 0), true));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    FlacFramePlan f;
    f.block_size = blocks[i];
    f.number = i;
    f.assignment = info.channels - 1;
    f.sub = sub;
    append(out, flac_frame(f, info));
  }
  return out;
}

// ---------------------------------------------------------------- DXF ----

// One item per line; "\n" or "\r\n" endings.
inline Bytes dxf_lines(std::initializer_list<std::string_view> items, std::string_view eol = "\n") {
  Bytes out;
  for (auto item : items) {
    append(out, item);
    append(out, eol);
  }
  return out;
}
inline Bytes dxf_minimal(std::string_view eol = "\n") {
  return dxf_lines({"  0", "SECTION", "  2", "HEADER",  "  9", "$ACADVER", "  1", "AC1009",
                    "  0", "ENDSEC",  "  0", "SECTION", "  2", "ENTITIES", "  0", "LINE",
                    "  8", "0",       "  0", "ENDSEC",  "  0", "EOF"},
                   eol);
}

}  // namespace zephrin::health::testing

// ------------------------------------------------------------- fuzzing ---

namespace zephrin::health::testing {

// Serves the bytes and stops the process when a validator asks for bytes
// outside the source (the reader must have refused that read first).
class BoundsCheckedSource final : public StructuredSource {
 public:
  explicit BoundsCheckedSource(const Bytes& b) : bytes_(b) {}
  StructuredResult<Bytes> fetch(std::uint64_t offset, std::uint64_t len) override {
    if (offset > bytes_.size() || len > bytes_.size() - offset) __builtin_trap();
    return Bytes(bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                 bytes_.begin() + static_cast<std::ptrdiff_t>(offset + len));
  }

 private:
  const Bytes& bytes_;
};

// One fuzz input: an even first byte takes the rest as the structure; an odd
// one damages the well-formed seed instead (pairs of position and XOR value,
// then the last two bytes choose where it is cut), so the mutations reach
// deep into the structure. The budget comes from the second byte.
inline int fuzz_structured(StructuredFormat format, const std::uint8_t* data, std::size_t size,
                           const Bytes& seed) {
  if (size < 2) return 0;
  Bytes b;
  if (data[0] & 1) {
    b = seed;
    std::size_t i = 2;
    for (; i + 3 <= size && !b.empty(); i += 3) {
      const std::size_t at = (std::size_t{data[i]} << 8 | data[i + 1]) * 131 % b.size();
      b[at] ^= data[i + 2];
    }
    if (size >= 4) {
      const std::size_t keep = (std::size_t{data[size - 2]} << 8 | data[size - 1]);
      if (keep < b.size() && (data[0] & 2)) b.resize(keep * 7 % (b.size() + 1));
    }
  } else {
    b.assign(data + 2, data + size);
  }
  const std::uint64_t limit = data[1] == 0 ? FULL_BUDGET : std::uint64_t{data[1]} << 12;
  BoundsCheckedSource source(b);
  auto r = validate_structured(format, b.size(), limit, source);
  // A structure never ends beyond the bytes it was read from.
  if (r && r->length > b.size()) __builtin_trap();
  return 0;
}

}  // namespace zephrin::health::testing
