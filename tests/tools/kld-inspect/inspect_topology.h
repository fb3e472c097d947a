// The disk topology the engine subcommands use: the machine's own, or the
// fake one KLD_INSPECT_TOPOLOGY describes (tests that need a second disk).
#pragma once

#include <expected>
#include <string>

#include "platform/disk_topology.h"

namespace kld::inspect {

// The description's parse error when KLD_INSPECT_TOPOLOGY does not parse.
std::expected<const kld::platform::DiskTopology*, std::string> inspect_topology();

}  // namespace kld::inspect
