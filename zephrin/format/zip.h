// ZIP: the record layouts, the forward walk over the records from a first
// local file header to the end-of-central-directory record, the search for
// that record at the end of an archive, the central directory it points at,
// and the naming of packages built on ZIP by their entry names. Entry data is
// skipped by its declared size or checksummed, never inflated.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "zephrin/format/window.h"

namespace zephrin::format {

inline constexpr std::uint32_t ZIP_LOCAL_HEADER = 0x04034b50;
inline constexpr std::uint32_t ZIP_CENTRAL_HEADER = 0x02014b50;
inline constexpr std::uint32_t ZIP64_END_RECORD = 0x06064b50;
inline constexpr std::uint32_t ZIP64_END_LOCATOR = 0x07064b50;
inline constexpr std::uint32_t ZIP_DESCRIPTOR = 0x08074b50;
inline constexpr std::uint32_t ZIP_END_RECORD = 0x06054b50;

inline constexpr std::uint64_t ZIP_LOCAL_HEADER_LEN = 30;
inline constexpr std::uint64_t ZIP_CENTRAL_HEADER_LEN = 46;
inline constexpr std::uint64_t ZIP_END_RECORD_LEN = 22;

// The fixed part of a local file header.
struct ZipLocalHeader {
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint16_t name_len = 0;
  std::uint16_t extra_len = 0;

  static ZipLocalHeader from(kld::base::Fixed<ZIP_LOCAL_HEADER_LEN> bytes);
  bool sizes_follow() const { return (flags & 0x0008) != 0; }
  // Where the entry's data starts for a header at `offset` (saturating).
  std::uint64_t data_offset(std::uint64_t offset) const;
};

// The lengths behind a central header's fixed part, which end at byte 34.
struct ZipCentralLengths {
  std::uint16_t name_len = 0;
  std::uint16_t extra_len = 0;
  std::uint16_t comment_len = 0;
  template <std::size_t N>
  requires(N >= 34) static ZipCentralLengths from(const kld::base::Fixed<N>& b) {
    return ZipCentralLengths{b.template le16<28>(), b.template le16<30>(), b.template le16<32>()};
  }
  std::uint64_t record_len() const;
};

// The fixed part of a central directory header.
struct ZipCentralHeader {
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  ZipCentralLengths lengths;
  std::uint16_t start_disk = 0;
  std::uint32_t local_header_offset = 0;

  static ZipCentralHeader from(kld::base::Fixed<ZIP_CENTRAL_HEADER_LEN> bytes);
};

struct ZipCentralEntry {
  std::string name;
  std::uint64_t compressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;
};

struct ZipEndRecord {
  std::uint64_t offset = 0;  // of its signature
  std::uint16_t disk = 0;
  std::uint16_t directory_disk = 0;
  std::uint16_t disk_entries = 0;  // on this disk
  std::uint16_t total_entries = 0;
  std::uint32_t directory_size = 0;
  std::uint32_t directory_offset = 0;
  std::uint16_t comment_len = 0;

  // The record whose signature is at `offset`.
  static ZipEndRecord from(kld::base::Fixed<ZIP_END_RECORD_LEN> bytes, std::uint64_t offset);
};

// ---- the walk from the end: the end record, the directory, local headers

// The end record whose comment ends exactly at the window's end, searched
// backwards in its last `search_len` bytes; nullopt when there is none.
WindowResult<std::optional<ZipEndRecord>> find_zip_end_record(Window& window,
                                                              std::uint64_t search_len);

// The entries of a central directory held in memory, in order; nullopt when
// a record there is not a central header. A record cut by the end of the
// bytes is the last one (with its name when the name fits).
std::optional<std::vector<ZipCentralEntry>> zip_central_entries(Bytes directory);

// The local header at offset; nullopt when its fixed part does not fit before
// the window's end or its signature is missing.
WindowResult<std::optional<ZipLocalHeader>> zip_local_header_at(Window& window,
                                                                std::uint64_t offset);

// ---- the walk from the start

struct ZipRecord {
  enum class Kind {
    Local,           // a local header and its data (and its descriptor)
    LostDescriptor,  // a local header whose sizes follow in a descriptor never found
    Central,         // a central directory header
    Zip64End,        // a ZIP64 end record
    Zip64Locator,    // a ZIP64 end locator
    Descriptor,      // a data descriptor on its own
    End,             // the end record: the walk is over
    Unknown,         // any other signature: the walk is over
  };
  Kind kind = Kind::Unknown;
  std::uint64_t offset = 0;     // of the signature
  std::uint32_t signature = 0;  // as read
  // Where the next record starts; End: after the comment; LostDescriptor:
  // the start of the entry's data.
  std::uint64_t end = 0;
  bool descriptor_searched = false;  // Local: its descriptor was found by a search
};

struct ZipWalkLimits {
  std::uint64_t max_records = 0;
  std::uint64_t max_descriptor_candidates = 0;  // PK pairs tried in one search
  std::size_t max_names = 0;                    // names collected
  std::uint16_t max_name_bytes = 0;             // longer names are not collected
};

class ZipRecordWalker {
 public:
  // `start` is the first local header.
  ZipRecordWalker(Window& window, std::uint64_t start, std::uint64_t limit_end,
                  ZipWalkLimits limits)
      : window_(window), position_(start), limit_end_(limit_end), limits_(limits) {}

  // The next record, or nullopt once max_records were read, no further
  // signature fits before the limit end, or an End, Unknown or
  // LostDescriptor record ended the walk. An end record whose comment passes
  // the window's end is an End error.
  WindowResult<std::optional<ZipRecord>> next();
  std::uint64_t position() const { return position_; }
  // The entry names met: each local header's, each central header's not met
  // before, in order and max_names at the most.
  const std::vector<std::string>& names() const { return names_; }

 private:
  WindowResult<void> keep_name(std::uint64_t at, std::uint16_t len, bool unique);
  WindowResult<void> local(ZipRecord& record);
  WindowResult<std::optional<std::uint64_t>> find_descriptor_end(std::uint64_t data_start);

  Window& window_;
  std::uint64_t position_;
  std::uint64_t limit_end_;
  ZipWalkLimits limits_;
  std::uint64_t records_ = 0;
  bool ended_ = false;
  std::vector<std::string> names_;
};

// ---- packages

struct ZipPackage {
  std::string type_id;
  std::string description;
  std::string extension;
  bool operator==(const ZipPackage&) const = default;
};

// Office Open XML, OpenDocument and Java packages by exact, case-sensitive
// rules over entry names.
std::optional<ZipPackage> zip_package(std::span<const std::string> names);

}  // namespace zephrin::format
