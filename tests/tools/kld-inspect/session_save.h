// Saving the rows of a finished scan as a session cache (scan --save): the
// save as the program's scan-end save makes it, the destination checked
// against the disk topology the driver uses.
#pragma once

#include <string>
#include <string_view>

#include "engine/records/scan_state.h"
#include "engine/store/result_store.h"

namespace kld::inspect {

// Prints {"cache":{"path","version","identity","kind","verified_reconnect"}}
// and returns 0, or prints the refusal on standard error and returns 1.
int save_scanned_session(const std::string& file, std::string_view mode,
                         const kld::engine::ScanState& state, const kld::store::ResultStore& rows);

}  // namespace kld::inspect
