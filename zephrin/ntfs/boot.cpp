/*
 * Decodes an NTFS boot sector from raw bytes and checks the geometry that later reads depend on.
 * The parser works mostly in offset order and stops at the first field that is missing or invalid,
 * so a returned structure has passed every check. Order matters: the cluster size must be known
 * before the two record sizes can be decoded, and the cluster count before the $MFT locations can
 * be bounded.
 */
#include "zephrin/ntfs/boot.h"

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/checked.h"
#include "zephrin/fs/disk_text.h"

namespace zephrin::ntfs {

namespace {

using kld::base::fixed;
using kld::base::is_power_of_two;

NtfsError bad(std::string reason) { return NtfsError::invalid_boot_sector(std::move(reason)); }

// Gives the sector count for the byte at 0x0D, or nullopt for 0 and for 0x81 to 0xE0, which are
// neither a count nor an exponent.
std::optional<std::uint32_t> decode_sectors_per_cluster(std::uint8_t b) {
  std::uint32_t count;
  // 0x80 is 128 sectors: 64 KiB clusters on 512-byte sectors, as formatters
  // write them; only 0xE1 and above are exponents.
  if (b >= 0x01 && b <= 0x80) {
    count = b;
  } else if (b >= 0xE1) {
    // 0xF4 is 244, so the shift is 12 and the count 4096. The lowest byte, 0xE1, shifts by 31,
    // which still fits 32 bits.
    count = 1u << (256 - b);
  } else {
    return std::nullopt;
  }
  // Only literal counts can fail here, such as 3; a shifted 1 is a power of two already.
  if (!is_power_of_two(count)) return std::nullopt;
  return count;
}

}  // namespace

std::optional<std::uint32_t> decode_record_size(std::uint8_t b, std::uint32_t cluster_size) {
  std::uint64_t size;
  if (b <= 0x7F) {
    // A byte of 2 with 4096-byte clusters gives 8192. A byte of 0 gives size 0, which the range
    // check below rejects.
    size = static_cast<std::uint64_t>(cluster_size) * b;
  } else {
    // 0xF6 is 246, so n is 10 and the record is 1024 bytes. Large exponents are refused before the
    // shift, since 0x80 would ask for a shift by 128.
    unsigned n = 256 - b;
    if (n > 31) return std::nullopt;
    size = std::uint64_t{1} << n;
  }
  if (size < 512 || size > 65536 || !is_power_of_two(size)) return std::nullopt;
  return static_cast<std::uint32_t>(size);
}

NtfsResult<NtfsBootSector> parse_ntfs_boot_sector(std::span<const std::uint8_t> b) {
  // Each field is read once the bytes up to it are known to be there, so a
  // short sector names the first field it lacks.
  NtfsBootSector bs;
  const auto oem = fixed<11>(b);
  if (!oem) return std::unexpected(bad("truncated before OEM ID"));
  const auto oem_field = oem->bytes<3, 8>();
  bs.oem = zephrin::fs::printable_ascii(oem_field);
  static constexpr std::uint8_t kOem[8] = {'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};
  // The raw bytes are compared, trailing spaces included; the printable form in bs.oem serves the
  // message.
  if (!std::equal(kOem, kOem + 8, oem_field.begin()))
    return std::unexpected(bad(fmt::format("OEM ID is {}, not \"NTFS    \"", bs.oem)));
  const auto sector_field = fixed<13>(b);
  if (!sector_field) return std::unexpected(bad("truncated before bytes per sector"));
  bs.bytes_per_sector = sector_field->le16<0x0B>();
  if (!is_power_of_two(bs.bytes_per_sector) || bs.bytes_per_sector < 256 ||
      bs.bytes_per_sector > 4096)
    return std::unexpected(bad(
        fmt::format("bytes per sector {} is not a supported power of two", bs.bytes_per_sector)));
  const auto cluster_field = fixed<14>(b);
  if (!cluster_field) return std::unexpected(bad("truncated before sectors per cluster"));
  const std::uint8_t spc_byte = cluster_field->u8<0x0D>();
  auto spc = decode_sectors_per_cluster(spc_byte);
  if (!spc)
    return std::unexpected(bad(fmt::format("sectors per cluster {:#04x} is invalid", spc_byte)));
  bs.sectors_per_cluster = *spc;
  // Multiplied in 64 bits because 4096 bytes times 2^31 sectors would overflow 32. The 2 MiB limit
  // below then makes the narrowing to 32 bits lossless.
  std::uint64_t cluster = static_cast<std::uint64_t>(bs.bytes_per_sector) * bs.sectors_per_cluster;
  if (cluster > 2097152) return std::unexpected(bad("cluster size is unreasonable"));
  bs.cluster_size = static_cast<std::uint32_t>(cluster);

  // FAT-only fields must all be present and zero.
  const auto bpb = fixed<36>(b);
  // The null test comes first, so a sector shorter than 36 bytes fails here and the reads of bpb
  // further down need no test of their own.
  if (!bpb || bpb->le16<0x0E>() != 0 || bpb->u8<0x10>() != 0 || bpb->le16<0x11>() != 0 ||
      bpb->le16<0x13>() != 0 || bpb->le16<0x16>() != 0 || bpb->le32<0x20>() != 0)
    return std::unexpected(bad("FAT-only BPB fields are not zero"));
  bs.media_descriptor = bpb->u8<0x15>();
  bs.hidden_sectors = bpb->le32<0x1C>();

  const auto total = fixed<48>(b);
  if (!total) return std::unexpected(bad("truncated before total sectors"));
  bs.total_sectors = total->le64<0x28>();
  if (bs.total_sectors == 0) return std::unexpected(bad("total sectors is zero"));
  const auto mft = fixed<56>(b);
  if (!mft) return std::unexpected(bad("truncated before $MFT LCN"));
  bs.mft_lcn = mft->le64<0x30>();
  const auto mirror = fixed<64>(b);
  if (!mirror) return std::unexpected(bad("truncated before $MFTMirr LCN"));
  bs.mft_mirror_lcn = mirror->le64<0x38>();
  // Rounds down, so a partial last cluster does not count: 1001 sectors at 8 per cluster give 125
  // clusters, and LCN 125 is rejected. A volume smaller than one cluster gives 0, and then every
  // $MFT LCN fails.
  const std::uint64_t clusters = bs.total_sectors / bs.sectors_per_cluster;
  if (bs.mft_lcn >= clusters)
    return std::unexpected(
        bad(fmt::format("$MFT LCN {} is outside the volume ({} clusters)", bs.mft_lcn, clusters)));
  if (bs.mft_mirror_lcn >= clusters)
    return std::unexpected(bad(fmt::format("$MFTMirr LCN {} is outside the volume ({} clusters)",
                                           bs.mft_mirror_lcn, clusters)));
  const auto record_field = fixed<0x41>(b);
  if (!record_field) return std::unexpected(bad("truncated"));
  // Both record sizes use the same encoding and need the cluster size computed above.
  auto record = decode_record_size(record_field->u8<0x40>(), bs.cluster_size);
  if (!record) return std::unexpected(bad("MFT record size is invalid"));
  bs.mft_record_size = *record;
  const auto index_field = fixed<0x45>(b);
  if (!index_field) return std::unexpected(bad("truncated"));
  auto index = decode_record_size(index_field->u8<0x44>(), bs.cluster_size);
  if (!index) return std::unexpected(bad("index record size is invalid"));
  bs.index_record_size = *index;
  const auto serial = fixed<80>(b);
  if (!serial) return std::unexpected(bad("truncated before volume serial"));
  bs.serial = serial->le64<0x48>();
  const auto checksum = fixed<84>(b);
  if (!checksum) return std::unexpected(bad("truncated before checksum"));
  bs.checksum = checksum->le32<0x50>();
  const auto whole = fixed<512>(b);
  // The bytes 55 AA at offset 510 read as 0xAA55 in little-endian order. This is also where a
  // sector shorter than 512 bytes is finally refused.
  if (!whole || whole->le16<510>() != 0xAA55)
    return std::unexpected(bad("missing 55 AA boot signature"));
  return bs;
}

}  // namespace zephrin::ntfs
