// The byte streams of one session cache file: the bounded, hashing,
// cancellable reader the record reader pulls from, and the budgeted,
// buffered writer the record writers push into.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/digest.h"
#include "engine/json/json_error.h"
#include "engine/json/json_io.h"
#include "platform/file.h"
#include "zephrin/block/cancel_hook.h"

namespace kld::base {
class Sha256Worker;
}  // namespace kld::base

namespace kld::engine {

inline constexpr std::uint64_t CACHE_TOTAL_LIMIT = 2'147'483'648;  // 2 GiB
inline constexpr std::uint64_t CACHE_ENTRY_WINDOW = 8'388'608;     // 8 MiB
inline constexpr std::uint64_t CACHE_HEADER_WINDOW = 33'554'432;   // 32 MiB
inline constexpr std::uint64_t CACHE_KEY_WINDOW = 4096;
inline constexpr std::size_t CACHE_IO_BUFFER = 131'072;     // 128 KiB
inline constexpr std::uint64_t CACHE_CANCEL_STEP = 65'536;  // 64 KiB
// The size of each read a cache reader makes; its buffer holds two.
inline constexpr std::size_t CACHE_READ_PIECE = 1'048'576;  // 1 MiB

// Reads one pass over a cache file from its first byte. The position counts
// the bytes handed out; no read crosses a 64 KiB step of it (the run control
// is asked at each step), the current bound, or the total limit. Every byte
// taken from the file goes into the pass's SHA-256.
//
// The run control must answer at once: inside a pass a pause is not waited
// for.
class BoundedCacheReader final : public JsonByteSource {
 public:
  BoundedCacheReader(const kld::platform::ReadOnlyFile& file,
                     const zephrin::block::CancelHook* control,
                     std::uint64_t total_limit = CACHE_TOTAL_LIMIT);
  ~BoundedCacheReader() override;
  BoundedCacheReader(const BoundedCacheReader&) = delete;
  BoundedCacheReader& operator=(const BoundedCacheReader&) = delete;

  std::expected<std::span<const std::uint8_t>, CacheStreamError> next(std::size_t max) override;
  void set_bound(std::optional<std::uint64_t> end) override { bound_ = end; }

  std::uint64_t position() const { return position_; }
  const std::optional<std::uint64_t>& bound() const { return bound_; }
  // The SHA-256 of every byte read from the file so far.
  kld::base::Sha256Digest finish_digest();

 private:
  std::expected<std::size_t, CacheStreamError> hashing_file_read(std::size_t n);

  const kld::platform::ReadOnlyFile* file_;
  const zephrin::block::CancelHook* control_;
  std::uint64_t total_;
  std::uint64_t position_ = 0;
  std::optional<std::uint64_t> bound_;
  std::uint64_t file_offset_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::uint8_t* piece_ = nullptr;  // the half the bytes at hand are in
  std::size_t next_half_ = 0;      // the half the next piece goes into
  std::size_t buffer_pos_ = 0;
  std::size_t buffer_len_ = 0;
  // Hashes each piece read while the reader decodes it; before a half of
  // the buffer is read into again the hash of what it held has finished.
  std::unique_ptr<kld::base::Sha256Worker> hasher_;
};

// Copies at most buf.size() bytes; 0 at the end of the file.
std::expected<std::size_t, CacheStreamError> bounded_cache_read(BoundedCacheReader& reader,
                                                                std::span<std::uint8_t> buf);

// The buffered writer of a session cache's temporary file (a descriptor the
// caller opened and closes), with a total budget.
class BoundedCacheWriter final : public OutputBuffer {
 public:
  explicit BoundedCacheWriter(int fd, std::uint64_t total_budget = CACHE_TOTAL_LIMIT)
      : OutputBuffer(CACHE_IO_BUFFER, total_budget), fd_(fd) {}

 private:
  std::expected<void, CacheStreamError> drain(std::span<const char> bytes) override;
  int fd_;
};

}  // namespace kld::engine
