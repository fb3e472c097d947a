// The NTFS member of the file-system probes.
#pragma once

#include "zephrin/block/block_source.h"
#include "zephrin/fs/probe.h"

namespace zephrin::ntfs {

// A source that is not NTFS is still a successful result, with findings that say why; errors come
// from reading the sector.
zephrin::block::BlockResult<zephrin::fs::ProbeMatch> probe_ntfs(
    const zephrin::block::BlockSource& source);

// Stateless adapter: probe() forwards to probe_ntfs and wraps its error in FsError.
class NtfsProbe final : public zephrin::fs::FileSystemProbe {
 public:
  zephrin::fs::FileSystemKind kind() const override { return zephrin::fs::FileSystemKind::Ntfs; }
  zephrin::fs::FsResult<zephrin::fs::ProbeMatch> probe(
      const zephrin::block::BlockSource& source) const override;
};

}  // namespace zephrin::ntfs
