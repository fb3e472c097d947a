// The in-memory source the tests share: any length, zero everywhere but
// where written (pages are made on first write), with the faults a test may
// place at chosen offsets. It counts its reads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/uuid.h"
#include "zephrin/block/block_source.h"

namespace zephrin::block::testing {

class SparseSource final : public BlockSource {
 public:
  explicit SparseSource(std::uint64_t length) : length_(length), id_(kld::base::uuid_v4()) {}
  // The pieces written at their offsets.
  SparseSource(std::uint64_t length,
               const std::map<std::uint64_t, std::vector<std::uint8_t>>& pieces)
      : SparseSource(length) {
    for (const auto& [offset, bytes] : pieces) write(offset, bytes);
  }

  void write(std::uint64_t offset, std::span<const std::uint8_t> data) {
    for (std::size_t i = 0; i < data.size();) {
      const std::uint64_t at = offset + i;
      auto& page = pages_[at / PAGE];
      if (page.empty()) page.resize(PAGE, 0);
      const std::size_t in = static_cast<std::size_t>(at % PAGE);
      const std::size_t n = std::min<std::size_t>(PAGE - in, data.size() - i);
      std::memcpy(page.data() + in, data.data() + i, n);
      i += n;
    }
  }
  std::uint8_t byte(std::uint64_t at) const {
    auto it = pages_.find(at / PAGE);
    return it == pages_.end() ? 0 : it->second[at % PAGE];
  }
  void set_length(std::uint64_t length) { length_ = length; }
  // Reads that touch this range fail with an I/O error.
  void fail_range(std::uint64_t offset, std::uint64_t length) {
    failures_.push_back({offset, length});
  }
  // A read that starts at `offset` finds the source unavailable.
  void fail_at(std::uint64_t offset) { unavailable_at_ = offset; }
  // A read that starts at `offset` answers one byte short.
  void short_read_at(std::uint64_t offset) { short_at_ = offset; }
  // Every read asked, answered or not.
  mutable std::uint64_t reads = 0;

  kld::base::Uuid id() const override { return id_; }
  std::uint64_t len() const override { return length_; }
  const BlockGeometry& geometry() const override { return geometry_; }
  std::string description() const override { return "sparse"; }
  BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                     std::span<std::uint8_t> buf) const override {
    ++reads;
    if (auto ok = check_read_request(offset, buf.size(), length_); !ok)
      return std::unexpected(ok.error());
    for (const auto& [o, l] : failures_)
      if (offset < o + l && o < offset + buf.size())
        return std::unexpected(BlockError::io({5, "Input/output error"}));
    if (unavailable_at_ == offset) return std::unexpected(BlockError::unavailable());
    for (std::size_t i = 0; i < buf.size();) {
      const std::uint64_t at = offset + i;
      const std::size_t in = static_cast<std::size_t>(at % PAGE);
      const std::size_t n = std::min<std::size_t>(PAGE - in, buf.size() - i);
      auto it = pages_.find(at / PAGE);
      if (it == pages_.end())
        std::memset(buf.data() + i, 0, n);
      else
        std::memcpy(buf.data() + i, it->second.data() + in, n);
      i += n;
    }
    if (short_at_ == offset && !buf.empty()) return buf.size() - 1;
    return buf.size();
  }

 private:
  static constexpr std::uint64_t PAGE = 4096;
  std::uint64_t length_;
  kld::base::Uuid id_;
  BlockGeometry geometry_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> pages_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> failures_;
  std::optional<std::uint64_t> unavailable_at_, short_at_;
};

}  // namespace zephrin::block::testing
