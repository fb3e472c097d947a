#pragma once
// Plugs the bodies of this build into the dispatcher. A row left unwired
// answers that it is not available in this build.

#include "app/command/dispatcher.h"

namespace kld::app {

void wire_program_commands(Dispatcher& dispatcher);

// The program's end, after its last command: asks the running scan and disk
// imaging to stop and waits for their threads, which reach the host, the
// notifier and the disk topology that end next.
void stop_program_work(AppStateInner& app);

}  // namespace kld::app
