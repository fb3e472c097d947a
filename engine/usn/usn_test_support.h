// Hand-made change journals for the tests: USN_RECORD_V2 records laid into
// 4096-byte pages, and an in-memory NTFS volume with $Volume, $Extend and a
// $UsnJrnl record whose $J and $Max the test chooses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/usn/usn_record.h"
#include "zephrin/ntfs/ntfs_test_support.h"
#include "zephrin/ntfs/volume.h"

namespace kld::engine::testing {

using zephrin::ntfs::testing::Bytes;
using zephrin::ntfs::testing::file_name_value;
using zephrin::ntfs::testing::NonResidentSpec;
using zephrin::ntfs::testing::put16;
using zephrin::ntfs::testing::put32;
using zephrin::ntfs::testing::put64;
using zephrin::ntfs::testing::RecordBuilder;
using zephrin::ntfs::testing::runlist;
using zephrin::ntfs::testing::utf16;
using zephrin::ntfs::testing::VolumeImage;

inline constexpr std::int64_t EVENT_TIME = 133'000'000'000'000'000;

struct UsnSpec {
  std::uint64_t record = 0;
  std::uint16_t sequence = 1;
  std::uint64_t parent = 5;
  std::uint16_t parent_sequence = 5;
  std::uint32_t reason = USN_REASON_FILE_CREATE;
  std::uint32_t attributes = 0x20;
  std::u16string name = u"file.txt";
  std::int64_t timestamp = EVENT_TIME;
  std::uint16_t major = 2;
  std::uint16_t minor = 0;
};

inline std::uint32_t usn_record_length(const UsnSpec& s) {
  return static_cast<std::uint32_t>((USN_RECORD_HEADER_SIZE + 2 * s.name.size() + 7) & ~7ull);
}

// One record at `usn`, its length a multiple of 8.
inline Bytes usn_record(const UsnSpec& s, std::uint64_t usn) {
  const std::uint32_t length = usn_record_length(s);
  Bytes b(length, 0);
  put32(b, 0, length);
  put16(b, 4, s.major);
  put16(b, 6, s.minor);
  put64(b, 8, s.record | (std::uint64_t{s.sequence} << 48));
  put64(b, 16, s.parent | (std::uint64_t{s.parent_sequence} << 48));
  put64(b, 24, usn);
  put64(b, 32, static_cast<std::uint64_t>(s.timestamp));
  put32(b, 40, s.reason);
  put32(b, 52, s.attributes);
  put16(b, 56, static_cast<std::uint16_t>(2 * s.name.size()));
  put16(b, 58, USN_RECORD_HEADER_SIZE);
  Bytes n = utf16(s.name);
  std::copy(n.begin(), n.end(), b.begin() + USN_RECORD_HEADER_SIZE);
  return b;
}

// $J bytes: records appended in order, a record that does not fit in the
// rest of its page starting the next one, as the system writes them.
class JournalBytes {
 public:
  explicit JournalBytes(std::uint64_t start = 0) : start_(start) {}
  // The record's USN.
  std::uint64_t add(const UsnSpec& s) {
    const std::uint32_t length = usn_record_length(s);
    const std::uint64_t in_page = bytes_.size() % USN_PAGE_SIZE;
    if (in_page + length > USN_PAGE_SIZE) bytes_.resize(bytes_.size() + USN_PAGE_SIZE - in_page);
    const std::uint64_t usn = start_ + bytes_.size();
    Bytes r = usn_record(s, usn);
    bytes_.insert(bytes_.end(), r.begin(), r.end());
    return usn;
  }
  void raw(const Bytes& b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
  void pad_page() {
    if (bytes_.size() % USN_PAGE_SIZE)
      bytes_.resize(bytes_.size() + USN_PAGE_SIZE - bytes_.size() % USN_PAGE_SIZE);
  }
  Bytes& bytes() { return bytes_; }
  std::uint64_t start() const { return start_; }
  std::uint64_t end() const { return start_ + bytes_.size(); }

 private:
  std::uint64_t start_;
  Bytes bytes_;
};

// The 32-byte $Max value.
inline Bytes max_value(std::uint64_t maximum = 32 << 20, std::uint64_t delta = 4 << 20,
                       std::uint64_t id = 0x01D9AABBCCDDEEFF, std::uint64_t lowest = 0) {
  Bytes v(32, 0);
  put64(v, 0, maximum);
  put64(v, 8, delta);
  put64(v, 16, id);
  put64(v, 24, lowest);
  return v;
}

inline Bytes volume_information(std::uint16_t flags) {
  Bytes v(12, 0);
  v[8] = 3;
  v[9] = 1;
  put16(v, 10, flags);
  return v;
}

// A volume with the system records the reader walks through: $Volume (3),
// the root (5, sequence 5), $Extend (11, sequence 11) and a journal record.
class UsnVolume {
 public:
  static constexpr std::uint64_t kJournalRecord = 40;
  static constexpr std::uint16_t kJournalSequence = 2;

  explicit UsnVolume(std::uint64_t clusters = 2048, std::uint64_t records = 64)
      : image_(records, clusters) {
    set_volume_flags(0);
    image_.set_record(11, RecordBuilder(11)
                              .sequence(11)
                              .flags(3)
                              .resident(0x30, file_name_value(5, 5, u"$Extend", 3, 0x10000006))
                              .build());
  }

  void set_volume_flags(std::uint16_t flags) {
    image_.set_record(3, RecordBuilder(3)
                             .sequence(3)
                             .resident(0x30, file_name_value(5, 5, u"$Volume", 3))
                             .resident(0x70, volume_information(flags))
                             .build());
  }

  // The journal record made by `fill`, which adds the $DATA attributes.
  template <typename Fill>
  void set_journal(Fill fill, std::uint64_t record = kJournalRecord,
                   std::uint16_t sequence = kJournalSequence, std::uint16_t flags = 1) {
    RecordBuilder r(record);
    r.sequence(sequence).flags(flags).resident(0x30, file_name_value(11, 11, u"$UsnJrnl", 3, 0x26));
    fill(r);
    image_.set_record(record, r.build());
  }

  // $J stored from the first data cluster on: `sparse_clusters` of hole,
  // then the bytes (padded to whole clusters); valid length = hole + size
  // unless given. With $Max unless `max` is empty.
  void set_nonresident_journal(const Bytes& data, std::uint64_t sparse_clusters = 0,
                               std::optional<Bytes> max = max_value(),
                               std::optional<std::uint64_t> valid = std::nullopt) {
    const std::uint64_t cs = VolumeImage::kCluster;
    const std::uint64_t data_clusters = (data.size() + cs - 1) / cs;
    image_.put(image_.data_lcn() * cs, data);
    std::vector<std::pair<std::uint32_t, std::optional<std::int32_t>>> runs;
    if (sparse_clusters)
      runs.push_back({static_cast<std::uint32_t>(sparse_clusters), std::nullopt});
    if (data_clusters)
      runs.push_back({static_cast<std::uint32_t>(data_clusters),
                      static_cast<std::int32_t>(image_.data_lcn())});
    const std::uint64_t clusters = sparse_clusters + data_clusters;
    const std::uint64_t size = valid.value_or(sparse_clusters * cs + data.size());
    set_journal([&](RecordBuilder& r) {
      r.nonresident(
          0x80,
          NonResidentSpec(runlist(runs), 0, clusters ? clusters - 1 : 0, clusters * cs, size, size),
          u"$J", 0x8000);
      if (max) r.resident(0x80, *max, u"$Max");
    });
  }

  void set_resident_journal(const Bytes& data, std::optional<Bytes> max = max_value()) {
    set_journal([&](RecordBuilder& r) {
      r.resident(0x80, data, u"$J");
      if (max) r.resident(0x80, *max, u"$Max");
    });
  }

  // A plain file or directory record named `name` under (parent, seq).
  void set_file(std::uint64_t record, std::uint16_t sequence, std::uint16_t flags,
                std::uint64_t parent = 5, std::uint16_t parent_sequence = 5,
                const std::u16string& name = u"file.txt") {
    image_.set_record(record, RecordBuilder(record)
                                  .sequence(sequence)
                                  .flags(flags)
                                  .resident(0x30, file_name_value(parent, parent_sequence, name))
                                  .build());
  }

  VolumeImage& image() { return image_; }

  zephrin::ntfs::SharedVolume open() const {
    auto v = zephrin::ntfs::open_ntfs_volume(image_.source());
    if (!v) return nullptr;
    return *v;
  }

 private:
  VolumeImage image_;
};

}  // namespace kld::engine::testing
