/*
 * Admits one source operation at a time: one function fills the caller's empty slot, the other
 * tells a holder whether its control still occupies it, and neither empties the slot.
 */
#include "engine/sources/source_operation.h"

namespace kld::engine {

std::expected<ScanControlPtr, std::string> new_source_operation(SourceOperationSlot& slot) {
  if (slot) return std::unexpected(std::string("Source verification is already running"));
  slot = ScanControl::create();
  return slot;
}

std::expected<void, std::string> check_operation_current(const SourceOperationSlot& slot,
                                                         const ScanControlPtr& control) {
  // Identity is tested first: a control both stopped and replaced answers "changed", not
  // "cancelled".
  if (!slot || slot != control) return std::unexpected(std::string("Source operation changed"));
  if (slot->is_stopped())
    return std::unexpected(std::string(zephrin::block::VERIFICATION_CANCELLED));
  return {};
}

}  // namespace kld::engine
