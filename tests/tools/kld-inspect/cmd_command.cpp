// kld-inspect command: speaks commands to the program's dispatcher as the
// window's bridge does, with no window.
//   command (NAME JSON | @wait-scan)...   one call after the other
//   command --serve                        {"id","command","args"} lines on stdin, answered as
//                                          each ends, concurrently; a request's arguments are
//                                          read as they arrive (never held whole) when its id
//                                          and command come first
// Both take --data DIR (the per-user data folder), --ask keep|overwrite|skip
// (the answer to an existing-file question), --scan-progress (every progress
// report of a scan as it is published, a line
// {"event":"scan-progress","payload":{"phase","message","records"}}), KLD_INSPECT_TOPOLOGY,
// KLD_INSPECT_INVENTORY (a file whose bytes replace the storage inventory
// document), KLD_INSPECT_MACHINE (the volumes, disks and inventory the source
// list shows: fake_machine_test_support.h) and KLD_INSPECT_HEALTH (a scripted disk for
// storage-health reads). Events and notifications are lines of their own
// ({"event","payload"}).
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "app/command/fake_machine_test_support.h"
#include "app/command/program_commands.h"
#include "app/shell/app_lifecycle.h"
#include "app/shell/file_conflict.h"
#include "engine/json/json_error.h"
#include "engine/json/json_io.h"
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
    "command [--data DIR] [--ask keep|overwrite|skip] [--scan-progress] (NAME JSON | "
    "@wait-scan)... | command [--data DIR] [--ask keep|overwrite|skip] [--scan-progress] --serve";
// Arguments that come before the command are held up to this many bytes.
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

// One request line of standard input as a byte stream, so a request is read
// as it arrives and never held whole: the bytes up to the line's end, then
// the end of input.
class LineSource final : public kld::engine::JsonByteSource {
 public:
  explicit LineSource(int fd) : fd_(fd) {}

  // A new line; false once the input has ended.
  bool start() {
    line_ended_ = false;
    if (pos_ == len_ && !fill()) return false;
    return true;
  }
  std::expected<std::span<const std::uint8_t>, kld::engine::CacheStreamError> next(
      std::size_t max) override {
    if (line_ended_) return std::span<const std::uint8_t>();
    if (pos_ == len_ && !fill()) {
      line_ended_ = true;
      return std::span<const std::uint8_t>();
    }
    const std::size_t n = std::min(max, len_ - pos_);
    const auto* begin = buffer_ + pos_;
    const void* nl = std::memchr(begin, '\n', n);
    const std::size_t take =
        nl ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - begin) : n;
    pos_ += take;
    if (nl) {
      ++pos_;  // the line's end is no byte of the request
      line_ended_ = true;
    }
    return std::span<const std::uint8_t>(begin, take);
  }
  void set_bound(std::optional<std::uint64_t>) override {}
  // Drops what is left of the current line.
  void skip_line() {
    while (!line_ended_) {
      if (pos_ == len_ && !fill()) return;
      const void* nl = std::memchr(buffer_ + pos_, '\n', len_ - pos_);
      if (!nl) {
        pos_ = len_;
        continue;
      }
      pos_ = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - buffer_) + 1;
      line_ended_ = true;
    }
  }

 private:
  // What the pipe holds now (a request is answered before more arrives).
  bool fill() {
    pos_ = 0;
    len_ = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      len_ = static_cast<std::size_t>(n);
      return true;
    }
  }
  int fd_;
  std::uint8_t buffer_[64 * 1024];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool line_ended_ = false;
};

void refuse_line(Output& out, std::string_view text) {
  out.line(fmt::format("{{\"id\":null,\"ok\":false,\"error\":{}}}", json_text(text)));
}

// Reads the request {"id","command","args"} from the stream and dispatches
// it. The arguments are handed to the dispatcher as they stream in when the
// id and the command came before them; otherwise they are held (at most
// MAX_LINE bytes) and handed over at the end of the request.
void serve_request(Dispatcher& d, Output& out, LineSource& src) {
  JsonReader r(src);
  auto fail = [&](const kld::engine::JsonError& e) {
    refuse_line(out, "invalid request: " + e.message());
  };
  // An empty line is no request.
  if (auto t = r.peek_token(); t && *t == JsonToken::End) return;
  if (auto b = r.begin_object(); !b) return fail(b.error());
  std::optional<std::string> id;
  std::optional<std::string> command;
  std::optional<std::string> held_args;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return fail(key.error());
    if (!*key) break;
    const std::string name(**key);
    if (name == "id") {
      std::string text;
      if (auto c = r.capture_value(text); !c) return fail(c.error());
      id = std::move(text);
    } else if (name == "command") {
      auto t = r.peek_token();
      if (!t) return fail(t.error());
      if (*t != JsonToken::String)
        return refuse_line(out, "invalid request: command is not a string");
      auto s = r.read_string_view();
      if (!s) return fail(s.error());
      command = std::string(*s);
    } else if (name == "args" && id && command) {
      const std::string rid = *id;
      const bool handled = d.dispatch_command(*command, r, [&out, rid](CommandReply reply) {
        out.line(fmt::format("{{\"id\":{},{}}}", rid, reply_members(reply)));
      });
      if (!handled)
        out.line(fmt::format(
            "{{\"id\":{},{}}}", rid,
            reply_members(CommandReply::error(kld::app::command_not_found_text(*command)))));
      return;  // what follows the arguments is not read
    } else if (name == "args") {
      std::string text;
      r.arm_bound(MAX_LINE);
      auto c = r.capture_value(text);
      r.disarm_bound();
      if (!c) return fail(c.error());
      held_args = std::move(text);
    } else if (auto s = r.skip_value(); !s) {
      return fail(s.error());
    }
  }
  if (auto f = r.finish(); !f) return fail(f.error());
  if (!command) return refuse_line(out, "invalid request: request has no command");
  const std::string rid = id.value_or("null");
  const std::string args = held_args.value_or("{}");
  const bool handled = d.dispatch_command(*command, args, [&out, rid](CommandReply reply) {
    out.line(fmt::format("{{\"id\":{},{}}}", rid, reply_members(reply)));
  });
  if (!handled)
    out.line(fmt::format(
        "{{\"id\":{},{}}}", rid,
        reply_members(CommandReply::error(kld::app::command_not_found_text(*command)))));
}

int run_serve(Dispatcher& d, Output& out) {
  LineSource src(STDIN_FILENO);
  for (;;) {
    if (!src.start()) break;
    serve_request(d, out, src);
    src.skip_line();
  }
  return 0;
}

int run(std::span<const std::string> args) {
  std::size_t i = 0;
  std::optional<std::string> data_dir;
  std::optional<std::string> ask;
  bool serve = false;
  bool scan_progress = false;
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
    } else if (args[i] == "--scan-progress") {
      scan_progress = true;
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
  if (scan_progress)
    context.scan_progress_seen = [&out](const kld::engine::ScanProgress& p) {
      out.line(
          fmt::format("{{\"event\":\"scan-progress\",\"payload\":{{\"phase\":{},\"message\":{},"
                      "\"records\":{}}}}}",
                      json_text(p.phase), json_text(p.message), p.records));
    };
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
