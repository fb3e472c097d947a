// The fixed description of the windowed program: identity, the one window,
// the page's content-security policy and the window operations the page may
// call. All of it is constant; nothing is read at run time.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kld::window {

inline constexpr std::string_view PRODUCT_NAME = "Keldara";
inline constexpr std::string_view APPLICATION_ID = "org.keldara.Keldara";
// The per-user folders keep the plain name (DESIGN: $XDG_DATA_HOME/keldara).
inline constexpr std::string_view DATA_FOLDER_NAME = "keldara";
// The page's origin; the scheme is registered secure so that the page gets
// the facilities WebKit reserves for secure origins (random UUIDs, the
// clipboard).
inline constexpr std::string_view PAGE_SCHEME = "kld";
inline constexpr std::string_view PAGE_ORIGIN = "kld://app";
inline constexpr std::string_view PAGE_URL = "kld://app/";
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view CLOSE_REQUESTED_EVENT = "kld-close-requested";
inline constexpr std::string_view DEV_SERVER_URL = "http://127.0.0.1:1420/";

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  std::string text() const;
};

struct LogicalSize {
  int width = 0;
  int height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// Every setting of the one window that the program fixes; what is not here
// is the toolkit's default.
struct WindowSettings {
  std::string_view label = MAIN_WINDOW_LABEL;
  std::string_view page = "index.html";
  std::string_view title = PRODUCT_NAME;
  LogicalSize inner_size{1440, 940};
  LogicalSize min_inner_size{980, 650};
  std::optional<LogicalSize> max_size;
  bool centred = true;
  bool resizable = true;
  bool maximisable = true;
  bool minimisable = true;
  bool closable = true;
  bool visible = true;
  bool focused = true;
  bool focusable = true;
  bool maximised = false;
  bool fullscreen = false;
  bool native_frame = false;
  bool transparent = true;
  bool native_shadow = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool all_workspaces = false;
  bool in_taskbar = true;
  bool content_protected = false;
  bool zoom_keys = false;
  bool file_drops = false;
  bool context_menu = false;
};

// The window operations granted to the page; every other operation is refused.
enum class WindowOperation {
  DialogOpen,
  EventListen,
  EventUnlisten,
  Minimize,
  ToggleMaximize,
  IsMaximized,
  StartDragging,
  InternalToggleMaximize,
};

struct WindowOperationName {
  WindowOperation operation;
  std::string_view name;
};

inline constexpr std::array<WindowOperationName, 8> MAIN_WINDOW_PERMISSIONS{{
    {WindowOperation::DialogOpen, "dialog.open"},
    {WindowOperation::EventListen, "event.listen"},
    {WindowOperation::EventUnlisten, "event.unlisten"},
    {WindowOperation::Minimize, "window.minimize"},
    {WindowOperation::ToggleMaximize, "window.toggle_maximize"},
    {WindowOperation::IsMaximized, "window.is_maximized"},
    {WindowOperation::StartDragging, "window.start_dragging"},
    {WindowOperation::InternalToggleMaximize, "window.internal_toggle_maximize"},
}};

inline constexpr std::string_view WINDOW_OPERATION_REFUSED = "Window operation not permitted";

// The permission set `main-window`: an operation is allowed only when it is
// granted, the caller is the window `main` and the page is the program's own.
struct PermissionSet {
  std::string_view name = "main-window";
  std::string_view window_label = MAIN_WINDOW_LABEL;
  std::span<const WindowOperationName> granted = MAIN_WINDOW_PERMISSIONS;

  std::optional<WindowOperation> check(std::string_view operation, std::string_view label,
                                       std::string_view page_origin) const;
};

struct PolicyDirective {
  std::string_view name;
  std::string_view sources;
};

// The twelve directives in their order. The page reaches the program only
// through WebKit's message handlers, which are no network channel, so it
// may connect to nothing.
inline constexpr std::array<PolicyDirective, 12> POLICY_DIRECTIVES{{
    {"default-src", "'self'"},
    {"img-src", "'self' data: blob:"},
    {"media-src", "'self' blob: data:"},
    {"worker-src", "'self' blob:"},
    {"style-src", "'self' 'unsafe-inline'"},
    {"script-src", "'self'"},
    {"connect-src", "'none'"},
    {"font-src", "'self'"},
    {"object-src", "'none'"},
    {"base-uri", "'none'"},
    {"frame-src", "'none'"},
    {"form-action", "'none'"},
}};

// The configured policy text.
std::string content_security_policy();
// The policy of one page: the script hashes that apply to it follow 'self'
// in script-src, in the order given.
std::string page_policy(std::span<const std::string> script_hashes);

struct ApplicationContext {
  std::string_view product_name = PRODUCT_NAME;
  SemanticVersion version;
  std::string_view identifier = APPLICATION_ID;
  std::string_view author;
  std::string_view description;
  WindowSettings window;
  PermissionSet permissions;
  std::string_view dist_folder = "../dist";
  std::string_view dev_url = DEV_SERVER_URL;

  ApplicationContext();
};

}  // namespace kld::window
