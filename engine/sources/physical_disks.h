// Where a source physically lives: the disks under it, found without reading
// it. (The refusal of outputs over a source is engine/output_paths'.)
//
// "Disks unknown" is an answer of its own: a query that cannot be resolved is
// an error ("Unknown physical disk identity" or the topology's text), never an
// empty set or an invented number, so the destination checks that follow
// refuse or ask instead of reading it as "no conflict".
#pragma once

#include <expected>
#include <string>

#include "engine/source_records/source_spec.h"
#include "engine/sources/scan_control.h"
#include "platform/disk_topology.h"

namespace kld::engine {

inline constexpr std::string_view UNKNOWN_DISK_IDENTITY = "Unknown physical disk identity";
// The disks under a source, found without reading it: a device or volume by
// its node's own device numbers, a single-file image (also the parent of a
// virtual partition and a managed acquisition image) by the folder that
// holds it. Image descriptors answer the disks of their re-verified backing
// (no image byte is read), or why it failed. A folder in memory holds no disk:
// an image there answers the empty set, which overlaps no destination.
std::expected<DiskSet, std::string> physical_disk_identity(
    const SourceSpec& spec,
    const kld::platform::DiskTopology& topology = kld::platform::system_disk_topology());

// The same under a run control: the thread is registered for the call and
// the control is asked before and after.
std::expected<DiskSet, std::string> source_physical_disks(
    const SourceSpec& spec, const ScanControlPtr& control,
    const kld::platform::DiskTopology& topology = kld::platform::system_disk_topology());

}  // namespace kld::engine
