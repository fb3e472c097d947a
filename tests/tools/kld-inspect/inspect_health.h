// The scripted disk KLD_INSPECT_HEALTH describes, for the command driver's
// storage-health reads (see inspect_health.cpp for the document).
#pragma once

#include <expected>
#include <string>

#include "app/command/command_context.h"

namespace kld::inspect {

// Without KLD_INSPECT_HEALTH nothing changes. With it: the context's
// health reads go to the scripted disk, its loop device counts as the disk
// itself in the context's topology, and the app holds a committed listing
// of that one disk (as physical-N). Its error when the document or the disk
// cannot be used.
std::expected<void, std::string> install_inspect_health(kld::app::CommandContext& context);

}  // namespace kld::inspect
