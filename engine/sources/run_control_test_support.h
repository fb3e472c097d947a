// Test helpers for run control: a FIFO behind a BlockSource that reads it
// on the platform's read loop, and the platform's helpers.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/temp_dir_test_support.h"
#include "platform/thread_cancel.h"
#include "platform/thread_cancel_test_support.h"
#include "zephrin/block/block_source.h"

namespace kld::engine::testing {

using kld::platform::testing::TempDir;

// A source over a FIFO: reads wait until bytes are fed, in the kernel, on the
// same EINTR loop as the file reads. Opened read-write so the open itself
// never waits for a writer.
class FifoSource final : public zephrin::block::BlockSource {
 public:
  explicit FifoSource(const std::string& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) std::abort();
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) std::abort();
  }
  ~FifoSource() override { ::close(fd_); }
  kld::base::Uuid id() const override { return id_; }
  std::uint64_t len() const override { return std::uint64_t{1} << 40; }
  const zephrin::block::BlockGeometry& geometry() const override { return geometry_; }
  std::string description() const override { return "fifo"; }
  zephrin::block::BlockResult<std::uint64_t> read_at(std::uint64_t,
                                                     std::span<std::uint8_t> buf) const override {
    const ssize_t n =
        kld::platform::retry_unless_cancelled([&] { return ::read(fd_, buf.data(), buf.size()); });
    if (n < 0)
      return std::unexpected(
          zephrin::block::block_error_from_io(kld::platform::IoError::from_errno(errno)));
    return static_cast<std::uint64_t>(n);
  }
  // Lets a blocked read go on.
  void feed(std::size_t bytes) const {
    std::string data(bytes, 'k');
    if (::write(fd_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
  }

 private:
  int fd_ = -1;
  kld::base::Uuid id_ = kld::base::uuid_v4();
  zephrin::block::BlockGeometry geometry_;
};

using kld::platform::testing::elapsed_ms;
using kld::platform::testing::thread_state;
using kld::platform::testing::wait_until_asleep;

}  // namespace kld::engine::testing
