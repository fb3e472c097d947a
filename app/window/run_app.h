// The windowed program's start: the application context, then the window on
// the toolkit's main loop.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/window/dispatcher.h"
#include "app/window/window_host.h"

namespace kld::window {

struct RunOptions {
  WindowOptions window;
  // Told of the window once it exists, and with none once it is gone.
  std::function<void(WindowHost*)> on_window;
};

// Reads --dev-url URL and --automation; anything else is an error text.
std::expected<RunOptions, std::string> parse_run_options(const std::vector<std::string>& args);

// Runs the program until its window is gone; returns the exit status. A
// start that fails prints "Keldara failed to start" with the reason.
int run_app(CommandDispatcher& dispatcher, RunOptions options);

}  // namespace kld::window
