// Test helpers for the format walkers: a byte builder for hand-made
// structures, a window that counts its reads and stop polls and can stop at a
// chosen poll, and a content stream that counts its seeks and reads and may
// hold fewer bytes than its caller claims.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "zephrin/format/window.h"

namespace zephrin::format::testing {

class Builder {
 public:
  Builder& u8(unsigned v) {
    b_.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  Builder& be16(unsigned v) { return put<true>(static_cast<std::uint16_t>(v)); }
  Builder& be32(std::uint64_t v) { return put<true>(static_cast<std::uint32_t>(v)); }
  Builder& le16(unsigned v) { return put<false>(static_cast<std::uint16_t>(v)); }
  Builder& le32(std::uint64_t v) { return put<false>(static_cast<std::uint32_t>(v)); }
  Builder& le64(std::uint64_t v) { return put<false>(v); }
  Builder& text(std::string_view t) {
    b_.insert(b_.end(), t.begin(), t.end());
    return *this;
  }
  Builder& raw(const std::vector<std::uint8_t>& bytes) {
    b_.insert(b_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Builder& fill(std::size_t n, std::uint8_t v = 0) {
    b_.insert(b_.end(), n, v);
    return *this;
  }
  std::size_t size() const { return b_.size(); }
  const std::vector<std::uint8_t>& bytes() const { return b_; }
  std::vector<std::uint8_t> take() { return std::move(b_); }

 private:
  template <bool Big, typename T>
  Builder& put(T v) {
    const std::size_t at = b_.size();
    b_.resize(at + sizeof(T));
    if constexpr (Big) {
      kld::base::put_be<T>(b_, at, v);
    } else {
      kld::base::put_le<T>(b_, at, v);
    }
    return *this;
  }
  std::vector<std::uint8_t> b_;
};

// Bytes in memory behind a held piece of at most max_read bytes, refilled at
// each read that it does not cover (as the carving region's window is).
class CountingWindow final : public Window {
 public:
  explicit CountingWindow(Bytes bytes, std::uint64_t max_read = 262'144,
                          std::uint64_t stop_at_poll = 0)
      : Window(bytes.size(), max_read), bytes_(bytes), stop_at_(stop_at_poll) {}
  WindowResult<Bytes> read(std::uint64_t offset, std::uint64_t len) override {
    ++reads_;
    if (offset > bytes_.size() || bytes_.size() - offset < len || len > max_read())
      return std::unexpected(WindowError::end(offset, len, bytes_.size()));
    if (offset < held_at_ || offset - held_at_ + len > held_len_) {
      ++refills_;
      held_at_ = offset;
      held_len_ = std::min<std::uint64_t>(bytes_.size() - offset, max_read());
    }
    return bytes_.subspan(offset, len);
  }
  Bytes held(std::uint64_t offset, std::uint64_t max_len) const override {
    if (offset < held_at_ || offset - held_at_ >= held_len_) return {};
    return bytes_.subspan(offset, std::min(held_len_ - (offset - held_at_), max_len));
  }
  bool stop_requested() const override {
    ++polls_;
    return stop_at_ != 0 && polls_ >= stop_at_;
  }

  std::uint64_t reads() const { return reads_; }
  std::uint64_t refills() const { return refills_; }
  std::uint64_t polls() const { return polls_; }

 private:
  Bytes bytes_;
  std::uint64_t stop_at_;
  std::uint64_t held_at_ = 0;
  std::uint64_t held_len_ = 0;
  std::uint64_t reads_ = 0;
  std::uint64_t refills_ = 0;
  mutable std::uint64_t polls_ = 0;
};

// A content stream over memory that counts its seeks and reads.
class CountingStream final : public zephrin::fs::ByteStream {
 public:
  explicit CountingStream(Bytes bytes) : bytes_(bytes) {}
  zephrin::fs::StreamResult<std::uint64_t> read(std::span<std::uint8_t> buf) override {
    ++reads_;
    if (pos_ >= bytes_.size()) return 0;
    const std::size_t n = std::min<std::size_t>(buf.size(), bytes_.size() - pos_);
    if (n != 0) std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    bytes_read_ += n;
    return n;
  }
  zephrin::fs::StreamResult<std::uint64_t> seek(zephrin::fs::SeekFrom target) override {
    ++seeks_;
    auto p = zephrin::fs::resolve_seek(target, pos_, bytes_.size());
    if (!p) return p;
    pos_ = *p;
    return pos_;
  }
  std::uint64_t reads() const { return reads_; }
  std::uint64_t seeks() const { return seeks_; }
  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  Bytes bytes_;
  std::uint64_t pos_ = 0;
  std::uint64_t reads_ = 0;
  std::uint64_t seeks_ = 0;
  std::uint64_t bytes_read_ = 0;
};

}  // namespace zephrin::format::testing
