#include "engine/output/acquisition_image_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/checked.h"
#include "base/huge_pages.h"

namespace kld::engine {

namespace {

std::string errno_text(int code) { return std::strerror(code); }

struct WriteFailure {
  int code = 0;
  std::string text;
};

// Writes `bytes` at `offset` until all are written or a write fails; both
// are left at what is still to be written. The failure keeps its errno.
std::expected<void, WriteFailure> write_on(int fd, std::uint64_t& offset,
                                           std::span<const std::uint8_t>& bytes) {
  while (!bytes.empty()) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX))
      return std::unexpected(WriteFailure{EFBIG, errno_text(EFBIG)});
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      return std::unexpected(WriteFailure{code, errno_text(code)});
    }
    if (n == 0) return std::unexpected(WriteFailure{0, "failed to write whole buffer"});
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Page-cache writes go out in pieces, each handed to writeback once it is
// copied, so the device is busy while the rest is copied.
constexpr std::size_t WRITEBACK_PIECE = 1 << 20;

std::expected<void, std::string> write_through_cache(int fd, std::uint64_t offset,
                                                     std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto piece = bytes.first(std::min(bytes.size(), WRITEBACK_PIECE));
    const std::uint64_t piece_offset = offset;
    if (auto w = write_on(fd, offset, piece); !w) return std::unexpected(w.error().text);
    // Only a hint: a write-back failure shows in the flush.
    (void)::sync_file_range(fd, static_cast<off_t>(piece_offset),
                            static_cast<off_t>(offset - piece_offset), SYNC_FILE_RANGE_WRITE);
    bytes = bytes.subspan(static_cast<std::size_t>(offset - piece_offset));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_all_at(int fd, std::uint64_t offset,
                                              std::span<const std::uint8_t> bytes) {
  if (auto w = write_on(fd, offset, bytes); !w) return std::unexpected(w.error().text);
  return {};
}

std::expected<void, std::string> flush_file_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(errno_text(errno));
  }
  return {};
}

ImageWriter ImageWriter::for_copy(int fd) {
  ImageWriter writer(fd);
  writer.digests_ = std::make_unique<kld::base::Sha256Worker>();
  // The reopened descriptor may write only what `fd` itself may.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return writer;
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &st) != 0) return writer;
  if ((st.stx_mask & STATX_DIOALIGN) == 0 || st.stx_dio_mem_align == 0 ||
      st.stx_dio_offset_align == 0)
    return writer;
  const std::uint32_t block = std::max(st.stx_dio_offset_align, st.stx_blksize);
  if (!kld::base::is_power_of_two(block) || !kld::base::is_power_of_two(st.stx_dio_mem_align) ||
      st.stx_dio_mem_align > kld::base::HUGE_PAGE_BYTES)
    return writer;
  // The magic link reopens the very file behind `fd`, never a name.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const int direct = ::open(proc.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
  if (direct < 0) return writer;
  writer.direct_.reset(direct);
  writer.memory_alignment_ = st.stx_dio_mem_align;
  writer.block_alignment_ = block;
  return writer;
}

bool ImageWriter::takes_direct(std::uint64_t offset, std::span<const std::uint8_t> bytes) const {
  if (!direct_ || bytes.empty()) return false;
  const auto address = reinterpret_cast<std::uintptr_t>(bytes.data());
  return address % memory_alignment_ == 0 && offset % block_alignment_ == 0 &&
         bytes.size() % block_alignment_ == 0;
}

std::expected<void, std::string> ImageWriter::write(std::uint64_t offset,
                                                    std::span<const std::uint8_t> bytes) const {
  if (takes_direct(offset, bytes)) {
    auto w = write_on(direct_.get(), offset, bytes);
    // Misaligned after all (or the rest of a short write is): the page cache
    // takes what is left.
    if (!w && w.error().code != EINVAL) return std::unexpected(w.error().text);
  }
  return write_through_cache(fd_, offset, bytes);
}

CopyBuffer::CopyBuffer(std::size_t bytes)
    : data_(static_cast<std::uint8_t*>(kld::base::allocate_huge_page_buffer(bytes))), size_(bytes) {
  std::memset(data_, 0, size_);
}

CopyBuffer::~CopyBuffer() { kld::base::free_huge_page_buffer(data_); }

}  // namespace kld::engine
