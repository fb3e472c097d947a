// The program's window on GTK 3 and WebKitGTK: a frameless, transparent
// window whose web view shows the embedded front end from kld://app/ under
// the page policy, passes the page's command messages to a dispatcher, and
// offers the page the eight window operations of the permission set.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/window/app_context.h"
#include "app/window/dispatcher.h"
#include "app/window/embedded_files.h"

namespace kld::window {

struct PickFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "E01"
};

struct PickRequest {
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::string default_path;
  std::vector<PickFilter> filters;
};

// The chosen paths; none when the user cancelled.
using PickResult = std::optional<std::vector<std::string>>;
using PickDone = std::function<void(PickResult)>;
using Picker = std::function<void(const PickRequest&, PickDone)>;

// "*.[eE]01": the toolkit's patterns are case-sensitive, extensions are not.
std::string case_blind_pattern(std::string_view extension);

// Whether the page's web process can draw on a GPU: it does so through a DRM
// render node under `dri` that it may open; without one its GL is Mesa's
// software rasteriser.
bool gpu_render_node_available(const std::filesystem::path& dri = "/dev/dri");

// The query the page is loaded with again after its process ended; the page
// tells the user so in its message line.
inline constexpr std::string_view PAGE_RELOADED_QUERY = "?reloaded=1";
// A page whose process ends within QUICK_END_SECONDS of being loaded again
// ended "at once": after MAX_QUICK_RELOADS such reloads in a row the window
// shows PAGE_HALTED_TEXT with a button instead of loading it once more.
inline constexpr int MAX_QUICK_RELOADS = 3;
inline constexpr int QUICK_END_SECONDS = 30;
inline constexpr std::string_view PAGE_HALTED_TEXT =
    "The window's page stopped unexpectedly several times in a row and was not reloaded. "
    "A running scan or recovery goes on.";
inline constexpr std::string_view PAGE_HALTED_RELOAD = "Reload the page";

struct WindowOptions {
  // The web view's own data (local storage); empty: $XDG_DATA_HOME/keldara/webview.
  std::filesystem::path data_dir;
  // Its caches; empty: $XDG_CACHE_HOME/keldara/webview.
  std::filesystem::path cache_dir;
  // Load the page from a development server instead, with developer tools.
  std::optional<std::string> dev_url;
  // Let a WebDriver session control the window's view.
  bool automation = false;
  // The busy value sent with each close request; false when not given.
  std::function<bool()> busy;
  // Answers the page's pickers; empty: the native file chooser.
  Picker picker;
};

class WindowHost {
 public:
  // Creates the window `main` (hidden until show()); fails when the toolkit
  // has no display. `files` and `dispatcher` must outlive the host.
  static std::expected<std::unique_ptr<WindowHost>, std::string> create(
      const ApplicationContext& context, const EmbeddedFiles& files, CommandDispatcher& dispatcher,
      WindowOptions options, GtkApplication* application = nullptr);
  ~WindowHost();
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  // Loads the page and presents the window.
  void show();

  // Runs `task` on the main loop; callable from any thread.
  static void post_task(std::function<void()> task);

  // Sends an event with its JSON payload to the page's listeners of it.
  void emit(std::string_view event, std::string_view payload_json);

  // What a close request of the window does: the window stays, and the page
  // hears `kld-close-requested` with the busy value.
  void request_close();

  // Destroys the window; the program's loop ends with it.
  void close();
  bool is_open() const { return window_ != nullptr; }

  // A picker, as the page's dialog.open asks for one.
  void pick(const PickRequest& request, PickDone done);

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  // Navigations refused so far (everything but the page's first load).
  std::uint64_t refused_navigations() const { return refused_navigations_; }
  // The page's layers are painted on the CPU, not by the GPU rasteriser.
  static bool software_rendering();
  // Times the page was loaded again after its process ended.
  std::uint64_t page_reloads() const { return page_reloads_; }
  // The page ended at once too often and the window shows PAGE_HALTED_TEXT.
  bool page_halted() const { return halted_ != nullptr; }
  // What the halted window's button does: the page is loaded again.
  void reload_halted_page();
  // Called once when the window has been destroyed.
  std::function<void()> on_destroyed;

 private:
  WindowHost(const ApplicationContext& context, const EmbeddedFiles& files,
             CommandDispatcher& dispatcher, WindowOptions options);

  struct PointerPress {
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = 0;
  };

  bool page_is_own() const;
  std::string page_url() const;
  void serve(WebKitURISchemeRequest* request);
  bool on_command(JSCValue* message, WebKitScriptMessageReply* reply);
  bool on_window_operation(JSCValue* message, WebKitScriptMessageReply* reply);
  bool on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  bool on_button_press(GdkEventButton* event);
  void native_pick(const PickRequest& request, PickDone done);

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_command_signal(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_window_signal(WebKitUserContentManager*, JSCValue* message,
                                   WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_policy_signal(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_delete_signal(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy_signal(GtkWidget*, gpointer self);
  static gboolean on_press_signal(GtkWidget*, GdkEventButton* event, gpointer self);
  static void on_terminated_signal(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                   gpointer self);
  void on_page_ended(WebKitWebProcessTerminationReason reason);
  void load_page_again();
  void halt_page();
  void drop_detached_view();

  const ApplicationContext& context_;
  const EmbeddedFiles& files_;
  CommandDispatcher& dispatcher_;
  WindowOptions options_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool first_load_admitted_ = false;
  // The host's own load of the page after its process ended, admitted once.
  bool reload_admitted_ = false;
  std::uint64_t refused_navigations_ = 0;
  std::uint64_t page_reloads_ = 0;
  int quick_ends_ = 0;
  gint64 last_reload_us_ = 0;
  // The message shown in place of a page that ended at once too often; the
  // view is kept (referenced) meanwhile.
  GtkWidget* halted_ = nullptr;
  std::optional<PointerPress> last_press_;
  std::uint64_t next_listener_ = 1;
  std::map<std::uint64_t, std::string> listeners_;
  // Cleared when the host goes, so that late replies and picker answers
  // find no window to touch.
  std::shared_ptr<WindowHost*> alive_;
};

}  // namespace kld::window
