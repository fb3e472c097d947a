// kld-inspect command: speaks commands to the program's dispatcher as the
// window's bridge does, with no window.
//   command (NAME JSON | @wait-scan)...   one call after the other
//   command --serve                        {"id","command","args"} lines on stdin, answered as
//                                          each ends, concurrently
// Both take --data DIR (the per-user data folder), --ask keep|overwrite|skip
// (the answer to an existing-file question), KLD_INSPECT_TOPOLOGY,
// KLD_INSPECT_INVENTORY (a file whose bytes replace the storage inventory
// document), KLD_INSPECT_MACHINE (the volumes, disks and inventory the source
// list shows: fake_machine_test_support.h) and KLD_INSPECT_HEALTH (a scripted disk for
// storage-health reads). Events and notifications are lines of their own
// ({"event","payload"}).
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/command/fake_machine_test_support.h"
#include "app/command/program_commands.h"
#include "app/shell/app_lifecycle.h"
#include "app/shell/file_conflict.h"
#include "engine/json/json_error.h"
#include "engine/json/json_reader.h"
#include "engine/storage/storage_inventory.h"
#include "platform/sysfs.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/inspect_health.h"
#include "tests/tools/kld-inspect/inspect_topology.h"

namespace kld::inspect {
namespace {

using kld::app::CommandReply;
using kld::app::Dispatcher;
using kld::engine::JsonReader;
using kld::engine::JsonToken;

constexpr std::string_view USAGE =
    "command [--data DIR] [--ask keep|overwrite|skip] (NAME JSON | @wait-scan)... | "
    "command [--data DIR] [--ask keep|overwrite|skip] --serve";
// A request line longer than this is refused without being read whole.
constexpr std::size_t MAX_LINE = 64u << 20;

std::string json_text(std::string_view text) {
  return kld::engine::quote_json_for_error(text, text.size());
}

// Standard output is shared by replies from several pool threads.
class Output {
 public:
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// The shell's host without a window: events become lines of their own, main
// thread tasks run at once (one at a time), pickers are cancelled and a
// question gets the --ask answer (none: the box is closed).
class DriverHost final : public kld::app::ShellHost {
 public:
  DriverHost(Output& out, std::optional<std::string> ask) : out_(out), ask_(std::move(ask)) {}
  void post_main(std::function<void()> task) override {
    std::lock_guard lock(main_);
    task();
  }
  bool emit(std::string_view event, std::string_view json_payload) override;
  bool has_main_window() const override { return false; }
  void style_main_window() override {}
  void destroy_main_window() override {}
  std::optional<std::string> pick_file(std::string_view) override { return std::nullopt; }
  std::optional<std::string> pick_folder(std::string_view) override { return std::nullopt; }
  void show_message(std::string_view, std::string_view) override {}
  void show_question(kld::app::QuestionBox,
                     std::function<void(kld::app::QuestionAnswer)> answered) override {
    answered(ask_ ? kld::app::file_conflict_button(*ask_) : std::nullopt);
  }

 private:
  Output& out_;
  std::optional<std::string> ask_;
  std::mutex main_;
};

// Notifications become event lines of their own:
// {"event":"notification","payload":{"title","body"}}.
class LineDisplay final : public kld::platform::NotificationDisplay {
 public:
  explicit LineDisplay(Output& out) : out_(out) {}
  void show(std::string title, std::string body, std::function<bool()> still_wanted) override {
    if (still_wanted && !still_wanted()) return;
    out_.line(fmt::format("{{\"event\":\"notification\",\"payload\":{{\"title\":{},\"body\":{}}}}}",
                          json_text(title), json_text(body)));
  }
  void remove() override {}

 private:
  Output& out_;
};

bool DriverHost::emit(std::string_view event, std::string_view json_payload) {
  out_.line(fmt::format("{{\"event\":{},\"payload\":{}}}", json_text(event),
                        json_payload.empty() ? std::string_view("null") : json_payload));
  return true;
}

std::string reply_members(const CommandReply& r) {
  if (r.ok) return fmt::format("\"ok\":true,\"reply\":{}", r.text);
  return fmt::format("\"ok\":false,\"error\":{}", json_text(r.text));
}

// One call, answered before the next is made.
CommandReply call(Dispatcher& d, std::string_view name, std::string_view args) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<CommandReply> got;
  const bool handled = d.dispatch_command(name, args, [&](CommandReply r) {
    std::lock_guard lock(m);
    got = std::move(r);
    cv.notify_all();
  });
  if (!handled) return CommandReply::error(kld::app::command_not_found_text(name));
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return got.has_value(); });
  return std::move(*got);
}

// The state member of a get_scan_state reply.
std::optional<std::string> scan_state_of(const std::string& reply) {
  JsonReader r(reply);
  if (!r.begin_object()) return std::nullopt;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key || !*key) return std::nullopt;
    if (**key == "state") {
      auto t = r.peek_token();
      if (!t || *t != JsonToken::String) return std::nullopt;
      auto s = r.read_string_view();
      if (!s) return std::nullopt;
      return std::string(*s);
    }
    if (!r.skip_value()) return std::nullopt;
  }
}

// A scan's end states; "idle" means no scan was started at all.
bool final_scan_state(std::string_view state) {
  return state == "completed" || state == "partial" || state == "limited" || state == "cancelled" ||
         state == "failed" || state == "idle";
}

int run_pairs(Dispatcher& d, Output& out, std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size();) {
    if (args[i] == "@wait-scan") {
      ++i;
      for (;;) {
        const CommandReply r = call(d, "get_scan_state", "{}");
        if (!r.ok) {
          out.line(fmt::format("{{\"command\":\"get_scan_state\",{}}}", reply_members(r)));
          break;
        }
        const auto state = scan_state_of(r.text);
        if (!state || final_scan_state(*state)) {
          out.line(fmt::format("{{\"command\":\"get_scan_state\",{}}}", reply_members(r)));
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      continue;
    }
    if (i + 1 >= args.size()) return fail(fmt::format("usage: kld-inspect {}", USAGE));
    const CommandReply r = call(d, args[i], args[i + 1]);
    out.line(fmt::format("{{\"command\":{},{}}}", json_text(args[i]), reply_members(r)));
    i += 2;
  }
  return 0;
}

// Reads one line of at most MAX_LINE bytes; an overlong one is skipped to
// its end and reported as such.
enum class LineRead { Line, TooLong, End };
LineRead read_line(std::FILE* in, std::string& line) {
  line.clear();
  bool too_long = false;
  for (;;) {
    const int c = std::getc(in);
    if (c == EOF)
      return line.empty() && !too_long ? LineRead::End
                                       : (too_long ? LineRead::TooLong : LineRead::Line);
    if (c == '\n') return too_long ? LineRead::TooLong : LineRead::Line;
    if (line.size() < MAX_LINE)
      line.push_back(static_cast<char>(c));
    else
      too_long = true;
  }
}

struct ServeRequest {
  std::string id = "null";
  std::string command;
  std::string args = "{}";
};

std::expected<ServeRequest, std::string> parse_request(const std::string& line) {
  JsonReader r(line);
  if (auto b = r.begin_object(); !b) return std::unexpected(b.error().message());
  ServeRequest req;
  bool have_command = false;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(key.error().message());
    if (!*key) break;
    const std::string name(**key);
    if (name == "id") {
      if (auto c = r.capture_value(req.id); !c) return std::unexpected(c.error().message());
    } else if (name == "command") {
      auto t = r.peek_token();
      if (!t) return std::unexpected(t.error().message());
      if (*t != JsonToken::String) return std::unexpected("command is not a string");
      auto s = r.read_string_view();
      if (!s) return std::unexpected(s.error().message());
      req.command = std::string(*s);
      have_command = true;
    } else if (name == "args") {
      if (auto c = r.capture_value(req.args); !c) return std::unexpected(c.error().message());
    } else if (auto s = r.skip_value(); !s) {
      return std::unexpected(s.error().message());
    }
  }
  if (auto f = r.finish(); !f) return std::unexpected(f.error().message());
  if (!have_command) return std::unexpected("request has no command");
  return req;
}

int run_serve(Dispatcher& d, Output& out) {
  std::string line;
  for (;;) {
    const LineRead got = read_line(stdin, line);
    if (got == LineRead::End) break;
    if (got == LineRead::TooLong) {
      out.line(fmt::format("{{\"id\":null,\"ok\":false,\"error\":{}}}",
                           json_text("request line exceeds 64 MiB")));
      continue;
    }
    if (line.empty()) continue;
    auto req = parse_request(line);
    if (!req) {
      out.line(fmt::format("{{\"id\":null,\"ok\":false,\"error\":{}}}",
                           json_text("invalid request: " + req.error())));
      continue;
    }
    const std::string id = req->id;
    const bool handled = d.dispatch_command(req->command, req->args, [&out, id](CommandReply r) {
      out.line(fmt::format("{{\"id\":{},{}}}", id, reply_members(r)));
    });
    if (!handled)
      out.line(fmt::format(
          "{{\"id\":{},{}}}", id,
          reply_members(CommandReply::error(kld::app::command_not_found_text(req->command)))));
  }
  return 0;
}

int run(std::span<const std::string> args) {
  std::size_t i = 0;
  std::optional<std::string> data_dir;
  std::optional<std::string> ask;
  bool serve = false;
  while (i < args.size()) {
    if (args[i] == "--data" && i + 1 < args.size()) {
      data_dir = args[i + 1];
      i += 2;
    } else if (args[i] == "--ask" && i + 1 < args.size()) {
      ask = args[i + 1];
      if (*ask != "keep" && *ask != "overwrite" && *ask != "skip")
        return fail(fmt::format("usage: kld-inspect {}", USAGE));
      i += 2;
    } else if (args[i] == "--serve") {
      serve = true;
      ++i;
    } else {
      break;
    }
  }
  if (serve && i != args.size()) return fail(fmt::format("usage: kld-inspect {}", USAGE));
  if (!serve && i == args.size()) return fail(fmt::format("usage: kld-inspect {}", USAGE));
  auto topology = inspect_topology();
  if (!topology) return fail(topology.error());
  Output out;
  DriverHost host(out, ask);
  LineDisplay display(out);
  kld::app::CommandContext context{kld::app::app_state_new(), &host,
                                   std::make_shared<kld::app::CompletionNotifications>(), &display,
                                   *topology};
  if (const char* inventory = std::getenv("KLD_INSPECT_INVENTORY"); inventory && *inventory)
    context.inventory_document = [path = std::string(inventory)] {
      return kld::platform::read_small_file(path, kld::engine::MAX_INVENTORY_DOCUMENT_BYTES + 1);
    };
  auto sources = kld::app::testing::fake_machine_sources_from_environment();
  if (!sources) return fail("KLD_INSPECT_MACHINE: " + sources.error());
  context.sources = std::move(*sources);
  kld::app::setup_app(host, context.app, data_dir);
  if (auto h = install_inspect_health(context); !h) return fail(h.error());
  int rc = 0;
  {
    Dispatcher d(context);
    kld::app::wire_program_commands(d);
    rc = serve ? run_serve(d, out) : run_pairs(d, out, args.subspan(i));
  }  // every call in flight has answered when the dispatcher is gone
  // A scan or imaging still running stops before the host and the display
  // it reports to go away.
  kld::app::stop_program_work(*context.app);
  return rc;
}

const Registrar reg{{"command", USAGE, run}};

}  // namespace
}  // namespace kld::inspect
