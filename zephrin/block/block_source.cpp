/*
 * Holds the error texts, the sector-size rules and the read-range check that byte sources share.
 * Failures travel as a BlockError inside std::expected. A geometry is built in two steps, logical
 * size first, because the physical size is checked against it.
 */
#include "zephrin/block/block_source.h"

#include <fmt/format.h>

#include "base/checked.h"

namespace zephrin::block {

// The number slots change meaning with the kind: v1_ is the offset for OutOfBounds but the
// expected count for ShortRead. Each case must read them in the order its factory stored them.
std::string BlockError::message() const {
  switch (kind_) {
    case Kind::OutOfBounds:
      return fmt::format("read out of bounds: offset={}, length={}, source length={}", v1_, v2_,
                         v3_);
    case Kind::ShortRead: return fmt::format("short read: expected {}, received {}", v1_, v2_);
    case Kind::RequestTooLarge:
      return fmt::format("read request too large: {} bytes exceeds the {}-byte limit", v1_, v2_);
    case Kind::Unavailable: return "source unavailable";
    case Kind::PermissionDenied: return "permission denied";
    case Kind::InvalidGeometry: return fmt::format("invalid geometry: {}", text_);
    case Kind::Io: return fmt::format("I/O error: {}", io_.text);
    case Kind::IntegerOverflow: return "integer overflow";
  }
  return "unknown block error";
}

BlockError block_error_from_io(const kld::platform::IoError& err) {
  if (err.is_not_found()) return BlockError::unavailable();
  if (err.is_access_denied()) return BlockError::permission_denied();
  return BlockError::io(err);
}

BlockError invalid_data_error(std::string text) {
  return BlockError::io(kld::platform::IoError::invalid_data(std::move(text)));
}

namespace {
// s & (s - 1) clears the lowest set bit, leaving 0 for a power of two: 4096 & 4095 is 0, but 3000
// & 2999 is 2992. Zero would pass this test too, but the lower bound excludes it.
bool valid_sector_size(std::uint32_t s) {
  return s >= MIN_SECTOR_SIZE && s <= MAX_SECTOR_SIZE && (s & (s - 1)) == 0;
}
BlockError bad_sector_size(std::uint32_t s) {
  return BlockError::invalid_geometry(fmt::format(
      "sector size {} must be a power of two between {} and {}", s, MIN_SECTOR_SIZE,
      MAX_SECTOR_SIZE));
}
}  // namespace

std::expected<BlockGeometry, BlockError> new_block_geometry(std::uint32_t logical_sector_size) {
  if (!valid_sector_size(logical_sector_size))
    return std::unexpected(bad_sector_size(logical_sector_size));
  return BlockGeometry{logical_sector_size, std::nullopt, 0};
}

std::expected<BlockGeometry, BlockError> with_physical_sector_size(BlockGeometry geometry,
                                                                    std::uint32_t physical) {
  if (!valid_sector_size(physical)) return std::unexpected(bad_sector_size(physical));
  // Equal sizes pass; 256 against a logical 512 does not.
  if (physical < geometry.logical_sector_size)
    return std::unexpected(BlockError::invalid_geometry(fmt::format(
        "physical sector size {} smaller than logical {}", physical, geometry.logical_sector_size)));
  geometry.physical_sector_size = physical;
  return geometry;
}

std::expected<void, BlockError> check_read_request(std::uint64_t offset, std::uint64_t n,
                                                   std::uint64_t len) {
  if (n > MAX_READ_BYTES) return std::unexpected(BlockError::request_too_large(n));
  auto end = kld::base::checked_add(offset, n);
  // A sum that overflows 64 bits has no end and counts as out of bounds, where a wrapped sum could
  // look small enough to pass. Zero bytes at offset len are accepted, since the end then equals
  // len.
  if (!end || *end > len) return std::unexpected(BlockError::out_of_bounds(offset, n, len));
  return {};
}

}  // namespace zephrin::block
