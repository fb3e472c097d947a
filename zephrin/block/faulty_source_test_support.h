// The faulty source the tests share: bytes in memory whose reads fail where
// the test says (an I/O error in chosen ranges, a refusal in another), that
// can claim more bytes than it holds or hold some in memory for held_at, and
// that keeps count of its reads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "zephrin/block/block_source.h"

namespace zephrin::block::testing {

// In-memory bytes; reads overlapping `bad` fail with an I/O error, reads
// above 16 MiB are refused as every real source refuses them.
class FaultySource final : public BlockSource {
 public:
  struct Range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  explicit FaultySource(std::vector<std::uint8_t> bytes, std::vector<Range> bad = {},
                        std::optional<Range> denied = std::nullopt)
      : bytes_(std::move(bytes)),
        bad_(std::move(bad)),
        denied_(denied),
        id_(kld::base::uuid_v4()) {}

  kld::base::Uuid id() const override { return id_; }
  std::uint64_t len() const override { return claimed_.value_or(bytes_.size()); }
  const BlockGeometry& geometry() const override { return geometry_; }
  std::string description() const override { return "faulty"; }
  BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                     std::span<std::uint8_t> buf) const override {
    reads_.fetch_add(1);
    bytes_read_.fetch_add(buf.size());
    std::uint64_t seen = largest_.load();
    while (buf.size() > seen && !largest_.compare_exchange_weak(seen, buf.size())) {
    }
    if (auto ok = check_read_request(offset, buf.size(), len()); !ok)
      return std::unexpected(ok.error());
    auto overlaps = [&](const Range& r) {
      return offset < r.offset + r.length && r.offset < offset + buf.size();
    };
    if (denied_ && overlaps(*denied_)) return std::unexpected(BlockError::permission_denied());
    for (const auto& r : bad_) {
      if (overlaps(r))
        return std::unexpected(BlockError::io(kld::platform::IoError{5, "Input/output error"}));
    }
    if (offset >= bytes_.size()) return 0;
    const std::uint64_t n = std::min<std::uint64_t>(buf.size(), bytes_.size() - offset);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), n, buf.begin());
    return n;
  }

  // Claims more bytes than it holds, as a file cut short after it was
  // opened: reads past the real end come back short.
  void claim_length(std::uint64_t n) { claimed_ = n; }
  // Holds `r` of its bytes in memory (BlockSource::held_at), as the deep
  // scan's window reader holds what it kept.
  void hold(Range r) { held_ = r; }
  std::optional<std::span<const std::uint8_t>> held_at(std::uint64_t offset,
                                                       std::uint64_t len) const override {
    if (!held_ || offset < held_->offset || offset - held_->offset > held_->length ||
        held_->length - (offset - held_->offset) < len ||
        held_->offset + held_->length > bytes_.size())
      return std::nullopt;
    return std::span<const std::uint8_t>(bytes_).subspan(offset, len);
  }

  std::uint64_t reads() const { return reads_.load(); }
  std::uint64_t bytes_read() const { return bytes_read_.load(); }
  std::uint64_t largest_read() const { return largest_.load(); }
  void reset_counts() {
    reads_ = 0;
    bytes_read_ = 0;
    largest_ = 0;
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<Range> bad_;
  std::optional<Range> denied_;
  std::optional<std::uint64_t> claimed_;
  std::optional<Range> held_;
  kld::base::Uuid id_;
  BlockGeometry geometry_;
  mutable std::atomic<std::uint64_t> reads_{0};
  mutable std::atomic<std::uint64_t> bytes_read_{0};
  mutable std::atomic<std::uint64_t> largest_{0};
};

}  // namespace zephrin::block::testing
