// Test-only: a small E01 writer that lays out sections in the order given,
// with every Adler-32 made right, so a test can break exactly one rule
// (checked against ewfverify/ewfexport in ewf_tools_test.cpp), and the
// helpers the E01 tests share.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/crc.h"
#include "zephrin/block/memory.h"
#include "zephrin/block/read.h"
#include "zephrin/image/ewf.h"

namespace zephrin::image::testing::ewf {

using Bytes = std::vector<std::uint8_t>;

inline void put32(Bytes& b, std::size_t off, std::uint32_t v) {
  kld::base::put_le<std::uint32_t>(b, off, v);
}
inline void put64(Bytes& b, std::size_t off, std::uint64_t v) {
  kld::base::put_le<std::uint64_t>(b, off, v);
}
// Fields of a file the test built or read, for patching it; a read past its
// end fails the test.
inline std::uint32_t get32(const Bytes& b, std::size_t off) {
  kld::base::ByteReader r(b);
  // Reading past the end fails the test through EXPECT_TRUE but does not stop it, so the caller
  // still gets whatever the reader returned.
  const std::uint32_t v = r.le32(off);
  EXPECT_TRUE(r.ok()) << "no u32 at " << off << " of " << b.size() << " bytes";
  return v;
}
inline std::uint64_t get64(const Bytes& b, std::size_t off) {
  kld::base::ByteReader r(b);
  const std::uint64_t v = r.le64(off);
  EXPECT_TRUE(r.ok()) << "no u64 at " << off << " of " << b.size() << " bytes";
  return v;
}
// Sets the trailing 4 bytes of [off, off + len) to the Adler-32 of the rest.
inline void seal(Bytes& b, std::size_t off, std::size_t len) {
  // len counts the checksum itself and must be at least 4, since len - 4 is unsigned. With off 0
  // and len 1052 the sum covers bytes 0 to 1047 and lands at 1048.
  put32(b, off + len - 4,
        kld::base::adler32(std::span<const std::uint8_t>(b).subspan(off, len - 4)));
}

inline Bytes zlib_compress(std::span<const std::uint8_t> data, int level = 6) {
  // n goes in as the capacity and comes back as the compressed length. compressBound gives the
  // worst case, so the output always fits before the resize trims it.
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  Bytes out(n);
  compress2(out.data(), &n, data.data(), static_cast<uLong>(data.size()), level);
  out.resize(n);
  return out;
}

// A zlib stream of stored blocks: the same bytes whatever zlib version is
// installed, for digests pinned in tests.
inline Bytes zlib_stored(std::span<const std::uint8_t> data) {
  Bytes out{0x78, 0x01};
  std::size_t pos = 0;
  // The body runs once even for empty input, because a deflate stream needs a final block. A
  // stored block's length field has 16 bits, so 70000 bytes become blocks of 65535 and 4465.
  do {
    const std::size_t n = std::min<std::size_t>(data.size() - pos, 65535);
    const bool last = pos + n == data.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<std::uint8_t>(n));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    // The length is followed by its one's complement, low byte first, which inflate checks before
    // it copies the block.
    out.push_back(static_cast<std::uint8_t>(~n));
    out.push_back(static_cast<std::uint8_t>(~n >> 8));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
               data.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  } while (pos < data.size());
  const std::uint32_t a = kld::base::adler32(data);
  // The zlib trailer holds the Adler-32 high byte first, unlike the little-endian checksums that
  // seal writes.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(a >> shift));
  return out;
}

inline Bytes md5_of(std::span<const std::uint8_t> data) {
  Bytes out(16);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

inline Bytes ascii(std::string_view s) { return {s.begin(), s.end()}; }

inline Bytes utf16_bom(std::string_view ascii_text) {
  Bytes b{0xFF, 0xFE};
  for (char c : ascii_text) {
    b.push_back(static_cast<std::uint8_t>(c));
    b.push_back(0);
  }
  return b;
}

// Collects sections as a list of items and turns them into file bytes in build(). Plain sections
// are rendered when they are added: header() packs its text and volume() fills its body at once,
// so the data, sectors_per_chunk, set_identifier and stored_zlib must be set before those calls.
// Chunks and tables are made only in build(), so compress, the overrides, relative_base, done_size
// and the mirror settings may change up to then.
class E01Builder {
 public:
  struct Section {
    std::string type;
    std::uint64_t offset;
  };

  // The logical bytes, given whole or chunk by chunk.
  void set_data(Bytes data) {
    data_ = std::move(data);
    logical_size_ = data_.size();
    // chunk_bytes prefers a generator when there is one, so an earlier one must be dropped for the
    // new data to count.
    chunk_source_ = nullptr;
  }
  void set_generated(std::uint64_t logical_size, std::function<Bytes(std::uint64_t)> chunk) {
    data_.clear();
    logical_size_ = logical_size;
    chunk_source_ = std::move(chunk);
  }
  const Bytes& data() const { return data_; }
  std::uint64_t logical_size() const { return logical_size_; }
  std::uint64_t chunk_size() const { return std::uint64_t{sectors_per_chunk} * 512; }
  // Rounds up so that a short last chunk counts: 102400 bytes in chunks of 32768 give 4.
  // sectors_per_chunk must not be zero.
  std::uint64_t chunk_count() const { return (logical_size_ + chunk_size() - 1) / chunk_size(); }

  std::uint32_t sectors_per_chunk = 64;
  bool relative_base = true;  // table entries relative to the sectors descriptor
  std::function<bool(std::uint64_t)> compress = [](std::uint64_t) { return false; };
  // Replaces the whole stored form, so no checksum is added to these bytes. The table flag still
  // follows compress(k) unless compressed_flag_override changes it.
  std::map<std::uint64_t, Bytes> stored_override;  // chunk index -> stored bytes
  // Changes only the flag bit in the table entry, not the stored bytes, so a test can make the two
  // disagree.
  std::map<std::uint64_t, bool> compressed_flag_override;
  std::uint64_t done_size = 0;
  bool stored_zlib = false;  // stored blocks instead of compress2 (pinned digests)
  bool write_mirror = true;
  std::function<void(Bytes&)> mirror_tweak;  // changes the table2 body (no reseal)

  Bytes chunk_bytes(std::uint64_t k) const {
    if (chunk_source_) return chunk_source_(k);
    // k must be below chunk_count(), or start would pass end. For 102400 bytes, chunk 3 runs from
    // 98304 to 102400 and is 4096 bytes long.
    const std::uint64_t start = k * chunk_size();
    const std::uint64_t end = std::min(logical_size_, start + chunk_size());
    return Bytes(data_.begin() + static_cast<std::ptrdiff_t>(start),
                 data_.begin() + static_cast<std::ptrdiff_t>(end));
  }

  Bytes volume_body(std::uint8_t media_type = 1) const {
    Bytes v(1052, 0);
    v[0] = media_type;
    put32(v, 4, static_cast<std::uint32_t>(chunk_count()));
    put32(v, 8, sectors_per_chunk);
    put32(v, 12, 512);
    // Whole sectors only: 102400 bytes give 200, and a trailing part of a sector is not counted.
    put64(v, 16, logical_size_ / 512);
    v[36] = 0x01;
    v[52] = 1;
    for (std::size_t i = 0; i < 16; ++i) v[64 + i] = set_identifier[i];
    // The checksum takes the last 4 bytes, so it must come after every other field is set.
    seal(v, 0, 1052);
    return v;
  }
  std::array<std::uint8_t, 16> set_identifier{};

  // Items, laid out in order by build().
  E01Builder& header(std::string type, const Bytes& text) {
    return raw(std::move(type), pack(text));
  }
  Bytes pack(std::span<const std::uint8_t> bytes) const {
    return stored_zlib ? zlib_stored(bytes) : zlib_compress(bytes);
  }
  E01Builder& volume(std::string type = "volume") { return raw(std::move(type), volume_body()); }
  E01Builder& sectors(std::uint64_t first, std::uint64_t count) {
    // Only the chunk range is kept here. Each call yields its own sectors, table and optional
    // table2 in build(), so several calls split the image into groups.
    items_.push_back({Item::Sectors, "sectors", {}, first, count});
    return *this;
  }
  E01Builder& data_section() { return raw("data", volume_body()); }
  E01Builder& hash(const Bytes& md5) {
    Bytes b(36, 0);
    std::copy(md5.begin(), md5.end(), b.begin());
    seal(b, 0, 36);
    return raw("hash", b);
  }
  E01Builder& digest(const Bytes& md5, const Bytes& sha1) {
    Bytes b(80, 0);
    // The MD5 fills bytes 0 to 15 and the SHA-1 bytes 16 to 35, so they must be 16 and 20 bytes
    // long. The checksum sits at 76.
    std::copy(md5.begin(), md5.end(), b.begin());
    std::copy(sha1.begin(), sha1.end(), b.begin() + 16);
    seal(b, 0, 80);
    return raw("digest", b);
  }
  E01Builder& done() { return raw("done", {}); }
  E01Builder& raw(std::string type, Bytes body) {
    items_.push_back({Item::Plain, std::move(type), std::move(body), 0, 0});
    return *this;
  }

  // header2 (UTF-16), header (ASCII), volume, one sectors group, data,
  // digest, hash, done: the layout of the common acquisition tool.
  E01Builder& standard() {
    header("header2", utf16_bom(kHeader2));
    header("header", ascii(kHeader));
    volume();
    sectors(0, chunk_count());
    data_section();
    // Hashes data_, which set_generated leaves empty, so the digests describe the image only when
    // the data came from set_data.
    const Bytes md5 = md5_of(data_);
    // The SHA-1 is a fixed filler and is not computed from the data.
    digest(md5, Bytes(20, 0x5A));
    hash(md5);
    return done();
  }
  static constexpr std::string_view kHeader2 =
      "3\nmain\na\tc\tn\te\tt\tmd\tsn\tav\tov\tm\tu\tp\tdc\n"
      "Desc\tCase 1\tEV 2\tExaminer\tNotes\tModel\tSerial\t20140813\tLinux\t1700000000\t"
      "1700000100\t0\t\n\nsrce\n";
  static constexpr std::string_view kHeader =
      "1\r\nmain\r\nc\tn\ta\te\tt\tav\tov\tm\tu\tp\r\n"
      "Other\tEV 9\tD\tE\tT\t1.0\tWin\t2023 11 14 22 13 20\t2023 11 14 22 15 0\t0\r\n\r\n";

  Bytes build() {
    // The items stay in place, so build() can be called again after a setting changes. Only the
    // section list starts afresh.
    sections_.clear();
    Bytes out{0x45, 0x56, 0x46, 0x09, 0x0D, 0x0A, 0xFF, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00};
    for (const auto& item : items_) {
      if (item.kind == Item::Plain) {
        const std::uint64_t p = out.size();
        const bool is_done = item.type == "done";
        // A done section points to itself, which ends the chain. Any other section points just
        // past its body: one at 13 with a 1052-byte body has next 1141.
        const std::uint64_t next = is_done ? p : p + 76 + item.body.size();
        const std::uint64_t size = is_done ? done_size : 76 + item.body.size();
        descriptor(out, item.type, next, size);
        out.insert(out.end(), item.body.begin(), item.body.end());
        continue;
      }
      const std::uint64_t p = out.size();
      std::vector<std::pair<std::uint64_t, bool>> entries;
      Bytes stored;
      for (std::uint64_t k = item.first; k < item.first + item.count; ++k) {
        Bytes c = chunk_bytes(k);
        bool packed = compress(k);
        Bytes s;
        if (auto it = stored_override.find(k); it != stored_override.end()) {
          s = it->second;
        } else if (packed) {
          s = pack(c);
        } else {
          // A chunk stored as is needs its own Adler-32 after it, while a packed one already ends
          // with the one in its zlib stream.
          s = c;
          s.resize(c.size() + 4);
          put32(s, c.size(), kld::base::adler32(c));
        }
        if (auto it = compressed_flag_override.find(k); it != compressed_flag_override.end())
          packed = it->second;
        // The offset must be taken before the chunk is appended. After one uncompressed chunk of
        // 32768 bytes plus 4 of checksum, the second starts at p + 32848.
        entries.push_back({p + 76 + stored.size(), packed});
        stored.insert(stored.end(), s.begin(), s.end());
      }
      // Written only now because the descriptor holds the size of all stored chunks. Nothing has
      // been added to out since p was taken, so the entry offsets hold.
      descriptor(out, "sectors", p + 76 + stored.size(), 76 + stored.size());
      out.insert(out.end(), stored.begin(), stored.end());
      const std::uint64_t base = relative_base ? p : 0;
      // 24 bytes of table header, 4 per entry, and 4 for the checksum over the entries.
      Bytes t(28 + 4 * entries.size(), 0);
      put32(t, 0, static_cast<std::uint32_t>(entries.size()));
      put64(t, 8, base);
      // The header has its own checksum at byte 20, so the count and base must be in place first.
      seal(t, 0, 24);
      // The top bit marks a compressed chunk, which leaves 31 bits for the offset from base. A
      // compressed chunk at offset 32848 (0x8050) gives 0x80008050.
      for (std::size_t i = 0; i < entries.size(); ++i)
        put32(t, 24 + 4 * i,
              static_cast<std::uint32_t>(entries[i].first - base) |
                  (entries[i].second ? 0x8000'0000u : 0));
      seal(t, 24, t.size() - 24);
      const std::uint64_t q = out.size();
      descriptor(out, "table", q + 76 + t.size(), 76 + t.size());
      out.insert(out.end(), t.begin(), t.end());
      if (write_mirror) {
        // The tweak works on a copy, so the table already written keeps its contents. The
        // descriptor takes its size afterwards and so follows a mirror that grew or shrank.
        Bytes mirror = t;
        if (mirror_tweak) mirror_tweak(mirror);
        const std::uint64_t r = out.size();
        descriptor(out, "table2", r + 76 + mirror.size(), 76 + mirror.size());
        out.insert(out.end(), mirror.begin(), mirror.end());
      }
    }
    return out;
  }

  // Sections of the last build, in file order.
  const std::vector<Section>& sections() const { return sections_; }
  std::uint64_t offset_of(std::string_view type, int nth = 0) const {
    // nth drops only on a matching type, so nth 1 finds the second one. The result is the
    // descriptor's offset, with the body 76 bytes later. Zero means not found, as the file header
    // occupies offset 0.
    for (const auto& s : sections_)
      if (s.type == type && nth-- == 0) return s.offset;
    return 0;
  }

 private:
  struct Item {
    enum Kind { Plain, Sectors } kind;
    std::string type;
    Bytes body;
    std::uint64_t first, count;
  };

  void descriptor(Bytes& out, const std::string& type, std::uint64_t next, std::uint64_t size) {
    // Records the offset before the descriptor is appended, while out.size() is still its start.
    sections_.push_back({type, out.size()});
    Bytes d(76, 0);
    // The name must fit in the first 16 bytes, because next is written over whatever lies at 16.
    std::copy(type.begin(), type.end(), d.begin());
    put64(d, 16, next);
    put64(d, 24, size);
    seal(d, 0, 76);
    out.insert(out.end(), d.begin(), d.end());
  }

  Bytes data_;
  std::uint64_t logical_size_ = 0;
  std::function<Bytes(std::uint64_t)> chunk_source_;
  std::vector<Item> items_;
  std::vector<Section> sections_;
};

// Re-seals the descriptor at off after a test has changed it.
inline void reseal_descriptor(Bytes& file, std::uint64_t off) { seal(file, off, 76); }

inline constexpr const char* kPath = "/cases/disk.E01";

// Deterministic bytes that deflate cannot shrink much.
inline Bytes noise(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  // Xorshift never leaves a zero state, and the + 1 keeps seed 0 from starting there.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

// Three full 32 KiB chunks and a 4 KiB one; chunk 1 is zeros and compressed.
inline E01Builder small_image() {
  // The builder comes back with data but no sections, so the caller still adds them, for instance
  // with standard(), before build().
  E01Builder b;
  Bytes data = noise(3 * 32768 + 4096, 7);
  std::fill(data.begin() + 32768, data.begin() + 65536, 0);
  b.set_data(std::move(data));
  b.compress = [](std::uint64_t k) { return k == 1; };
  return b;
}

inline zephrin::block::SharedSource memory(Bytes bytes) {
  return std::make_shared<zephrin::block::MemorySource>(std::move(bytes));
}

inline ImageResult<std::shared_ptr<const EwfImage>> open_bytes(Bytes bytes) {
  return ewf_reader_open(memory(std::move(bytes)), kPath);
}

inline std::string open_error(Bytes bytes) {
  auto r = open_bytes(std::move(bytes));
  return r ? std::string("opened") : r.error().message();
}

inline Bytes read_all(const zephrin::block::BlockSource& s, std::uint64_t offset, std::uint64_t n) {
  // A failed read marks the test as failed and returns empty bytes, so the test carries on.
  auto r = zephrin::block::read_exact_at(s, offset, n);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : Bytes{};
}

inline std::string read_error(const zephrin::block::BlockSource& s, std::uint64_t offset,
                              std::uint64_t n) {
  Bytes buf(n);
  auto r = s.read_at(offset, buf);
  // Any success gives "read", whatever byte count was returned.
  return r ? std::string("read") : r.error().message();
}

// A backing source that counts reads per offset and can be slowed or made
// to throw, so tests can watch what the reader fetches.
class ProbeSource final : public zephrin::block::BlockSource {
 public:
  explicit ProbeSource(Bytes bytes) : inner_(std::move(bytes)) {}
  kld::base::Uuid id() const override { return inner_.id(); }
  std::uint64_t len() const override { return inner_.len(); }
  const zephrin::block::BlockGeometry& geometry() const override { return inner_.geometry(); }
  std::string description() const override { return "probe"; }
  zephrin::block::BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> buf) const override {
    {
      // The lock covers only the count, so slowed reads can overlap. Counting comes first, so a
      // read that then throws is counted too.
      std::lock_guard g(mutex_);
      ++reads_[offset];
    }
    if (throw_reads.load()) throw std::runtime_error("backing failed abnormally");
    if (auto ms = delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return inner_.read_at(offset, buf);
  }
  int reads_at(std::uint64_t offset) const {
    std::lock_guard g(mutex_);
    // Matches only reads that began exactly at offset, not those that merely covered it.
    auto it = reads_.find(offset);
    return it == reads_.end() ? 0 : it->second;
  }
  // Atomic, so a test can change them while other threads are reading.
  std::atomic<int> delay_ms{0};
  std::atomic<bool> throw_reads{false};

 private:
  zephrin::block::MemorySource inner_;
  mutable std::mutex mutex_;
  mutable std::map<std::uint64_t, int> reads_;
};

}  // namespace zephrin::image::testing::ewf
