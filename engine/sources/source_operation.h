// The source-operation slot: one source operation (scan start verification,
// session opening, image registration, lost-partition search, storage-health
// read, EXT review step, acquisition) is admitted at a time. The slot is a
// member of the application record; callers hold the application-state lock.
#pragma once

#include <expected>
#include <string>

#include "engine/sources/scan_control.h"

namespace kld::engine {

// Empty when null.
using SourceOperationSlot = ScanControlPtr;

// A new running control, stored in the empty slot and answered;
// "Source verification is already running" when the slot is taken (its
// control is left alone).
std::expected<ScanControlPtr, std::string> new_source_operation(SourceOperationSlot& slot);

// The slot still holds this very control (identity, not equal content) and
// it is not stopped: success; stopped: "Source verification cancelled";
// another control or none: "Source operation changed". Never waits.
std::expected<void, std::string> check_operation_current(const SourceOperationSlot& slot,
                                                         const ScanControlPtr& control);

}  // namespace kld::engine
