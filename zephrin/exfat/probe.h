// The exFAT member of the file-system probes.
#pragma once

#include "zephrin/block/block_source.h"
#include "zephrin/fs/probe.h"

namespace zephrin::exfat {

// Fails only when the first 512 bytes cannot be read.
zephrin::fs::FsResult<zephrin::fs::ProbeMatch> probe_exfat(
    const zephrin::block::BlockSource& source);

class ExFatProbe final : public zephrin::fs::FileSystemProbe {
 public:
  zephrin::fs::FileSystemKind kind() const override { return zephrin::fs::FileSystemKind::ExFat; }
  zephrin::fs::FsResult<zephrin::fs::ProbeMatch> probe(
      const zephrin::block::BlockSource& source) const override {
    return probe_exfat(source);
  }
};

}  // namespace zephrin::exfat
