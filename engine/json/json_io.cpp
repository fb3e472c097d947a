#include "engine/json/json_io.h"

namespace kld::engine {

std::expected<void, CacheStreamError> OutputBuffer::write_slow(const char* data, std::size_t n) {
  // Fill the buffer, hand it on, then either pass a large rest straight
  // through or start the buffer again with it.
  const std::size_t first = capacity_ - used_;
  std::memcpy(buffer_ + used_, data, first);
  used_ = capacity_;
  if (auto r = flush(); !r) return r;
  const char* rest = data + first;
  const std::size_t left = n - first;
  if (left >= capacity_) {
    if (auto r = drain(std::span<const char>(rest, left)); !r) return r;
  } else {
    std::memcpy(buffer_, rest, left);
    used_ = left;
  }
  budget_ -= n;
  return {};
}

std::expected<void, CacheStreamError> OutputBuffer::flush() {
  if (used_ == 0) return {};
  auto r = drain(std::span<const char>(buffer_, used_));
  used_ = 0;
  return r;
}

std::string& StringOutput::text() {
  (void)flush();
  return text_;
}

}  // namespace kld::engine
