/*
 * Scores how likely a source holds a FAT volume from its boot sector, the first byte of its FAT
 * and its declared size. probe_fat gathers findings and a confidence in one ProbeMatch; a sector
 * that does not parse gives a negative match, not an error. FatProbe::probe only turns block
 * errors into file-system errors.
 */
#include "zephrin/fat/probe.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/checked.h"
#include "zephrin/block/read.h"
#include "zephrin/fat/boot.h"
#include "zephrin/fs/boot_probe.h"

namespace zephrin::fat {

using zephrin::fs::FileSystemKind;
using zephrin::fs::ProbeMatch;

zephrin::block::BlockResult<ProbeMatch> probe_fat(const zephrin::block::BlockSource& source) {
  ProbeMatch m;
  // Holds for the early returns; a parsed boot sector replaces it with the kind of its real width
  // at the end.
  m.kind = FileSystemKind::Fat32;
  auto sector = zephrin::fs::read_probe_sector(source, m);
  if (!sector) return std::unexpected(sector.error());
  if (!*sector) return m;
  auto boot = parse_fat_boot_sector(**sector);
  if (!boot) {
    m.findings.push_back({fmt::format("not a FAT boot sector: {}", boot.error().message()), false});
    return m;
  }
  m.findings.push_back({"BIOS Parameter Block fields are valid", true});
  m.findings.push_back(
      {fmt::format("{} data clusters imply {}", boot->cluster_count, to_string(boot->fat_type)),
       true});
  m.findings.push_back({"55 AA boot signature present", true});
  m.confidence = 85;
  // Saturating, so an offset near the 64-bit limit cannot wrap to a small sum and pass the test.
  if (source.len() >= kld::base::saturating_add<std::uint64_t>(boot->fat_offset, 4)) {
    auto head = zephrin::block::read_exact_at(source, boot->fat_offset, 4);
    if (!head) return std::unexpected(head.error());
    if ((*head)[0] == boot->media_descriptor) {
      m.findings.push_back({"FAT[0] carries the media descriptor", true});
      m.confidence = 92;
    } else {
      m.findings.push_back({"FAT[0] does not carry the media descriptor", false});
      m.confidence = 60;
    }
  }
  if (source.len() < boot->volume_size()) {
    m.findings.push_back({"declared size exceeds the source", false});
    // A cap, not a fixed score: 92 or 85 drops to 70, while 60 stays 60.
    m.confidence = std::min<std::uint8_t>(m.confidence, 70);
  }
  if (!boot->fs_type_label.empty())
    m.findings.push_back({fmt::format("type label {}", boot->fs_type_label), true});
  m.kind = filesystem_kind(boot->fat_type);
  return m;
}

zephrin::fs::FsResult<ProbeMatch> FatProbe::probe(const zephrin::block::BlockSource& source) const {
  auto m = probe_fat(source);
  if (!m) return std::unexpected(zephrin::fs::FsError(m.error()));
  return *m;
}

}  // namespace zephrin::fat
