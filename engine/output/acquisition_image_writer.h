// How image bytes reach the image file. A copy block goes straight from the
// read buffer to the device where the file system takes direct I/O: no copy
// into the page cache, and few large requests when the buffer sits on huge
// pages. Whatever direct I/O cannot take goes through the page cache, handed
// to writeback piece by piece. Either way only the flush makes bytes durable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "base/sha256_worker.h"
#include "platform/unique_fd.h"

namespace kld::engine {

// A positioned write of all of `bytes`, resumed after an interruption or a
// partial write; failures give the system's text.
std::expected<void, std::string> write_all_at(int fd, std::uint64_t offset,
                                              std::span<const std::uint8_t> bytes);

// Flushes the file's data, and the metadata needed to read it back, to the
// device; retried when interrupted.
std::expected<void, std::string> flush_file_data(int fd);

class ImageWriter {
 public:
  // Through the page cache only; digests taken in line.
  explicit ImageWriter(int fd) : fd_(fd) {}
  // For a copy pass: a second, direct descriptor of the same file when `fd`
  // is open for writing and its file system reports direct-I/O alignment,
  // and a hashing thread kept for the pass, so a copy block is hashed while
  // it is written and flushed without a thread started for every block.
  static ImageWriter for_copy(int fd);

  int fd() const { return fd_; }
  bool has_direct() const { return static_cast<bool>(direct_); }
  // Where the digests of written bytes are taken beside the write, one
  // take_digest per block; null when they are taken in line.
  kld::base::Sha256Worker* digests() const { return digests_.get(); }
  // Whether a write of `bytes` at `offset` goes around the page cache: the
  // buffer on the memory alignment, offset and length in whole file-system
  // blocks (a part block would make the file system zero or merge the rest).
  bool takes_direct(std::uint64_t offset, std::span<const std::uint8_t> bytes) const;

  // Writes all of `bytes` at `offset`. A direct write the file system turns
  // down as misaligned is made through the page cache instead.
  std::expected<void, std::string> write(std::uint64_t offset,
                                         std::span<const std::uint8_t> bytes) const;
  std::expected<void, std::string> flush() const { return flush_file_data(fd_); }

 private:
  int fd_;
  kld::platform::UniqueFd direct_;
  std::uint32_t memory_alignment_ = 0;
  std::uint32_t block_alignment_ = 0;
  std::unique_ptr<kld::base::Sha256Worker> digests_;
};

// The pass's one read buffer: zeroed, on a huge-page boundary (which meets
// any direct-I/O memory alignment) and advised onto huge pages, so a direct
// write of it makes few device requests. Allocation failure throws
// std::bad_alloc, as a vector's would.
class CopyBuffer {
 public:
  explicit CopyBuffer(std::size_t bytes);
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;
  ~CopyBuffer();

  std::span<std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kld::engine
