#pragma once
// Plugs the bodies of this build into the dispatcher. A row left unwired
// answers that it is not available in this build.

#include "app/command/dispatcher.h"

namespace kld::app {

void wire_program_commands(Dispatcher& dispatcher);

}  // namespace kld::app
