#include "zephrin/ntfs/boot.h"

#include <fmt/format.h>

#include "base/endian.h"

namespace zephrin::ntfs {

namespace {

using kld::base::le16;
using kld::base::le32;
using kld::base::le64;

bool is_power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

std::string oem_text(std::span<const std::uint8_t> field) {
  std::string out;
  for (std::uint8_t c : field) {
    if (c == 0) break;
    out.push_back(c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '?');
  }
  return out;
}

NtfsError bad(std::string reason) { return NtfsError::invalid_boot_sector(std::move(reason)); }

std::optional<std::uint32_t> decode_sectors_per_cluster(std::uint8_t b) {
  std::uint32_t count;
  // 0x80 is 128 sectors: 64 KiB clusters on 512-byte sectors, as formatters
  // write them; only 0xE1 and above are exponents.
  if (b >= 0x01 && b <= 0x80) {
    count = b;
  } else if (b >= 0xE1) {
    count = 1u << (256 - b);
  } else {
    return std::nullopt;
  }
  if (!is_power_of_two(count)) return std::nullopt;
  return count;
}

}  // namespace

std::optional<std::uint32_t> decode_record_size(std::uint8_t b, std::uint32_t cluster_size) {
  std::uint64_t size;
  if (b <= 0x7F) {
    size = static_cast<std::uint64_t>(cluster_size) * b;
  } else {
    unsigned n = 256 - b;
    if (n > 31) return std::nullopt;
    size = std::uint64_t{1} << n;
  }
  if (size < 512 || size > 65536 || !is_power_of_two(size)) return std::nullopt;
  return static_cast<std::uint32_t>(size);
}

NtfsResult<NtfsBootSector> parse_ntfs_boot_sector(std::span<const std::uint8_t> b) {
  NtfsBootSector bs;
  const std::size_t n = b.size();
  if (n <= 10) return std::unexpected(bad("truncated before OEM ID"));
  bs.oem = oem_text(b.subspan(3, 8));
  static constexpr std::uint8_t kOem[8] = {'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};
  if (!std::equal(kOem, kOem + 8, b.begin() + 3))
    return std::unexpected(bad(fmt::format("OEM ID is {}, not \"NTFS    \"", bs.oem)));
  if (n < 13) return std::unexpected(bad("truncated before bytes per sector"));
  bs.bytes_per_sector = *le16(b, 0x0B);
  if (!is_power_of_two(bs.bytes_per_sector) || bs.bytes_per_sector < 256 ||
      bs.bytes_per_sector > 4096)
    return std::unexpected(bad(
        fmt::format("bytes per sector {} is not a supported power of two", bs.bytes_per_sector)));
  if (n == 13) return std::unexpected(bad("truncated before sectors per cluster"));
  auto spc = decode_sectors_per_cluster(b[0x0D]);
  if (!spc)
    return std::unexpected(bad(fmt::format("sectors per cluster {:#04x} is invalid", b[0x0D])));
  bs.sectors_per_cluster = *spc;
  std::uint64_t cluster = static_cast<std::uint64_t>(bs.bytes_per_sector) * bs.sectors_per_cluster;
  if (cluster > 2097152) return std::unexpected(bad("cluster size is unreasonable"));
  bs.cluster_size = static_cast<std::uint32_t>(cluster);

  // FAT-only fields must all be present and zero.
  if (n < 36 || *le16(b, 0x0E) != 0 || b[0x10] != 0 || *le16(b, 0x11) != 0 || *le16(b, 0x13) != 0 ||
      *le16(b, 0x16) != 0 || *le32(b, 0x20) != 0)
    return std::unexpected(bad("FAT-only BPB fields are not zero"));
  bs.media_descriptor = b[0x15];
  bs.hidden_sectors = *le32(b, 0x1C);

  if (n < 48) return std::unexpected(bad("truncated before total sectors"));
  bs.total_sectors = *le64(b, 0x28);
  if (bs.total_sectors == 0) return std::unexpected(bad("total sectors is zero"));
  if (n < 56) return std::unexpected(bad("truncated before $MFT LCN"));
  bs.mft_lcn = *le64(b, 0x30);
  if (n < 64) return std::unexpected(bad("truncated before $MFTMirr LCN"));
  bs.mft_mirror_lcn = *le64(b, 0x38);
  const std::uint64_t clusters = bs.total_sectors / bs.sectors_per_cluster;
  if (bs.mft_lcn >= clusters)
    return std::unexpected(
        bad(fmt::format("$MFT LCN {} is outside the volume ({} clusters)", bs.mft_lcn, clusters)));
  if (bs.mft_mirror_lcn >= clusters)
    return std::unexpected(bad(fmt::format("$MFTMirr LCN {} is outside the volume ({} clusters)",
                                           bs.mft_mirror_lcn, clusters)));
  if (n == 64) return std::unexpected(bad("truncated"));
  auto record = decode_record_size(b[0x40], bs.cluster_size);
  if (!record) return std::unexpected(bad("MFT record size is invalid"));
  bs.mft_record_size = *record;
  if (n <= 68) return std::unexpected(bad("truncated"));
  auto index = decode_record_size(b[0x44], bs.cluster_size);
  if (!index) return std::unexpected(bad("index record size is invalid"));
  bs.index_record_size = *index;
  if (n < 80) return std::unexpected(bad("truncated before volume serial"));
  bs.serial = *le64(b, 0x48);
  if (n < 84) return std::unexpected(bad("truncated before checksum"));
  bs.checksum = *le32(b, 0x50);
  if (n < 512 || *le16(b, 510) != 0xAA55)
    return std::unexpected(bad("missing 55 AA boot signature"));
  return bs;
}

}  // namespace zephrin::ntfs
