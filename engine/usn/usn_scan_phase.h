// The change-journal phase of a quick scan of a disk image: the image opened
// locked against writers, and for each NTFS volume the bounded journal read,
// the name evidence attached to its walked candidates and the journal-only
// candidates published after its walk.
#pragma once

#include "engine/scan/scan_driver.h"
#include "platform/disk_topology.h"

namespace kld::engine {

// The steps the scan driver runs for journal evidence, over the system's
// own image lock and memory status, the image proven with its disks judged
// by `topology` (which must outlive the steps).
JournalEvidenceSteps usn_scan_steps(
    const kld::platform::DiskTopology& topology = kld::platform::system_disk_topology());

}  // namespace kld::engine
