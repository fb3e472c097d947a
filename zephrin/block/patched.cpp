/*
 * Lays byte patches over what an inner source returns, leaving that source unchanged.
 * new_patched_source first checks that the patches lie within the inner length. Each read_at then
 * reads through and copies the overlapping patch bytes over the caller's buffer, in list order.
 */
#include "zephrin/block/patched.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/checked.h"

namespace zephrin::block {

PatchedSource::PatchedSource(std::vector<Patch> patches, SharedSource inner)
    : patches_(std::move(patches)), inner_(std::move(inner)), id_(kld::base::uuid_v4()) {}

std::string PatchedSource::description() const {
  return fmt::format("{} (+{} patch(es))", inner_->description(), patches_.size());
}

BlockResult<std::uint64_t> PatchedSource::read_at(std::uint64_t offset,
                                                  std::span<std::uint8_t> buf) const {
  auto r = inner_->read_at(offset, buf);
  if (!r) return r;
  // Patches are clipped to the bytes really delivered, not to buf.size(), so a short read stays
  // short.
  const std::uint64_t read_end = kld::base::saturating_add(offset, *r);
  for (const Patch& p : patches_) {
    const std::uint64_t patch_end =
        kld::base::saturating_add<std::uint64_t>(p.offset, p.bytes.size());
    const std::uint64_t lo = std::max(offset, p.offset);
    const std::uint64_t hi = std::min(read_end, patch_end);
    // A 16-byte read at 100 and an 8-byte patch at 112 give lo 112 and hi 116, so 4 bytes go to
    // buf[12]. Without overlap hi - lo could wrap, hence the skip.
    if (lo >= hi) continue;
    std::memcpy(buf.data() + (lo - offset), p.bytes.data() + (lo - p.offset), hi - lo);
  }
  return r;
}

BlockResult<std::shared_ptr<PatchedSource>> new_patched_source(SharedSource inner,
                                                               std::vector<Patch> patches) {
  const std::uint64_t inner_len = inner->len();
  for (const Patch& p : patches) {
    // A patch may end exactly at the inner length; an overflowing sum is refused like one past the
    // end.
    auto end = kld::base::checked_add<std::uint64_t>(p.offset, p.bytes.size());
    if (!end || *end > inner_len)
      return std::unexpected(BlockError::out_of_bounds(p.offset, p.bytes.size(), inner_len));
  }
  return std::make_shared<PatchedSource>(std::move(patches), std::move(inner));
}

}  // namespace zephrin::block
