/*
 * Answers questions about an already open descriptor with fstat and block-device ioctls, keeping
 * nothing between calls. The file type from fstat comes first, so a block ioctl is issued only on
 * a block device, and a failed query becomes an absent value.
 */
#include "platform/block_device.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace kld::platform {

namespace {
std::optional<struct stat> stat_of(const ReadOnlyFile& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::nullopt;
  return st;
}
bool is_block(const ReadOnlyFile& file) {
  auto st = stat_of(file);
  return st && S_ISBLK(st->st_mode);
}
}  // namespace

std::optional<std::uint64_t> device_length(const ReadOnlyFile& file) {
  auto st = stat_of(file);
  if (!st) return std::nullopt;
  // Linux reports st_size as 0 for a block device node, so its length has to come from the ioctl.
  if (S_ISBLK(st->st_mode)) {
    std::uint64_t size = 0;
    if (::ioctl(file.fd(), BLKGETSIZE64, &size) != 0) return std::nullopt;
    return size;
  }
  if (S_ISREG(st->st_mode) && st->st_size >= 0) return static_cast<std::uint64_t>(st->st_size);
  return std::nullopt;
}

SectorSizes device_sector_sizes(const ReadOnlyFile& file) {
  SectorSizes sizes;
  if (!is_block(file)) return sizes;
  int logical = 0;
  // This ioctl writes an int and the one below an unsigned int, hence the two types. A failed or
  // zero answer leaves only its own field absent.
  if (::ioctl(file.fd(), BLKSSZGET, &logical) == 0 && logical > 0)
    sizes.logical = static_cast<std::uint32_t>(logical);
  unsigned int physical = 0;
  if (::ioctl(file.fd(), BLKPBSZGET, &physical) == 0 && physical > 0) sizes.physical = physical;
  return sizes;
}

std::optional<std::uint64_t> device_alignment_offset(const ReadOnlyFile& file) {
  if (!is_block(file)) return std::nullopt;
  int offset = 0;
  // A negative answer means the device cannot be aligned at all.
  if (::ioctl(file.fd(), BLKALIGNOFF, &offset) != 0 || offset < 0) return std::nullopt;
  return static_cast<std::uint64_t>(offset);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> device_numbers(const ReadOnlyFile& file) {
  auto st = stat_of(file);
  if (!st || !S_ISBLK(st->st_mode)) return std::nullopt;
  // st_rdev names the device itself; st_dev would name the filesystem holding its node.
  return std::pair{static_cast<std::uint32_t>(major(st->st_rdev)),
                   static_cast<std::uint32_t>(minor(st->st_rdev))};
}

}  // namespace kld::platform
