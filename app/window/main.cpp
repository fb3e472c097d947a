// Keldara, the windowed program.
#include <cstdio>
#include <string>
#include <vector>

#include "app/window/dispatcher.h"
#include "app/window/run_app.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto options = kld::window::parse_run_options(args);
  if (!options) {
    std::fprintf(stderr, "Keldara failed to start: %s\n", options.error().c_str());
    return 1;
  }
  kld::window::StubDispatcher dispatcher;
  return kld::window::run_app(dispatcher, std::move(*options));
}
