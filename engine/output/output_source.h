// What the output steps need to know of the scanned source: its SourceSpec,
// the check that keeps an output path off the source's own backing files,
// the disks of its image backing files, its session verification and the
// disk topology. They are handed in by whoever opened the source, so this
// folder does not decide how each kind of source names or proves its files.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/source_records/source_identity.h"
#include "engine/source_records/source_spec.h"
#include "platform/disk_topology.h"

namespace kld::engine {

// Nothing, or the refusal of an output path that is, or names the same file
// as, a backing file of the source.
using OutputAliasCheck =
    std::function<std::expected<void, std::string>(const SourceSpec&, const std::string& output)>;

// The disks of the verified backing files of the source's image descriptor
// (E01, VMDK, VHDX, VHD, then Split RAW): nullopt when it has none of them.
using BackingDisksQuery =
    std::function<std::optional<std::expected<DiskSet, std::string>>(const SourceSpec&)>;

// Nothing, or why the SourceSpec no longer denotes the scanned source.
using SessionSourceCheck = std::function<std::expected<void, std::string>(const SourceSpec&)>;

struct OutputSource {
  std::shared_ptr<const SourceSpec> spec;
  OutputAliasCheck check_output_aliasing;
  BackingDisksQuery backing_disks;
  SessionSourceCheck verify_session_source;
  const kld::platform::DiskTopology* topology = &kld::platform::system_disk_topology();

  // The aliasing check of one path; a source without a SourceSpec or a check is
  // refused rather than trusted.
  std::expected<void, std::string> aliasing(const std::string& output) const {
    if (!spec || !check_output_aliasing)
      return std::unexpected(std::string("Output aliasing cannot be checked"));
    return check_output_aliasing(*spec, output);
  }
};

}  // namespace kld::engine
