#pragma once
// The storage-health commands: whether a read may run for a source
// (storage_health_context), one read of its disk (read_storage_health) and
// the cancel of a running read (cancel_storage_health).

#include "app/command/dispatcher.h"

namespace kld::app {

void wire_health_commands(Dispatcher& dispatcher);

}  // namespace kld::app
