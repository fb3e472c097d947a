/*
 * Opens a drive read-only and serves reads of any alignment from it. open_drive opens the path,
 * asks for the length, finds the sysfs folder if the caller gave none, and settles the geometry
 * before the handle moves into a DeviceSource. The sector size chosen there decides in read_at
 * whether a request goes straight to the device or through a bounce buffer. Both routes can return
 * fewer bytes than asked when the device ends early.
 */
#include "zephrin/device/device_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/checked.h"
#include "base/diag.h"

namespace zephrin::device {

using zephrin::block::BlockError;

DeviceSource::DeviceSource(kld::platform::ReadOnlyFile handle, std::string path, std::uint64_t len,
                           BlockGeometry geometry)
    : HandleSource(std::move(handle), std::move(path), len, geometry) {}

BlockResult<std::uint64_t> DeviceSource::read_at(std::uint64_t offset,
                                                 std::span<std::uint8_t> buf) const {
  if (auto ok = zephrin::block::check_read_request(offset, buf.size(), len()); !ok)
    return std::unexpected(ok.error());
  const std::uint64_t n = buf.size();
  if (n == 0) return 0;
  const std::uint32_t sector = geometry().logical_sector_size;
  // A sector size of 0 would make the remainders below divide by zero; 1 treats every request as
  // aligned.
  const std::uint64_t s = sector == 0 ? 1 : sector;

  if (offset % s == 0 && n % s == 0) {
    std::uint64_t done = 0;
    // One pread may deliver only part of the request, so reading goes on until the buffer is full
    // or a read returns 0, which is the end of the device.
    while (done < n) {
      auto got = handle().pread(offset + done, buf.subspan(done));
      if (!got) return std::unexpected(zephrin::block::block_error_from_io(got.error()));
      if (*got == 0) break;
      done += std::min<std::uint64_t>(*got, n - done);
    }
    return done;
  }

  // Widens the request to whole sectors. With 512-byte sectors and a length of 1000, offset 910
  // and n 90 give span_start 512 and span_end 1024.
  const std::uint64_t span_start = offset - offset % s;
  auto end = kld::base::checked_add(offset, n);
  if (!end) return std::unexpected(BlockError::integer_overflow());
  auto rounded = kld::base::checked_add(*end, s - 1);
  if (!rounded) return std::unexpected(BlockError::integer_overflow());
  const std::uint64_t span_end = *rounded - *rounded % s;
  // At most 16 MiB plus two sectors of at most 64 KiB each.
  std::vector<std::uint8_t> bounce(span_end - span_start, 0);
  // The sector end may lie past the device's length: in the example 1024 is cut to 1000, so 488
  // bytes are read. The subtraction cannot wrap, since the checked, non-empty request starts below
  // len().
  const std::uint64_t limit = std::min(span_end, len()) - span_start;
  std::uint64_t got_total = 0;
  while (got_total < limit) {
    auto rest = std::span<std::uint8_t>(bounce).subspan(got_total, limit - got_total);
    auto got = handle().pread(span_start + got_total, rest);
    if (!got) return std::unexpected(zephrin::block::block_error_from_io(got.error()));
    if (*got == 0) break;
    got_total += std::min<std::uint64_t>(*got, limit - got_total);
  }
  const std::uint64_t lead = offset - span_start;
  // The device ended before the first wanted byte. Returning here also keeps the subtraction below
  // from wrapping.
  if (got_total <= lead) return 0;
  // In the example lead is 398, and 488 - 398 leaves just the 90 bytes asked for.
  const std::uint64_t count = std::min(n, got_total - lead);
  std::copy_n(bounce.begin() + static_cast<std::ptrdiff_t>(lead), count, buf.begin());
  return count;
}

BlockGeometry choose_drive_geometry(const kld::platform::SectorSizes& reported,
                                    std::optional<std::uint32_t> hardware_sector_size) {
  if (reported.logical) {
    if (auto g = zephrin::block::new_block_geometry(*reported.logical)) {
      if (reported.physical) {
        // An unsuitable physical size costs only itself: the logical size is still used.
        if (auto with = zephrin::block::with_physical_sector_size(*g, *reported.physical))
          return *with;
      }
      return *g;
    }
  }
  if (hardware_sector_size) {
    if (auto g = zephrin::block::new_block_geometry(*hardware_sector_size)) return *g;
  }
  return BlockGeometry{512, std::nullopt, 0};
}

namespace {

namespace fs = std::filesystem;

std::optional<std::string> find_sysfs_dir(const kld::platform::SysfsRoots& roots,
                                          const kld::platform::ReadOnlyFile& file,
                                          const std::string& path) {
  // A device is looked up by its numbers, so an alias path finds the right folder; the name is
  // used only when there are no numbers.
  if (auto numbers = kld::platform::device_numbers(file))
    return kld::platform::sysfs_dir_of_numbers(roots, numbers->first, numbers->second);
  return kld::platform::sysfs_dir_of_name(roots, fs::path(path).filename().string());
}

}  // namespace

std::optional<std::uint32_t> hardware_sector_size(const std::string& sysfs_dir) {
  auto value = kld::platform::read_number_attribute(sysfs_dir + "/queue/hw_sector_size");
  if (!value) {
    std::error_code ec;
    // A partition's folder lies inside its disk's, hence the step up. Even if sysfs_dir is a link,
    // ".." is resolved from the link's target.
    if (fs::exists(sysfs_dir + "/partition", ec))
      value = kld::platform::read_number_attribute(sysfs_dir + "/../queue/hw_sector_size");
  }
  // Too large a value is dropped, since narrowing it could turn it into a plausible size.
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

DeviceResult<SharedSource> open_drive(const kld::platform::SysfsRoots& roots,
                                      const std::string& path,
                                      std::optional<std::string> sysfs_dir) {
  auto file = kld::platform::ReadOnlyFile::open(path);
  if (!file) return std::unexpected(classify_open_error(file.error(), path));
  auto len = kld::platform::device_length(*file);
  if (!len)
    return std::unexpected(
        DeviceError::unsupported(fmt::format("cannot determine length of {}", path)));
  if (!sysfs_dir) sysfs_dir = find_sysfs_dir(roots, *file, path);
  std::optional<std::uint32_t> hardware;
  if (sysfs_dir) hardware = hardware_sector_size(*sysfs_dir);
  const BlockGeometry geometry =
      choose_drive_geometry(kld::platform::device_sector_sizes(*file), hardware);
  if (kld::base::diag_enabled(kld::base::Level::Info))
    kld::base::diag_event(
        kld::base::Level::Info, "zephrin_device::linux", "opened device read-only",
        {{"path", path}, {"length", *len}, {"sector", geometry.logical_sector_size}});
  return std::make_shared<DeviceSource>(std::move(*file), path, *len, geometry);
}

}  // namespace zephrin::device
