/*
 * Runs the commands that reach the desktop: opening a project page or the folder of the saved
 * session through xdg-open, and closing the main window once no work is running. Callers name a
 * link by its kind and the address comes from a fixed table, so no address is taken from a
 * command. State is read under the application lock, and programs are started and the window
 * destroyed without it.
 */
#include "app/command/shell_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/shell/completion_notify.h"
#include "app/shell/session_files.h"
#include "app/shell/source_ticket.h"
#include "platform/child_process.h"

// The four addresses come from the front end's deployment table (the build
// reads ui/src/deployment.json), so the program opens what the About dialog
// shows.
#if !defined(KLD_LINK_WEBSITE) || !defined(KLD_LINK_DOWNLOAD) || !defined(KLD_LINK_PRODUCTS) || \
    !defined(KLD_LINK_PAYPAL)
#error "the project links are given by the build"
#endif

namespace kld::app {

namespace {

struct ProjectLink {
  std::string_view kind;
  std::string_view address;
};
constexpr ProjectLink PROJECT_LINKS[] = {
    {"website", KLD_LINK_WEBSITE},
    {"download", KLD_LINK_DOWNLOAD},
    {"products", KLD_LINK_PRODUCTS},
    {"paypal", KLD_LINK_PAYPAL},
};

// The entry itself, links not followed.
std::optional<struct stat> lstat_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

CommandResult open_project_link(const CommandCall& call) {
  const auto address = project_link_address(call.args.text("kind"));
  if (!address) return std::unexpected(std::string(UNKNOWN_PROJECT_LINK));
  if (auto opened = open_with_desktop(std::string(*address)); !opened)
    return std::unexpected(opened.error());
  return std::string("null");
}

// Refuses a session number that is no longer current. The path is copied out so that the file
// checks and the program start run without the lock.
CommandResult open_session_cache_location(const CommandCall& call) {
  std::string path;
  {
    auto guard = lock_app(*call.context->app);
    if (!guard) return std::unexpected(guard.error());
    const AppStateInner& app = *call.context->app;
    if (call.args.number("session") != app.state.session)
      return std::unexpected(std::string("Scan session changed"));
    if (!app.session_file) return std::unexpected(std::string(NO_SAVED_SESSION_FILE));
    path = *app.session_file;
  }
  if (auto opened = open_cache_folder(path); !opened) return std::unexpected(opened.error());
  return std::string("null");
}

// Answers "false" and changes nothing while work is running, so it can be asked again later;
// "true" means the window has been destroyed. cache_busy is not lowered again here.
CommandResult close_when_idle(const CommandCall& call) {
  const CommandContext& ctx = *call.context;
  if (ctx.host == nullptr) return std::unexpected(std::string(NOT_A_WEBVIEW_WINDOW));
  {
    auto guard = lock_app(*ctx.app);
    if (!guard) return std::unexpected(guard.error());
    if (app_busy(*ctx.app)) return std::string("false");
    // Nothing new may start while the window closes.
    ctx.app->state.cache_busy = true;
  }
  if (ctx.display) remove_notification_icon(*ctx.display);
  ctx.host->destroy_main_window();
  // Declared outside the locked block so that the lease is given up on return, after the lock is
  // released.
  std::optional<engine::DiskReservation> lease;
  {
    auto guard = ctx.app->mutex.lock();
    // A poisoned lock skips the cleanup but not the answer, since the window is already gone.
    if (!guard.poisoned()) {
      AppStateInner& app = *ctx.app;
      release_session_work(app);
      app.store = std::make_shared<store::ResultStore>();
      app.live_rows.reset();
      app.live_candidate_count = 0;
      lease = std::move(app.source_lease);
      // Moving from an optional leaves it engaged, so the reset is what makes the state show no
      // lease.
      app.source_lease.reset();
    }
  }
  return std::string("true");
}

}  // namespace

std::optional<std::string_view> project_link_address(std::string_view kind) {
  for (const ProjectLink& link : PROJECT_LINKS)
    if (link.kind == kind) return link.address;
  return std::nullopt;
}

// Returns the first match in PATH order. Empty and relative entries are skipped, so the working
// directory is not searched: "bin::/usr/bin" tries only /usr/bin.
std::optional<std::string> find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    // Without a further colon the length is npos and the rest is taken whole, so the last entry is
    // tried before the loop ends.
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      candidate += '/';
      candidate += name;
      struct stat st {};
      // The file type is checked too because a directory can also pass the X_OK test.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Success means only that the program was started, not that it could show the target.
std::expected<void, std::string> open_with_desktop(const std::string& target) {
  const auto program = find_in_path("xdg-open");
  if (!program) return std::unexpected(kld::platform::IoError::from_errno(ENOENT).with_code());
  if (auto started = kld::platform::start_detached(*program, {target}); !started)
    return std::unexpected(started.error().with_code());
  return {};
}

// Checks the file first and then its parent, and hands the opener only the parent. For
// "/c/bound.kldscan" the last slash is at 2, so the name checked is "bound.kldscan" and the folder
// opened is "/c".
std::expected<void, std::string> open_cache_folder(
    const std::string& path,
    const std::function<std::expected<void, std::string>(const std::string&)>& open) {
  const auto unavailable = [] { return std::unexpected(std::string(SAVED_SESSION_UNAVAILABLE)); };
  if (path.empty() || path.front() != '/') return unavailable();
  const std::size_t slash = path.rfind('/');
  if (!is_saved_session_file_name(std::string_view(path).substr(slash + 1))) return unavailable();
  const auto entry = lstat_of(path);
  if (!entry || S_ISDIR(entry->st_mode) || S_ISLNK(entry->st_mode)) return unavailable();
  // A file directly under the root has its slash at 0, which would otherwise leave an empty
  // parent.
  const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  const auto folder = lstat_of(parent);
  if (!folder || !S_ISDIR(folder->st_mode))
    return std::unexpected(std::string(CACHE_FOLDER_UNAVAILABLE));
  // The opener's own error text is replaced by one fixed message.
  if (!open(parent)) return std::unexpected(std::string(COULD_NOT_OPEN_CACHE_FOLDER));
  return {};
}

void wire_shell_commands(Dispatcher& dispatcher) {
  dispatcher.wire("open_project_link", open_project_link);
  dispatcher.wire("open_session_cache_location", open_session_cache_location);
  dispatcher.wire("close_when_idle", close_when_idle);
}

}  // namespace kld::app
