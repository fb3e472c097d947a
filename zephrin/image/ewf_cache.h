// The byte-bounded cache of decoded E01 chunks shared by every reader of one
// image: first in, first out by insertion; a hit does not refresh an entry.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zephrin::image {

// Exactly the chunk's logical bytes, verified; shared so that a reader can
// copy out of it after the cache has let go of it.
using EwfDecodedChunk = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::uint64_t EWF_CACHE_CAPACITY = 16'777'216;

class EwfChunkCache {
 public:
  explicit EwfChunkCache(std::uint64_t capacity) : capacity_(capacity) {}
  EwfChunkCache(const EwfChunkCache&) = delete;
  EwfChunkCache& operator=(const EwfChunkCache&) = delete;

  // Nothing when the chunk is not cached (or the cache is broken).
  EwfDecodedChunk get(std::uint64_t index) const;
  // Keeps an already cached chunk; evicts from the front until the bytes fit
  // again, never the chunk just inserted.
  void insert(std::uint64_t index, EwfDecodedChunk chunk);

  // Observers, each under the lock.
  std::uint64_t bytes() const;
  std::uint64_t capacity() const { return capacity_; }
  std::vector<std::uint64_t> order() const;
  bool broken() const;

 private:
  mutable std::mutex lock_;
  bool broken_ = false;
  std::deque<std::uint64_t> order_;
  std::unordered_map<std::uint64_t, EwfDecodedChunk> entries_;
  std::uint64_t bytes_ = 0;
  const std::uint64_t capacity_;
};

}  // namespace zephrin::image
