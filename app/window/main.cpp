// Keldara, the windowed program.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/command/program_commands.h"
#include "app/shell/app_lifecycle.h"
#include "app/window/dispatcher.h"
#include "app/window/run_app.h"
#include "app/window/window_shell_host.h"

namespace {

// The page's commands go to the program's dispatcher; a name it does not
// know is answered here, as the bridge's own refusal.
class ProgramDispatcher final : public kld::window::CommandDispatcher {
 public:
  explicit ProgramDispatcher(kld::app::Dispatcher& commands) : commands_(commands) {}

  void dispatch(std::string name, std::string args_json, kld::window::ReplyFn reply) override {
    auto shared = std::make_shared<kld::window::ReplyFn>(std::move(reply));
    const bool handled =
        commands_.dispatch_command(name, args_json, [shared](kld::app::CommandReply r) {
          if (r.ok) {
            (*shared)(std::move(r.text));
          } else {
            (*shared)(std::unexpected(std::move(r.text)));
          }
        });
    if (!handled) (*shared)(std::unexpected(kld::app::command_not_found_text(name)));
  }

 private:
  kld::app::Dispatcher& commands_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto options = kld::window::parse_run_options(args);
  if (!options) {
    std::fprintf(stderr, "Keldara failed to start: %s\n", options.error().c_str());
    return 1;
  }
  // Outlives the dispatcher: bodies still running at the end post to it.
  kld::window::WindowShellHost shell_host;
  kld::platform::DesktopNotifier notifier;
  kld::app::CommandContext context{kld::app::app_state_new(), &shell_host,
                                   std::make_shared<kld::app::CompletionNotifications>(),
                                   &notifier};
  // The shell's settings are read before any command is served.
  kld::app::setup_app(shell_host, context.app);
  // A close request tells the page whether work is still running.
  options->window.busy = [app = context.app] { return kld::app::busy_for_close(*app); };
  options->on_window = [&shell_host](kld::window::WindowHost* window) {
    shell_host.attach(window);
  };
  kld::app::Dispatcher commands(context);
  kld::app::wire_program_commands(commands);
  ProgramDispatcher dispatcher(commands);
  return kld::window::run_app(dispatcher, std::move(*options));
}
