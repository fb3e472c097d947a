/*
 * Moves the bytes of a session cache between a file and its readers and writers. On the way in,
 * next() hands out spans into a two-half buffer, refilled through hashing_file_read, which passes
 * each piece to a worker that hashes it while the caller decodes. bounded_cache_read is the
 * copying form of next(). On the way out, drain pushes buffered bytes to the descriptor until none
 * are left.
 */
#include "engine/cache/bounded_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/sha256_worker.h"
#include "platform/thread_cancel.h"

namespace kld::engine {

BoundedCacheReader::BoundedCacheReader(const kld::platform::ReadOnlyFile& file,
                                       const zephrin::block::CancelHook* control,
                                       std::uint64_t total_limit)
    : file_(&file),
      control_(control),
      total_(total_limit),
      buffer_(2 * CACHE_READ_PIECE),
      hasher_(std::make_unique<kld::base::Sha256Worker>()) {}

BoundedCacheReader::~BoundedCacheReader() = default;

std::expected<std::size_t, CacheStreamError> BoundedCacheReader::hashing_file_read(std::size_t n) {
  // The half read into here held the piece before the one at hand: its hash
  // must be done. The pieces alternate between the halves as they are hashed.
  hasher_->wait_pending(1);
  piece_ = buffer_.data() + next_half_ * CACHE_READ_PIECE;
  auto got = file_->pread(file_offset_, std::span<std::uint8_t>(piece_, n));
  if (!got) return std::unexpected(CacheStreamError::io(got.error().code, got.error().text));
  if (*got > 0) {
    hasher_->post(std::span<const std::uint8_t>(piece_, *got));
    // An empty read at the end of the file posts nothing, so the halves must not swap then.
    next_half_ ^= 1;
  }
  file_offset_ += *got;
  buffer_pos_ = 0;
  buffer_len_ = *got;
  return *got;
}

std::expected<std::span<const std::uint8_t>, CacheStreamError> BoundedCacheReader::next(
    std::size_t max) {
  if (max == 0) return std::span<const std::uint8_t>{};
  if (control_ != nullptr && position_ % CACHE_CANCEL_STEP == 0) {
    if (auto c = control_->check_verification_cancel(); !c) {
      return std::unexpected(CacheStreamError::cancelled());
    }
  }
  // The bound is a position that may not be reached with more still wanted: with a bound of 100,
  // bytes 0 to 99 are handed out and the next call fails, even if the file ends there.
  if (bound_ && position_ >= *bound_) return std::unexpected(CacheStreamError::field_too_large());
  if (position_ >= total_) {
    // One byte more tells a file that is too long from one that ends here.
    if (buffer_pos_ == buffer_len_) {
      auto got = hashing_file_read(1);
      if (!got) return std::unexpected(got.error());
    }
    // The extra byte stays in the buffer unconsumed, so a repeated call fails the same way.
    if (buffer_pos_ < buffer_len_) return std::unexpected(CacheStreamError::size_limit());
    return std::span<const std::uint8_t>{};
  }
  if (buffer_pos_ == buffer_len_) {
    // Never fetch more than the limit and the one byte beyond it.
    const std::uint64_t room = total_ + 1 - file_offset_;
    // The buffer is empty here, so file_offset_ equals position_, which is below total_; room is
    // therefore at least 2. With a limit of 70,000 the first read asks for 70,001 bytes.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(CACHE_READ_PIECE, room));
    auto got = hashing_file_read(n);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::span<const std::uint8_t>{};
  }
  // At position 65,530 this leaves 6 bytes, which brings the next call exactly onto the step where
  // the control is asked.
  std::uint64_t allow = CACHE_CANCEL_STEP - position_ % CACHE_CANCEL_STEP;
  if (bound_) allow = std::min(allow, *bound_ - position_);
  allow = std::min(allow, total_ - position_);
  allow = std::min<std::uint64_t>(allow, buffer_len_ - buffer_pos_);
  allow = std::min<std::uint64_t>(allow, max);
  const auto n = static_cast<std::size_t>(allow);
  std::span<const std::uint8_t> out(piece_ + buffer_pos_, n);
  buffer_pos_ += n;
  position_ += n;
  return out;
}

kld::base::Sha256Digest BoundedCacheReader::finish_digest() { return hasher_->digest(); }

std::expected<std::size_t, CacheStreamError> bounded_cache_read(BoundedCacheReader& reader,
                                                                std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  auto chunk = reader.next(buf.size());
  if (!chunk) return std::unexpected(chunk.error());
  if (!chunk->empty()) std::memcpy(buf.data(), chunk->data(), chunk->size());
  return chunk->size();
}

std::expected<void, CacheStreamError> BoundedCacheWriter::drain(std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = kld::platform::retry_unless_cancelled(
        [&] { return ::write(fd_, bytes.data(), bytes.size()); });
    if (n < 0) {
      // Saved at once, since later calls may change errno.
      const int code = errno;
      return std::unexpected(
          CacheStreamError::io(code, kld::platform::IoError::from_errno(code).text));
    }
    // Without this a write that takes nothing would repeat forever.
    if (n == 0) return std::unexpected(CacheStreamError::write_zero());
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace kld::engine
