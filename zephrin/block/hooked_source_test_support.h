// The forwarding double the tests share: another source, seen through a hook
// that answers each read, from the inner source or with a fault of its own
// (an error from an offset on, a short answer, a cancel on the way).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "zephrin/block/forwarding_source.h"

namespace zephrin::block::testing {

using ReadHook = std::function<BlockResult<std::uint64_t>(
    const BlockSource& inner, std::uint64_t offset, std::span<std::uint8_t> buf)>;

class HookedSource final : public ForwardingSource {
 public:
  // An empty description is the inner source's.
  HookedSource(SharedSource inner, ReadHook hook, std::string description = {})
      : ForwardingSource(std::move(inner)),
        hook_(std::move(hook)),
        description_(std::move(description)) {}
  std::string description() const override {
    return description_.empty() ? ForwardingSource::description() : description_;
  }
  BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                     std::span<std::uint8_t> buf) const override {
    return hook_(inner(), offset, buf);
  }

 private:
  ReadHook hook_;
  std::string description_;
};

// Reads for which `fails(offset, size)` answers true fail with `error`; the
// others are the inner source's.
inline SharedSource failing_when(SharedSource inner,
                                 std::function<bool(std::uint64_t offset, std::size_t size)> fails,
                                 BlockError error) {
  return std::make_shared<HookedSource>(
      std::move(inner),
      [fails = std::move(fails), error = std::move(error)](
          const BlockSource& in, std::uint64_t offset,
          std::span<std::uint8_t> buf) -> BlockResult<std::uint64_t> {
        if (fails(offset, buf.size())) return std::unexpected(error);
        return in.read_at(offset, buf);
      });
}

// Reads that reach past `from` fail with `error`; the others are the inner
// source's.
inline SharedSource failing_past(SharedSource inner, std::uint64_t from, BlockError error) {
  return failing_when(
      std::move(inner),
      [from](std::uint64_t offset, std::size_t size) { return offset + size > from; },
      std::move(error));
}

}  // namespace zephrin::block::testing
