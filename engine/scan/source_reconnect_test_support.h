// The file-system detection the reconnect's tests and kld-inspect hand to
// VolumeProbes: the NTFS, FAT and exFAT probes, the best match when it is
// sure enough, else unknown.
#pragma once

#include "zephrin/block/block_source.h"
#include "zephrin/exfat/probe.h"
#include "zephrin/fat/probe.h"
#include "zephrin/fs/probe.h"
#include "zephrin/ntfs/probe.h"

namespace kld::engine::testing {

inline zephrin::fs::FileSystemKind probe_volume_kind(const zephrin::block::BlockSource& source) {
  static const zephrin::ntfs::NtfsProbe ntfs;
  static const zephrin::fat::FatProbe fat;
  static const zephrin::exfat::ExFatProbe exfat;
  const zephrin::fs::FileSystemProbe* all[] = {&ntfs, &fat, &exfat};
  auto report = zephrin::fs::probe_filesystems(all, source);
  return report.best ? report.best->kind : zephrin::fs::FileSystemKind::Unknown;
}

}  // namespace kld::engine::testing
