/*
 * Takes the program from parsed options to an exit status. run_app builds the context, initialises
 * GTK and runs a GtkApplication, whose activate handler creates the WindowHost and shows it. The
 * handler and run_app share one Running record on run_app's stack: options go in, and the host or
 * an error text comes out. The record has to stay alive until the main loop has returned and the
 * host is gone.
 */
#include "app/window/run_app.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "app/window/app_context.h"
#include "app/window/embedded_files.h"

namespace kld::window {

namespace {

constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;

// The context is built on a thread of its own with an 8 MiB stack, which
// start-up waits for.
std::unique_ptr<ApplicationContext> build_context() {
  std::unique_ptr<ApplicationContext> context;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, CONTEXT_STACK_BYTES);
  pthread_t thread;
  // The unary plus turns the captureless lambda into the plain function pointer that
  // pthread_create takes.
  auto body = +[](void* out) -> void* {
    *static_cast<std::unique_ptr<ApplicationContext>*>(out) =
        std::make_unique<ApplicationContext>();
    return nullptr;
  };
  const int started = pthread_create(&thread, &attributes, body, &context);
  // The attributes are needed only during creation, so they can be released while the thread runs.
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  // Joining makes the thread's write to context visible here, so no lock is needed, and it keeps
  // the local alive for as long as the thread uses its address.
  pthread_join(thread, nullptr);
  return context;
}

void failed_to_start(const std::string& reason) {
  std::fprintf(stderr, "Keldara failed to start: %s\n", reason.c_str());
}

// The three raw pointers are borrowed from run_app and its caller; the host is owned here.
struct Running {
  const ApplicationContext* context;
  const EmbeddedFiles* files;
  CommandDispatcher* dispatcher;
  WindowOptions options;
  std::function<void(WindowHost*)> on_window;
  std::unique_ptr<WindowHost> host;
  std::optional<std::string> error;
};

}  // namespace

std::expected<RunOptions, std::string> parse_run_options(const std::vector<std::string>& args) {
  RunOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--automation") {
      options.window.automation = true;
    } else if (args[i] == "--dev-url" && i + 1 < args.size()) {
      // The increment consumes the URL so that it is not read as an option. A last "--dev-url"
      // with nothing after it fails the bound above and is reported as an unknown argument.
      options.window.dev_url = args[++i];
    } else {
      return std::unexpected("unknown argument " + args[i]);
    }
  }
  return options;
}

int run_app(CommandDispatcher& dispatcher, RunOptions options) {
  const std::unique_ptr<ApplicationContext> context = build_context();
  if (!context) {
    std::fprintf(stderr, "the application context could not be created\n");
    return 101;
  }
  const EmbeddedFiles files;
  int argc = 0;
  // The check variant returns false when no display can be opened instead of ending the process,
  // which leaves room for the message below.
  if (!gtk_init_check(&argc, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    failed_to_start(std::string("cannot open display: ") + (display != nullptr ? display : ""));
    return 1;
  }
  Running running{context.get(),
                  &files,
                  &dispatcher,
                  std::move(options.window),
                  std::move(options.on_window),
                  nullptr,
                  std::nullopt};
  // Several instances may run side by side.
  GtkApplication* application =
      gtk_application_new(std::string(APPLICATION_ID).c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(application, "activate", G_CALLBACK(+[](GtkApplication* app, gpointer data) {
                     auto* r = static_cast<Running*>(data);
                     // The options are moved out of the record, so they serve a single activation.
                     auto host = WindowHost::create(*r->context, *r->files, *r->dispatcher,
                                                    std::move(r->options), app);
                     if (!host) {
                       r->error = host.error();
                       return;
                     }
                     r->host = std::move(*host);
                     if (r->on_window) {
                       // Set before the window is announced, so the callback that receives the
                       // window is also told when it goes.
                       r->host->on_destroyed = [r] { r->on_window(nullptr); };
                       r->on_window(r->host.get());
                     }
                     r->host->show();
                   }),
                   &running);
  const int status = g_application_run(G_APPLICATION(application), 0, nullptr);
  // The host is released while the application, the context, the files and the dispatcher it was
  // created with still exist.
  running.host.reset();
  g_object_unref(application);
  // Checked before the status because a failed WindowHost::create only records its error and
  // returns; the main loop can then still end with status 0.
  if (running.error) {
    failed_to_start(*running.error);
    return 1;
  }
  if (status != 0) {
    failed_to_start("the main loop ended with status " + std::to_string(status));
    return 1;
  }
  return 0;
}

}  // namespace kld::window
