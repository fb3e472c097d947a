// The change-journal phase of a quick scan of a disk image: the image opened
// locked against writers, and for each NTFS volume the bounded journal read,
// the name evidence attached to its walked candidates and the journal-only
// candidates published after its walk.
#pragma once

#include "engine/scan/scan_driver.h"

namespace kld::engine {

// The steps the scan driver runs for journal evidence, over the system's
// own image lock and memory status.
JournalEvidenceSteps usn_scan_steps();

}  // namespace kld::engine
