#pragma once
// The commands that reach outside the program's own data: a project link
// opened in the desktop's browser, the folder of the saved session shown in
// its file manager (both through xdg-open), and closing the main window once
// nothing runs.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/command/dispatcher.h"

namespace kld::app {

inline constexpr std::string_view UNKNOWN_PROJECT_LINK = "Unknown project link";
inline constexpr std::string_view NO_SAVED_SESSION_FILE = "No saved session file";
inline constexpr std::string_view SAVED_SESSION_UNAVAILABLE = "Saved session file is unavailable";
inline constexpr std::string_view CACHE_FOLDER_UNAVAILABLE = "Cache folder unavailable";
inline constexpr std::string_view COULD_NOT_OPEN_CACHE_FOLDER = "Could not open cache folder";
inline constexpr std::string_view NOT_A_WEBVIEW_WINDOW = "current webview is not a WebviewWindow";

// The configured web address of "website", "download", "products" or
// "paypal"; none for any other text (case matters).
std::optional<std::string_view> project_link_address(std::string_view kind);

// The absolute path of the first executable `name` in $PATH (absolute
// entries only); none when there is none.
std::optional<std::string> find_in_path(std::string_view name);

// Starts xdg-open with `target` as its one argument and does not wait for
// it; the system's text when it cannot be started.
std::expected<void, std::string> open_with_desktop(const std::string& target);

// Shows the folder of a saved session file after checking the file (an
// absolute path to a .kldscan entry that is neither a folder nor a link) and
// its folder (a real folder, not a link).
std::expected<void, std::string> open_cache_folder(
    const std::string& path,
    const std::function<std::expected<void, std::string>(const std::string&)>& open =
        open_with_desktop);

void wire_shell_commands(Dispatcher& dispatcher);

}  // namespace kld::app
