/*
 * Decides whether a block source starts like an NTFS volume, gathering its evidence as findings in
 * one ProbeMatch. probe_ntfs checks the OEM ID first, then the parsed boot sector, and returns at
 * the first of these that fails; the volume size check that follows only lowers the confidence.
 * NtfsProbe::probe runs the same check behind the FileSystemProbe interface and converts the error
 * type.
 */
#include "zephrin/ntfs/probe.h"

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/checked.h"
#include "zephrin/fs/boot_probe.h"
#include "zephrin/ntfs/boot.h"

namespace zephrin::ntfs {

using zephrin::fs::FileSystemKind;
using zephrin::fs::ProbeFinding;
using zephrin::fs::ProbeMatch;

zephrin::block::BlockResult<ProbeMatch> probe_ntfs(const zephrin::block::BlockSource& source) {
  ProbeMatch m;
  m.kind = FileSystemKind::Ntfs;
  auto opening = zephrin::fs::read_probe_sector(source, m);
  if (!opening) return std::unexpected(opening.error());
  // Two layers are tested: an outer error goes to the caller, while an empty inner result ends the
  // probe with m as read_probe_sector left it.
  if (!*opening) return m;
  const std::vector<std::uint8_t>& sector = **opening;
  static constexpr std::string_view kOem = "NTFS    ";
  const auto oem = kld::base::sub(sector, 3, kOem.size());
  if (!oem || !std::equal(kOem.begin(), kOem.end(), oem->begin())) {
    m.findings.push_back({"OEM ID is not \"NTFS    \"", false});
    return m;
  }
  m.findings.push_back({"OEM ID is \"NTFS    \"", true});
  auto boot = parse_ntfs_boot_sector(sector);
  if (!boot) {
    zephrin::fs::note_invalid_boot_sector(m, boot.error().message());
    return m;
  }
  m.findings.push_back(
      {fmt::format("valid geometry: {} bytes/sector, {} bytes/cluster, {}-byte "
                   "MFT records",
                   boot->bytes_per_sector, boot->cluster_size, boot->mft_record_size),
       true});
  // This finding and the $MFT one have no test of their own here; they rest on
  // parse_ntfs_boot_sector having succeeded.
  m.findings.push_back({"55 AA boot signature present", true});
  m.findings.push_back({fmt::format("$MFT at LCN {} lies inside the volume", boot->mft_lcn), true});
  auto declared =
      kld::base::checked_mul<std::uint64_t>(boot->bytes_per_sector, boot->total_sectors);
  // An overflowing product counts as too large. With 512 bytes and 2048 sectors the volume needs
  // 1048576 bytes: a source of exactly that length fits and scores 95, one byte less scores 75.
  if (!declared || *declared > source.len()) {
    m.findings.push_back({fmt::format("declared size of {} sectors exceeds the source (truncated "
                                      "image or wrong partition bounds)",
                                      boot->total_sectors),
                          false});
    m.confidence = 75;
  } else {
    m.findings.push_back(
        {fmt::format("declared size of {} sectors fits the source", boot->total_sectors), true});
    m.confidence = 95;
  }
  return m;
}

zephrin::fs::FsResult<ProbeMatch> NtfsProbe::probe(
    const zephrin::block::BlockSource& source) const {
  auto m = probe_ntfs(source);
  if (!m) return std::unexpected(zephrin::fs::FsError(m.error()));
  return std::move(*m);
}

}  // namespace zephrin::ntfs
