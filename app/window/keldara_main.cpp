/*
 * Assembles the windowed program and runs it to its end. run_keldara parses the arguments, builds
 * the shell host and the command context, applies the hooks, and hands run_app a dispatcher that
 * forwards the page's commands to the command layer. Questions and events travel the other way
 * through a ShellHost, which is either the window's own or a wrapper that answers questions
 * itself. The order of the locals matters, since they refer to one another and are destroyed in
 * reverse.
 */
#include "app/window/keldara_main.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "app/command/program_commands.h"
#include "app/shell/app_lifecycle.h"
#include "app/window/app_icon.h"
#include "app/window/dispatcher.h"
#include "app/window/run_app.h"
#include "app/window/window_shell_host.h"

namespace kld::window {

namespace {

// The page's commands go to the program's dispatcher; a name it does not
// know is answered here, as the bridge's own refusal.
class ProgramDispatcher final : public CommandDispatcher {
 public:
  explicit ProgramDispatcher(kld::app::Dispatcher& commands) : commands_(commands) {}

  void dispatch(std::string name, std::string args_json, ReplyFn reply) override {
    // The reply is shared because two places may need it: the callback, which can outlive this
    // call, and the refusal below when no handler took the command.
    auto shared = std::make_shared<ReplyFn>(std::move(reply));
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

// The window's host with every question answered by a set answer.
class AnsweringHost final : public kld::app::ShellHost {
 public:
  // The inner host is held by reference and must outlive this wrapper; everything except questions
  // is passed straight to it.
  AnsweringHost(kld::app::ShellHost& inner, kld::app::QuestionAnswer answer)
      : inner_(inner), answer_(std::move(answer)) {}
  void post_main(std::function<void()> task) override { inner_.post_main(std::move(task)); }
  bool emit(std::string_view event, std::string_view json_payload) override {
    return inner_.emit(event, json_payload);
  }
  bool has_main_window() const override { return inner_.has_main_window(); }
  void style_main_window() override { inner_.style_main_window(); }
  void destroy_main_window() override { inner_.destroy_main_window(); }
  std::optional<std::string> pick_file(std::string_view title) override {
    return inner_.pick_file(title);
  }
  std::optional<std::string> pick_folder(std::string_view title) override {
    return inner_.pick_folder(title);
  }
  void show_message(std::string_view title, std::string_view text) override {
    inner_.show_message(title, text);
  }
  void show_question(kld::app::QuestionBox,
                     std::function<void(kld::app::QuestionAnswer)> answered) override {
    // The callback runs before show_question returns, so a caller must be ready for the answer
    // while still inside its own call.
    answered(answer_);
  }

 private:
  kld::app::ShellHost& inner_;
  kld::app::QuestionAnswer answer_;
};

}  // namespace

int run_keldara(const std::vector<std::string>& args, KeldaraHooks hooks) {
  auto options = parse_run_options(args);
  if (!options) {
    std::fprintf(stderr, "Keldara failed to start: %s\n", options.error().c_str());
    return 1;
  }
  // Outlives the dispatcher: bodies still running at the end post to it.
  WindowShellHost window_host;
  // Declared at function scope so that shell_host, which may point into it, stays valid until the
  // function returns.
  std::optional<AnsweringHost> answering;
  kld::app::ShellHost* shell_host = &window_host;
  if (hooks.question_answer) shell_host = &answering.emplace(window_host, *hooks.question_answer);
  kld::platform::DesktopNotifier notifier("Keldara", app_icon_png(), NOTIFICATION_ICON_SIZE);
  kld::app::CommandContext context{kld::app::app_state_new(), shell_host,
                                   std::make_shared<kld::app::CompletionNotifications>(),
                                   &notifier};
  // A null hook must not overwrite the topology that the context already holds.
  if (hooks.topology != nullptr) context.topology = hooks.topology;
  context.sources = std::move(hooks.sources);
  // The shell's settings are read before any command is served.
  kld::app::setup_app(*shell_host, context.app);
  // A close request tells the page whether work is still running.
  options->window.busy = [app = context.app] { return kld::app::busy_for_close(*app); };
  if (hooks.picker) options->window.picker = std::move(hooks.picker);
  // run_app calls this with the window once it exists and with null when it is destroyed, so
  // window_host is not left pointing at a dead window.
  options->on_window = [&window_host](WindowHost* window) { window_host.attach(window); };
  // All hook values are in the context by now, before the dispatcher is built from it.
  kld::app::Dispatcher commands(context);
  kld::app::wire_program_commands(commands);
  ProgramDispatcher dispatcher(commands);
  const int rc = run_app(dispatcher, std::move(*options));
  // Runs after the main loop has ended but while the dispatcher, the notifier and the hosts still
  // exist, since running work may use them.
  kld::app::stop_program_work(*context.app);
  return rc;
}

}  // namespace kld::window
