// Live files as owners of volume bytes, and the bounded incremental interval
// index the NTFS volume builds over them while it walks its MFT.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zephrin/fs/extent.h"
#include "zephrin/fs/object_id.h"

namespace zephrin::fs {

// A predicate without arguments; true stops the work in progress.
using StopPredicate = std::function<bool()>;

struct OwnerEntry {
  std::vector<Extent> extents;  // in file order
  std::optional<std::string> name;
  FileSystemObjectId id;
};

// Result of a bounded directory walk (FAT, exFAT).
struct DirectoryOwnerScan {
  std::vector<OwnerEntry> owners;
  std::uint64_t examined = 0;
  // Left at 0 by the FAT and exFAT walks.
  std::uint64_t secondary_count = 0;
  std::uint64_t skipped = 0;
  // Set to true by the FAT and exFAT walks and left so.
  bool walk_started = true;
  bool incomplete = false;
};

struct OwnerMatch {
  std::optional<std::string> name;
  FileSystemObjectId id;
  std::uint64_t bytes = 0;  // bytes of the query this owner covers
  bool operator==(const OwnerMatch&) const = default;
};

struct OwnerQuery {
  std::vector<OwnerMatch> owners;  // at most OWNER_LIST_LIMIT
  std::uint64_t indexed_to = 0;
  std::uint64_t wanted = 0;
  std::uint64_t work = 0;
  std::uint64_t owner_count = 0;
  std::uint64_t range_count = 0;
  std::uint64_t shard_count = 0;
  std::uint64_t matches = 0;
  std::uint64_t claimed_bytes = 0;
  bool index_limited = false;
  bool stopped = false;
};

// What one call of a record owner scan came to. A caller judging whether a
// deleted file's bytes are still its own must tell "busy" and "unavailable"
// apart from an answer with no owners: both mean the owners are unknown.
struct OwnerScanOutcome {
  enum class Status {
    Answered,     // `query` holds the index's answer
    Busy,         // another call holds the scan; owners are unknown now
    Unavailable,  // an earlier scan ended abnormally; owners stay unknown
    Unsupported,  // the file system has no record owner scan
  };
  Status status = Status::Unsupported;
  std::optional<OwnerQuery> query;
};

inline constexpr std::uint64_t OWNER_INDEX_MAX_RECORDS = 0x100000;
inline constexpr std::uint64_t OWNER_INDEX_MAX_SHARDS = 4096;
inline constexpr std::uint64_t OWNER_INDEX_MAX_OWNERS = 0x20000;
inline constexpr std::uint64_t OWNER_INDEX_MAX_RANGES = 0x80000;
inline constexpr std::uint64_t OWNER_INDEX_MAX_NAME_BYTES = 16 * 1024 * 1024;
inline constexpr std::uint64_t OWNER_QUERY_MAX_VISITS = 0x100000;
inline constexpr std::uint64_t OWNER_QUERY_MAX_RANGES = 65536;
inline constexpr std::size_t OWNER_LIST_LIMIT = 12;
inline constexpr std::uint64_t OWNER_QUERY_STOP_INTERVAL = 256;

struct OwnerRecord {
  std::optional<std::string> name;
  FileSystemObjectId id;
};

struct OwnerRun {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t owner = 0;  // position in the shard's owners
};

// One accepted batch; never changed after it is built.
struct OwnerShard {
  std::vector<OwnerRecord> owners;
  std::vector<OwnerRun> runs;  // by offset, then end, then owner
  // Implicit max-end tree: leaf leaf_base + i holds the end of run i.
  std::vector<std::uint64_t> tree;
  std::uint64_t leaf_base = 1;
};

OwnerShard build_owner_shard(std::vector<OwnerEntry> entries);

class OwnerIndex {
 public:
  // Takes the batch over; true when it was accepted. A refused batch is
  // dropped and the index is unchanged (apart from `limited`, which a batch
  // over the totals sets).
  bool add_batch(std::uint64_t start, std::uint64_t end, std::uint64_t record_count,
                 std::uint64_t work, std::vector<OwnerEntry> batch);

  OwnerQuery query(std::uint64_t wanted, const std::vector<Extent>& extents,
                   const FileSystemObjectId& examined, const StopPredicate& stop) const;

  const std::vector<OwnerShard>& shards() const { return shards_; }
  std::uint64_t cursor() const { return cursor_; }
  std::uint64_t record_count() const { return record_count_; }
  std::uint64_t work() const { return work_; }
  std::uint64_t owner_count() const { return owner_count_; }
  std::uint64_t range_count() const { return range_count_; }
  std::uint64_t name_bytes() const { return name_bytes_; }
  bool limited() const { return limited_; }

 private:
  std::vector<OwnerShard> shards_;
  std::uint64_t cursor_ = 0;
  std::uint64_t record_count_ = 0;
  std::uint64_t work_ = 0;
  std::uint64_t owner_count_ = 0;
  std::uint64_t range_count_ = 0;
  std::uint64_t name_bytes_ = 0;
  bool limited_ = false;
};

}  // namespace zephrin::fs
