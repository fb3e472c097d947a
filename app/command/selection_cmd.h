#pragma once
// The paged browsing commands over a settled session: query, folder and id
// pages bound to a stamp, and the paged selection (reset, page, update,
// refresh, summary) bound to a token. Each body holds the application lock
// from its stamp check to its answer.

#include "app/command/dispatcher.h"

namespace kld::app {

void wire_selection_commands(Dispatcher& dispatcher);

}  // namespace kld::app
