/*
 * Loads the volume's allocation bitmap into memory by opening record 6 as an ordinary MFT file and
 * reading its stream, passing on the first error.
 */
#include "zephrin/ntfs/bitmap.h"

#include "base/diag.h"
#include "zephrin/ntfs/file.h"

namespace zephrin::ntfs {

NtfsResult<NtfsBitmap> read_ntfs_bitmap(const NtfsVolume& volume) {
  auto file = load_mft_file(volume, BITMAP_RECORD);
  if (!file) return std::unexpected(file.error());
  auto stream = classify_stream_encoding(volume, *file, std::nullopt);
  if (!stream) return std::unexpected(stream.error());
  auto bits = read_stream_to_vec(*stream, BITMAP_LIMIT);
  if (!bits) return std::unexpected(bits.error());
  // The count comes from the volume, so padding bits past the last cluster are answered with
  // nullopt by allocated().
  NtfsBitmap bitmap{std::move(*bits), volume.total_clusters()};
  kld::base::diag_event(kld::base::Level::Debug, "zephrin_fs_ntfs::bitmap", "$Bitmap loaded",
                        {{"bytes", static_cast<std::uint64_t>(bitmap.bits.size())},
                         {"clusters", bitmap.cluster_count}});
  return bitmap;
}

}  // namespace zephrin::ntfs
