// The FAT member of the file-system probes.
#pragma once

#include "zephrin/block/block_source.h"
#include "zephrin/fs/probe.h"

namespace zephrin::fat {

// How sure the source holds a FAT volume; fails only when the source cannot
// be read.
zephrin::block::BlockResult<zephrin::fs::ProbeMatch> probe_fat(
    const zephrin::block::BlockSource& source);

class FatProbe final : public zephrin::fs::FileSystemProbe {
 public:
  // The family stands as FAT32 in the probe table.
  zephrin::fs::FileSystemKind kind() const override { return zephrin::fs::FileSystemKind::Fat32; }
  zephrin::fs::FsResult<zephrin::fs::ProbeMatch> probe(
      const zephrin::block::BlockSource& source) const override;
};

}  // namespace zephrin::fat
