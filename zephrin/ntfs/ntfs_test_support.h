// Hand-made NTFS structures for the tests: FILE records with attributes and
// a valid update sequence, boot sectors, runlists and LZNT1 chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "zephrin/block/memory.h"

namespace zephrin::ntfs::testing {

using Bytes = std::vector<std::uint8_t>;

// These helpers write in place and never grow the buffer, so it must already reach past off plus
// the value's width.
inline void put16(Bytes& b, std::size_t off, std::uint16_t v) {
  kld::base::put_le(std::span(b), off, v);
}
inline void put32(Bytes& b, std::size_t off, std::uint32_t v) {
  kld::base::put_le(std::span(b), off, v);
}
inline void put64(Bytes& b, std::size_t off, std::uint64_t v) {
  kld::base::put_le(std::span(b), off, v);
}

// Writes each code unit low byte first, with no terminator and no surrogate check, so tests can
// plant malformed names.
inline Bytes utf16(const std::u16string& s) {
  Bytes out;
  for (char16_t c : s) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

// A 512-byte NTFS boot sector with the given geometry.
inline Bytes boot_sector(std::uint16_t bytes_per_sector = 512, std::uint8_t spc = 8,
                         std::uint64_t total_sectors = 16384, std::uint64_t mft_lcn = 4,
                         std::uint64_t mirror_lcn = 8, std::uint8_t record_byte = 0xF6) {
  // Starting from zeros matters: the parser refuses a sector whose FAT-only fields are set. The
  // default geometry gives 8 * 512 = 4096-byte clusters and 16384 / 8 = 2048 of them.
  Bytes b(512, 0);
  const char* oem = "NTFS    ";
  for (int i = 0; i < 8; ++i) b[3 + i] = static_cast<std::uint8_t>(oem[i]);
  put16(b, 0x0B, bytes_per_sector);
  b[0x0D] = spc;
  b[0x15] = 0xF8;
  put64(b, 0x28, total_sectors);
  put64(b, 0x30, mft_lcn);
  put64(b, 0x38, mirror_lcn);
  // Read as a signed byte, 0xF6 is -10, which means 2^10 = 1024 bytes per record.
  b[0x40] = record_byte;
  // A positive value counts clusters, so index records are one cluster long.
  b[0x44] = 1;
  put64(b, 0x48, 0x1234);
  // Stored little-endian, this puts 55 at byte 510 and AA at 511.
  put16(b, 510, 0xAA55);
  return b;
}

// Header fields of a non-resident attribute, written out as given. Nothing is derived or compared,
// so a test can state sizes and VCNs that contradict each other.
struct NonResidentSpec {
  NonResidentSpec(Bytes runs, std::uint64_t start, std::uint64_t last, std::uint64_t alloc,
                  std::uint64_t data_size, std::uint64_t init,
                  std::optional<std::uint64_t> compressed_size = std::nullopt,
                  std::uint16_t unit = 0)
      : runlist(std::move(runs)),
        starting_vcn(start),
        last_vcn(last),
        allocated(alloc),
        data(data_size),
        initialized(init),
        compressed(compressed_size),
        compression_unit(unit) {}
  Bytes runlist;
  std::uint64_t starting_vcn = 0;
  // Inclusive: VCNs 0 to 15 are 16 clusters.
  std::uint64_t last_vcn = 0;
  std::uint64_t allocated = 0;
  std::uint64_t data = 0;
  std::uint64_t initialized = 0;
  // Having a value here lengthens the header from 0x40 to 0x48 bytes, whatever the attribute flags
  // say.
  std::optional<std::uint64_t> compressed;
  // A power of two in clusters: 4 stands for 16 clusters.
  std::uint16_t compression_unit = 0;
};

// Collects header fields and finished attributes through chained setters; build() lays them out.
// Attributes keep the order of the calls and aren't sorted by type. As build() is const, one
// builder can be built, extended and built again.
class RecordBuilder {
 public:
  explicit RecordBuilder(std::uint64_t number = 0, std::uint32_t size = 1024,
                         std::uint32_t stride = 512)
      : number_(number), size_(size), stride_(stride) {}

  RecordBuilder& sequence(std::uint16_t s) {
    sequence_ = s;
    return *this;
  }
  RecordBuilder& flags(std::uint16_t f) {
    flags_ = f;
    return *this;
  }
  RecordBuilder& links(std::uint16_t n) {
    links_ = n;
    return *this;
  }
  // The record number takes the low 48 bits and the sequence the top 16, so a number of 2^48 or
  // more would spill into the sequence.
  RecordBuilder& base(std::uint64_t record, std::uint16_t seq) {
    base_ = record | (static_cast<std::uint64_t>(seq) << 48);
    return *this;
  }

  RecordBuilder& resident(std::uint32_t type, const Bytes& value, std::u16string name = u"",
                          std::uint16_t attr_flags = 0) {
    const std::size_t name_off = 0x18;
    const std::size_t value_off = align8(name_off + 2 * name.size());
    // The buffer gets its final, 8-byte aligned size first because head() stores a.size() as the
    // length. With the name "ads" the value starts at align8(24 + 6) = 32, and 5 value bytes make
    // the attribute 40 long.
    Bytes a(align8(value_off + value.size()), 0);
    head(a, type, false, name, name_off, attr_flags);
    put32(a, 0x10, static_cast<std::uint32_t>(value.size()));
    put16(a, 0x14, static_cast<std::uint16_t>(value_off));
    std::copy(value.begin(), value.end(), a.begin() + static_cast<std::ptrdiff_t>(value_off));
    attrs_.push_back(std::move(a));
    return *this;
  }

  RecordBuilder& nonresident(std::uint32_t type, const NonResidentSpec& s,
                             std::u16string name = u"", std::uint16_t attr_flags = 0) {
    const std::size_t header = s.compressed ? 0x48 : 0x40;
    const std::size_t run_off = align8(header + 2 * name.size());
    // The padding becomes part of what a reader sees as the runlist: 4 bytes after a 0x48 header
    // end at 76, the attribute at 80, so the parser reports 8 runlist bytes.
    Bytes a(align8(run_off + s.runlist.size()), 0);
    head(a, type, true, name, header, attr_flags);
    put64(a, 0x10, s.starting_vcn);
    put64(a, 0x18, s.last_vcn);
    put16(a, 0x20, static_cast<std::uint16_t>(run_off));
    put16(a, 0x22, s.compression_unit);
    put64(a, 0x28, s.allocated);
    put64(a, 0x30, s.data);
    put64(a, 0x38, s.initialized);
    if (s.compressed) put64(a, 0x40, *s.compressed);
    std::copy(s.runlist.begin(), s.runlist.end(), a.begin() + static_cast<std::ptrdiff_t>(run_off));
    attrs_.push_back(std::move(a));
    return *this;
  }

  // Raw attribute bytes, for malformed cases.
  RecordBuilder& raw(Bytes a) {
    // Length and alignment are left alone, but build() still stamps the instance id at 0x0E when
    // there are at least 16 bytes.
    attrs_.push_back(std::move(a));
    return *this;
  }
  RecordBuilder& no_end_marker() {
    end_marker_ = false;
    return *this;
  }

  // Lays out header, attributes and end marker, then applies the update sequence. The caller keeps
  // the attributes and marker within size_, and size_ a multiple of stride_.
  Bytes build() const {
    Bytes r(size_, 0);
    r[0] = 'F';
    r[1] = 'I';
    r[2] = 'L';
    r[3] = 'E';
    const std::uint16_t sectors = static_cast<std::uint16_t>(size_ / stride_);
    put16(r, 0x04, 0x30);
    // The array holds the update sequence number itself plus one saved tail per sector, so 3
    // entries for 1024 bytes.
    put16(r, 0x06, static_cast<std::uint16_t>(sectors + 1));
    put16(r, 0x10, sequence_);
    put16(r, 0x12, links_);
    // For two sectors this is align8(48 + 6) = 56, the offset that the attribute errors in the
    // tests name.
    const std::size_t first = align8(0x30 + 2 * (sectors + 1));
    put16(r, 0x14, static_cast<std::uint16_t>(first));
    put16(r, 0x16, flags_);
    put64(r, 0x20, base_);
    put16(r, 0x28, static_cast<std::uint16_t>(attrs_.size() + 1));
    put32(r, 0x2C, static_cast<std::uint32_t>(number_));
    std::size_t at = first;
    for (std::size_t i = 0; i < attrs_.size(); ++i) {
      Bytes a = attrs_[i];
      // Stamped on a copy, so attrs_ stays as the caller gave it. Attributes too short to hold the
      // field are skipped.
      if (a.size() >= 0x10) put16(a, 0x0E, static_cast<std::uint16_t>(i));
      std::copy(a.begin(), a.end(), r.begin() + static_cast<std::ptrdiff_t>(at));
      at += a.size();
    }
    if (end_marker_) {
      put32(r, at, 0xFFFFFFFF);
      // The marker itself takes 4 bytes; counting 8 keeps the used size aligned.
      at += 8;
    }
    put32(r, 0x18, static_cast<std::uint32_t>(at));
    put32(r, 0x1C, size_);
    // Protect each sector's tail with the update sequence number.
    const std::uint16_t usn = 0x0007;
    put16(r, 0x30, usn);
    // This has to be the last step, since it moves each sector's real tail into the array and
    // overwrites it. In a 1024-byte record the bytes at 510 go to 0x32 and those at 1022 to 0x34.
    for (std::uint16_t i = 0; i < sectors; ++i) {
      const std::size_t tail = (i + 1u) * stride_ - 2;
      r[0x30 + 2 * (i + 1u)] = r[tail];
      r[0x30 + 2 * (i + 1u) + 1] = r[tail + 1];
      put16(r, tail, usn);
    }
    return r;
  }

  // Instance ids are the attribute's position; exposed for list entries.
  static std::size_t align8(std::size_t v) { return (v + 7) & ~std::size_t{7}; }

 private:
  static void head(Bytes& a, std::uint32_t type, bool nonres, const std::u16string& name,
                   std::size_t name_off, std::uint16_t attr_flags) {
    put32(a, 0, type);
    put32(a, 4, static_cast<std::uint32_t>(a.size()));
    a[8] = nonres ? 1 : 0;
    a[9] = static_cast<std::uint8_t>(name.size());
    put16(a, 0x0A, name.empty() ? 0 : static_cast<std::uint16_t>(name_off));
    put16(a, 0x0C, attr_flags);
    Bytes n = utf16(name);
    std::copy(n.begin(), n.end(), a.begin() + static_cast<std::ptrdiff_t>(name_off));
  }

  std::uint64_t number_;
  std::uint32_t size_;
  std::uint32_t stride_;
  std::uint16_t sequence_ = 1;
  std::uint16_t flags_ = 0x0001;
  std::uint16_t links_ = 1;
  std::uint64_t base_ = 0;
  std::vector<Bytes> attrs_;
  bool end_marker_ = true;
};

// A $FILE_NAME value.
inline Bytes file_name_value(std::uint64_t parent, std::uint16_t parent_seq,
                             const std::u16string& name, std::uint8_t name_space = 1,
                             std::uint32_t attributes = 0) {
  // The fixed part is 0x42 = 66 bytes, and the name follows it directly.
  Bytes v(0x42, 0);
  put64(v, 0, parent | (static_cast<std::uint64_t>(parent_seq) << 48));
  put64(v, 0x08, 132000000000000000ull);
  put32(v, 0x38, attributes);
  v[0x40] = static_cast<std::uint8_t>(name.size());
  v[0x41] = name_space;
  Bytes n = utf16(name);
  v.insert(v.end(), n.begin(), n.end());
  return v;
}

inline Bytes standard_information_value(std::uint32_t attributes = 0) {
  // The long, 72-byte form; the parser also takes 48 bytes and then leaves the later fields unset.
  Bytes v(72, 0);
  put64(v, 0, 132000000000000000ull);
  put32(v, 0x20, attributes);
  return v;
}

// One $ATTRIBUTE_LIST entry.
inline Bytes list_entry(std::uint32_t type, std::uint64_t vcn, std::uint64_t record,
                        std::uint16_t seq, std::uint16_t id, const std::u16string& name = u"") {
  // Entries are padded to 8 bytes: an unnamed one (26) and one named "ads" (26 + 6) both take 32.
  const std::size_t len = RecordBuilder::align8(26 + 2 * name.size());
  Bytes e(len, 0);
  put32(e, 0, type);
  put16(e, 4, static_cast<std::uint16_t>(len));
  e[6] = static_cast<std::uint8_t>(name.size());
  e[7] = 26;
  put64(e, 8, vcn);
  put64(e, 0x10, record | (static_cast<std::uint64_t>(seq) << 48));
  put16(e, 0x18, id);
  Bytes n = utf16(name);
  std::copy(n.begin(), n.end(), e.begin() + 26);
  return e;
}

}  // namespace zephrin::ntfs::testing

namespace zephrin::ntfs::testing {

// Runlist bytes of (length, LCN delta) pairs; a delta of nullopt is sparse.
inline Bytes runlist(
    const std::vector<std::pair<std::uint32_t, std::optional<std::int32_t>>>& runs) {
  Bytes b;
  for (const auto& [length, delta] : runs) {
    // The low nibble is the width of the length and the high nibble that of the LCN delta, so 0x44
    // stores both in 4 bytes and 0x04 has no delta, which makes the run sparse.
    b.push_back(delta ? 0x44 : 0x04);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    // Deltas count from the previous allocated run. The unsigned cast keeps the two's complement
    // bytes, so -2 becomes FE FF FF FF.
    if (delta)
      for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(*delta) >> (8 * i)));
  }
  b.push_back(0);
  return b;
}

// A whole volume in memory: 4096-byte clusters, 1024-byte records, the MFT
// at LCN 4 with `records` records in one run, $MFTMirr at LCN 2; records
// 0 ($MFT) and 5 (the root) are made, the rest are the test's.
class VolumeImage {
 public:
  static constexpr std::uint32_t kCluster = 4096;
  static constexpr std::uint64_t kMftLcn = 4;

  explicit VolumeImage(std::uint64_t records = 64, std::uint64_t clusters = 2048)
      : records_(records), bytes_(clusters * kCluster, 0) {
    Bytes boot = boot_sector(512, 8, clusters * 8, kMftLcn, 2, 0xF6);
    std::copy(boot.begin(), boot.end(), bytes_.begin());
    set_record(0, mft_record().build());
    set_record(
        5,
        RecordBuilder(5).sequence(5).flags(3).resident(0x30, file_name_value(5, 5, u".")).build());
    mirror_record0();
  }

  // Rounds up: 5 records are 5120 bytes and need 2 clusters. The default 64 records need 16, and
  // data_lcn() leaves 8 more clusters free, giving 4 + 16 + 8 = 28.
  std::uint64_t mft_clusters() const { return (records_ * 1024 + kCluster - 1) / kCluster; }
  // First cluster after the MFT, free for data.
  std::uint64_t data_lcn() const { return kMftLcn + mft_clusters() + 8; }

  // Returns the builder, not bytes, so a test can add attributes to record 0 before storing it.
  // The allocated size covers whole clusters while the data size is exactly the records.
  RecordBuilder mft_record() const {
    RecordBuilder r(0);
    r.resident(0x30, file_name_value(5, 5, u"$MFT", 3));
    r.nonresident(0x80, NonResidentSpec{runlist({{static_cast<std::uint32_t>(mft_clusters()),
                                                  static_cast<std::int32_t>(kMftLcn)}}),
                                        0, mft_clusters() - 1, mft_clusters() * kCluster,
                                        records_ * 1024, records_ * 1024});
    return r;
  }
  // Finds the slot by position, as the MFT is one contiguous run; n must be below the record
  // count. The mirror isn't updated, so after changing record 0 call mirror_record0() if the two
  // should agree.
  void set_record(std::uint64_t n, const Bytes& record) {
    std::copy(record.begin(), record.end(),
              bytes_.begin() + static_cast<std::ptrdiff_t>(kMftLcn * kCluster + n * 1024));
  }
  void mirror_record0() {
    std::copy_n(bytes_.begin() + kMftLcn * kCluster, 1024, bytes_.begin() + 2 * kCluster);
  }
  // Takes a byte offset, not an LCN: cluster 28 starts at 28 * 4096 = 114688.
  void put(std::uint64_t offset, const Bytes& data) {
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  Bytes& bytes() { return bytes_; }
  zephrin::block::SharedSource source() const {
    return std::make_shared<zephrin::block::MemorySource>(bytes_);
  }

 private:
  std::uint64_t records_;
  Bytes bytes_;
};

}  // namespace zephrin::ntfs::testing
