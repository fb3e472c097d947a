// Open NTFS data streams: resident bytes, plain runs of clusters, or LZNT1
// compression units decoded through a one-unit cache.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "zephrin/block/block_source.h"
#include "zephrin/fs/stream.h"
#include "zephrin/ntfs/lznt1.h"
#include "zephrin/ntfs/ntfs_error.h"
#include "zephrin/ntfs/runlist.h"

namespace zephrin::ntfs {

// The last decoded compression unit, shared by a stream and its clones.
struct UnitCache {
  std::mutex mutex;
  std::optional<std::uint64_t> unit;
  std::vector<std::uint8_t> bytes;
  bool broken = false;  // a decode ended abnormally while the lock was held
};

class NtfsStream final : public zephrin::fs::ByteStream {
 public:
  enum class Form { Resident, NonResident, Lznt1 };

  struct ResidentData {
    std::shared_ptr<const std::vector<std::uint8_t>> value;
  };
  struct NonResidentData {
    std::uint32_t cluster_size = 1;
    std::uint64_t readable_limit = 0;  // min(data size, initialized size)
    zephrin::block::SharedSource source;
    std::shared_ptr<const std::vector<DataRun>> runs;  // sorted by first VCN
  };
  struct Lznt1Data {
    std::uint32_t cluster_size = 1;
    std::uint64_t initialized_size = 0;
    std::uint64_t allocated_clusters = 0;
    zephrin::block::SharedSource source;
    std::shared_ptr<const std::vector<DataRun>> runs;
    std::shared_ptr<UnitCache> cache;
  };

  Form form() const { return static_cast<Form>(data_.index()); }
  std::uint64_t length() const { return length_; }
  const ResidentData* resident() const { return std::get_if<ResidentData>(&data_); }
  const NonResidentData* nonresident() const { return std::get_if<NonResidentData>(&data_); }
  const Lznt1Data* lznt1() const { return std::get_if<Lznt1Data>(&data_); }

  // Reads min(buf.size(), length - offset) bytes without moving the position.
  NtfsResult<std::uint64_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const;

  // Sequential reading: failures are I/O errors carrying the NtfsError text.
  zephrin::fs::StreamResult<std::uint64_t> read(std::span<std::uint8_t> buf) override;
  zephrin::fs::StreamResult<std::uint64_t> seek(zephrin::fs::SeekFrom target) override;

  // Shares everything but the position, which starts at 0.
  NtfsStream clone() const { return NtfsStream(data_, length_); }

 private:
  friend NtfsStream open_resident_stream(std::vector<std::uint8_t> value);
  friend NtfsStream open_nonresident_stream(zephrin::block::SharedSource source,
                                            std::uint32_t cluster_size, std::vector<DataRun> runs,
                                            std::uint64_t data_size,
                                            std::uint64_t initialized_size);
  friend NtfsResult<NtfsStream> open_lznt1_stream(
      zephrin::block::SharedSource source, std::uint32_t cluster_size,
      std::uint64_t volume_clusters, std::vector<DataRun> runs, std::uint64_t data_size,
      std::uint64_t initialized_size, std::uint64_t allocated_size, std::uint64_t compressed_size,
      std::uint8_t compression_unit, const std::array<std::uint8_t, 32>& expected_digest);

  using Data = std::variant<ResidentData, NonResidentData, Lznt1Data>;
  NtfsStream(Data data, std::uint64_t length) : data_(std::move(data)), length_(length) {}

  NtfsResult<std::uint64_t> read_nonresident(const NonResidentData& d, std::uint64_t offset,
                                             std::span<std::uint8_t> buf) const;
  NtfsResult<std::uint64_t> read_lznt1(const Lznt1Data& d, std::uint64_t offset,
                                       std::span<std::uint8_t> buf) const;

  Data data_;
  std::uint64_t length_ = 0;
  std::uint64_t position_ = 0;
};

NtfsStream open_resident_stream(std::vector<std::uint8_t> value);
// Runs are sorted by first VCN (stable) once, here.
NtfsStream open_nonresident_stream(zephrin::block::SharedSource source, std::uint32_t cluster_size,
                                   std::vector<DataRun> runs, std::uint64_t data_size,
                                   std::uint64_t initialized_size);
// Re-checks the layout and requires the digest the descriptor was built with.
NtfsResult<NtfsStream> open_lznt1_stream(
    zephrin::block::SharedSource source, std::uint32_t cluster_size, std::uint64_t volume_clusters,
    std::vector<DataRun> runs, std::uint64_t data_size, std::uint64_t initialized_size,
    std::uint64_t allocated_size, std::uint64_t compressed_size, std::uint8_t compression_unit,
    const std::array<std::uint8_t, 32>& expected_digest);

inline NtfsResult<std::uint64_t> ntfs_stream_read_at(const NtfsStream& stream, std::uint64_t offset,
                                                     std::span<std::uint8_t> buf) {
  return stream.read_at(offset, buf);
}
inline NtfsStream clone_ntfs_stream(const NtfsStream& stream) { return stream.clone(); }

// The whole stream in memory; longer than `limit` is refused before reading.
NtfsResult<std::vector<std::uint8_t>> read_stream_to_vec(const NtfsStream& stream,
                                                         std::uint64_t limit);

// One compression unit of an LZNT1 stream, `valid` bytes long (internal step,
// exposed for tests).
NtfsResult<std::vector<std::uint8_t>> read_compression_unit(const NtfsStream::Lznt1Data& d,
                                                            std::uint64_t unit,
                                                            std::uint64_t valid);

}  // namespace zephrin::ntfs
