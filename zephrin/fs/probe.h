// Probing a source for file systems: each family brings its own probe, and
// probe_filesystems ranks their answers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zephrin/block/block_source.h"
#include "zephrin/fs/fs_error.h"
#include "zephrin/fs/object_id.h"

namespace zephrin::fs {

struct ProbeFinding {
  std::string text;       // one sentence
  bool supports = false;  // speaks for the match
  bool operator==(const ProbeFinding&) const = default;
};

struct ProbeMatch {
  std::vector<ProbeFinding> findings;
  FileSystemKind kind = FileSystemKind::Unknown;
  std::uint8_t confidence = 0;  // percent; 0 when the probe rejects the source
  bool operator==(const ProbeMatch&) const = default;
};

struct ProbeReport {
  std::vector<ProbeMatch> matches;  // by confidence, highest first, ties in probe order
  std::optional<ProbeMatch> best;   // the first match when its confidence is at least 50
};

inline constexpr std::uint8_t PROBE_BEST_CONFIDENCE = 50;

class FileSystemProbe {
 public:
  virtual ~FileSystemProbe() = default;
  // The family it stands for (FAT32 for the FAT family).
  virtual FileSystemKind kind() const = 0;
  virtual FsResult<ProbeMatch> probe(const zephrin::block::BlockSource& source) const = 0;
};

// Runs every probe in order; a failing probe only leaves a warning diagnostic.
// The probes are the caller's (the NTFS, FAT and exFAT readers bring theirs),
// so this layer knows no file system of its own.
ProbeReport probe_filesystems(std::span<const FileSystemProbe* const> probes,
                              const zephrin::block::BlockSource& source);

}  // namespace zephrin::fs
