/*
 * Rates how likely a source is to hold exFAT, going from the cheapest evidence to the costliest:
 * OEM name, boot sector geometry, boot region checksum, then declared length against the source.
 * Each step adds a finding, and the first two end the probe when they fail. A read failure of the
 * opening sector is the only error; any other doubt lowers the confidence.
 */
#include "zephrin/exfat/probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "base/checked.h"
#include "zephrin/exfat/boot.h"
#include "zephrin/fs/boot_probe.h"

namespace zephrin::exfat {

using zephrin::fs::ProbeFinding;
using zephrin::fs::ProbeMatch;

zephrin::fs::FsResult<ProbeMatch> probe_exfat(const zephrin::block::BlockSource& source) {
  ProbeMatch m;
  m.kind = zephrin::fs::FileSystemKind::ExFat;
  auto opening = zephrin::fs::read_probe_sector(source, m);
  if (!opening) return std::unexpected(zephrin::fs::FsError(opening.error()));
  if (!*opening) return m;
  const std::vector<std::uint8_t>& head = **opening;
  if (!has_exfat_oem_name(head)) {
    m.findings.push_back({"OEM name is not EXFAT", false});
    return m;
  }
  m.findings.push_back({"OEM name is EXFAT", true});
  auto boot = parse_exfat_boot_sector(head);
  if (!boot) {
    zephrin::fs::note_invalid_boot_sector(m, boot.error().message());
    return m;
  }
  m.findings.push_back(
      {fmt::format("valid geometry: {} bytes/sector, {} bytes/cluster, {} clusters",
                   boot->bytes_per_sector, boot->cluster_size, boot->cluster_count),
       true});
  // An unreadable checksum scores 90 like a mismatch but adds no finding, since nothing was proved
  // either way.
  switch (exfat_boot_checksum_state(source, boot->bytes_per_sector)) {
    case BootChecksumState::Match:
      m.findings.push_back({"boot region checksum matches", true});
      m.confidence = 96;
      break;
    case BootChecksumState::Mismatch:
      m.findings.push_back({"boot region checksum mismatch", false});
      m.confidence = 90;
      break;
    case BootChecksumState::Unknown:
      m.confidence = 90;
      break;
  }
  // The product can overflow: 2^55 sectors of 512 bytes make 2^64. An overflow counts as too long,
  // and this test runs last because its 75 replaces the score set above.
  const auto declared =
      kld::base::checked_mul<std::uint64_t>(boot->volume_length, boot->bytes_per_sector);
  if (!declared || *declared > source.len()) {
    m.findings.push_back({"declared volume length exceeds the source", false});
    m.confidence = 75;
  }
  return m;
}

}  // namespace zephrin::exfat
