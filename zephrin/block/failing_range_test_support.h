// For tests and the test driver: a source whose reads of one range fail with
// an I/O error (EIO) as a dying disk's would; every read that touches the
// range fails whole, as a device read does.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "zephrin/block/forwarding_source.h"

namespace zephrin::block::testing {

class FailingRange final : public ForwardingSource {
 public:
  FailingRange(SharedSource inner, std::uint64_t offset, std::uint64_t length)
      : ForwardingSource(std::move(inner)), offset_(offset), length_(length) {}
  BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                     std::span<std::uint8_t> buf) const override {
    // Compared without adding, so no sum can wrap.
    const bool read_before = offset_ >= offset && offset_ - offset >= buf.size();
    const bool read_after = offset >= offset_ && offset - offset_ >= length_;
    if (!buf.empty() && length_ != 0 && !read_before && !read_after)
      return std::unexpected(
          BlockError::io(kld::platform::IoError{EIO, "Input/output error (simulated)"}));
    return inner().read_at(offset, buf);
  }

 private:
  std::uint64_t offset_, length_;
};

}  // namespace zephrin::block::testing
