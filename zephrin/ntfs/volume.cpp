/*
 * Opens an NTFS volume from a block source and reads the descriptive attributes of its $Volume
 * record. Opening goes from the boot sector to the MFT bootstrap to a shared, immutable volume,
 * and the first step that fails decides the error. Reading the information goes through the MFT
 * reader set up by opening.
 */
#include "zephrin/ntfs/volume.h"

#include "base/bytes.h"
#include "base/checked.h"
#include "base/diag.h"
#include "base/utf16.h"
#include "zephrin/block/read.h"
#include "zephrin/ntfs/attribute.h"

namespace zephrin::ntfs {

NtfsResult<SharedVolume> open_ntfs_volume(zephrin::block::SharedSource source) {
  if (!source) return std::unexpected(NtfsError(zephrin::block::BlockError::unavailable()));
  auto sector = zephrin::block::read_exact_at(*source, 0, 512);
  if (!sector) return std::unexpected(NtfsError(sector.error()));
  auto boot = parse_ntfs_boot_sector(*sector);
  if (!boot) return std::unexpected(boot.error());

  const std::uint64_t available = source->len();
  // A damaged boot sector can make this product overflow 64 bits. That case is logged with a
  // declared size of 0, and opening goes on as for a truncated source.
  auto declared =
      kld::base::checked_mul<std::uint64_t>(boot->bytes_per_sector, boot->total_sectors);
  if (!declared || *declared > available)
    kld::base::diag_event(kld::base::Level::Warn, "zephrin_fs_ntfs::volume",
                          "NTFS volume declares more sectors than the source holds; treating as "
                          "truncated",
                          {{"declared", declared.value_or(0)}, {"available", available}});

  auto mft = bootstrap_mft(source, *boot);
  if (!mft) return std::unexpected(mft.error());
  return std::make_shared<const NtfsVolume>(
      NtfsVolume{std::move(*mft), std::move(*boot), std::move(source)});
}

NtfsResult<NtfsVolumeInfo> read_ntfs_volume_info(const NtfsVolume& volume) {
  auto rec = read_mft_record(volume.mft_reader, 3);
  if (!rec) return std::unexpected(rec.error());
  NtfsVolumeInfo info;
  AttributeIter it(*rec);
  while (auto next = it.next_attribute()) {
    if (!*next) break;  // damage ends the walk; what came before stands
    const AttributeHeader& a = **next;
    const auto* r = a.resident();
    if (!r) continue;
    if (a.type_code == ATTR_VOLUME_NAME) {
      std::string name = kld::base::utf16le_to_utf8_lossy(r->value);
      if (name.empty())
        info.name.reset();
      else
        info.name = std::move(name);
    } else if (a.type_code == ATTR_VOLUME_INFORMATION) {
      // Version and flags need different lengths, so each has its own test: an 11-byte value still
      // yields the version from bytes 8 and 9, but not the flags in bytes 10 and 11.
      if (const auto v = kld::base::fixed<10>(r->value))
        info.version = std::make_pair(v->u8<8>(), v->u8<9>());
      if (const auto v = kld::base::fixed<12>(r->value))
        info.flags = v->le16<10>();
      else
        info.flags.reset();
    }
  }
  return info;
}

}  // namespace zephrin::ntfs
