/*
 * Keeps decoded chunks in a map for lookup and their indexes in a deque for eviction order, with a
 * running byte total, all under one mutex. An insertion adds to both containers and then trims
 * from the front, so the two must hold the same indexes. Once an exception interrupts that,
 * lookups miss and insertions do nothing.
 */
#include "zephrin/image/ewf_cache.h"

#include "base/checked.h"

namespace zephrin::image {

EwfDecodedChunk EwfChunkCache::get(std::uint64_t index) const {
  std::lock_guard guard(lock_);
  if (broken_) return nullptr;
  auto it = entries_.find(index);
  return it == entries_.end() ? nullptr : it->second;
}

void EwfChunkCache::insert(std::uint64_t index, EwfDecodedChunk chunk) {
  if (!chunk) return;
  std::lock_guard guard(lock_);
  if (broken_) return;
  try {
    if (entries_.contains(index)) return;
    const std::uint64_t length = chunk->size();
    entries_.emplace(index, std::move(chunk));
    order_.push_back(index);
    bytes_ = kld::base::saturating_add(bytes_, length);
    // Stopping at one entry keeps a chunk larger than the capacity: with capacity 100, 500 new
    // bytes push out everything older and stay.
    while (bytes_ > capacity_ && order_.size() >= 2) {
      const std::uint64_t oldest = order_.front();
      order_.pop_front();
      auto it = entries_.find(oldest);
      if (it != entries_.end()) {
        const std::uint64_t freed = it->second->size();
        bytes_ = freed > bytes_ ? 0 : bytes_ - freed;
        entries_.erase(it);
      }
    }
  } catch (...) {
    // An allocation failed half-way: order and entries may disagree now, so
    // the cache stops serving and the image reads uncached from here on.
    broken_ = true;
  }
}

std::uint64_t EwfChunkCache::bytes() const {
  std::lock_guard guard(lock_);
  return bytes_;
}

std::vector<std::uint64_t> EwfChunkCache::order() const {
  std::lock_guard guard(lock_);
  return {order_.begin(), order_.end()};
}

bool EwfChunkCache::broken() const {
  std::lock_guard guard(lock_);
  return broken_;
}

}  // namespace zephrin::image
