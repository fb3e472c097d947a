/*
 * Runs the opening steps in a fixed order, stopping at the first error.
 */
#include "engine/usn/usn_opening.h"

#include "engine/usn/usn_phase.h"

namespace kld::engine {

std::expected<zephrin::block::SharedSource, std::string> open_usn_raw_image(
    SourceSpec& working, const UsnOpeningSteps& steps) {
  if (auto verified = steps.verify_session_source(working); !verified)
    return std::unexpected(verified.error());
  auto facts = steps.read_image_facts(working.path);
  if (!facts) return std::unexpected(facts.error());
  // A missing length or time counts as a change, and is tested first because the comparisons
  // dereference both.
  if (!working.len || !working.modified || *working.len != facts->length ||
      *working.modified != facts->last_write_time)
    return std::unexpected(std::string(USN_SOURCE_IMAGE_CHANGED));
  auto locked = steps.lock_raw_image(working.path, *facts);
  if (!locked) return std::unexpected(locked.error());
  if (working.usn_backing && *working.usn_backing != locked->identity)
    return std::unexpected(std::string(USN_BACKING_IDENTITY_CHANGED));
  // Written only after each check has passed, so a failed opening leaves the caller's identity as
  // it was.
  working.usn_backing = locked->identity;
  return std::move(locked->reader);
}

}  // namespace kld::engine
