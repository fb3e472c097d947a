// Verification of a live file before its content is served: the file is
// found again in the current volume, proven to be the one the scan saw, every
// cluster it needs is shown to be allocated to it and its complete layout is
// known; then its content is opened. Content itself is not checked here.
// Every failed condition answers the one not-found text LIVE_FAIL; read
// errors of the file system pass through instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/scan/volume_probe.h"
#include "zephrin/fs/candidate.h"
#include "zephrin/fs/extent.h"
#include "zephrin/fs/fs_error.h"
#include "zephrin/fs/object_id.h"
#include "zephrin/fs/stream.h"

namespace kld::engine {

inline constexpr const char* LIVE_FAIL =
    "Live file identity, allocation or complete layout could not be verified";
inline constexpr const char* LIVE_LAYOUT_REASON =
    "Live file layout verified; content has not been independently validated";
// The most clusters one live file may take.
inline constexpr std::uint64_t MAX_LIVE_CLUSTERS = 2'000'000;

struct VerifiedLiveFile {
  zephrin::fs::RecoveryCandidate candidate;
  std::vector<zephrin::fs::Extent> extents;  // byte runs on the volume
  zephrin::fs::BoxedStream stream;
  std::uint64_t stream_length = 0;
};

// The live file the object id names, looked up below its parent folder
// (`parents`: the components of its path without the last).
zephrin::fs::FsResult<VerifiedLiveFile> resolve_live_file(
    const std::vector<std::string>& parents, const VolumeFileSystem& volume,
    const zephrin::fs::FileSystemObjectId& id);

// resolve_live_file for the stored candidate's object id, standing only when
// the fresh file is the stored one (name, path, size, encoding); the extents
// are left out unless asked for.
zephrin::fs::FsResult<VerifiedLiveFile> reopen_live_file(
    const std::vector<std::string>& parents, const VolumeFileSystem& volume,
    const zephrin::fs::RecoveryCandidate& stored, bool with_extents);

// The evidence of a verified layout: complete, known, every cluster allocated,
// and the verdict that content has not been independently validated.
zephrin::fs::RecoveryCandidate mark_layout_verified(zephrin::fs::RecoveryCandidate candidate,
                                                    const std::vector<zephrin::fs::Extent>& extents,
                                                    std::uint64_t clusters, bool resident,
                                                    bool sparse);

// Every extent is non-empty and ends within the source, and no two overlap.
zephrin::fs::FsResult<void> check_live_extents(const std::vector<zephrin::fs::Extent>& extents,
                                               std::uint64_t source_length);

}  // namespace kld::engine
