// The notification shown when a scan or a recovery ends, in the language the
// front end chose: the texts of 16 languages (one document built into the
// program), which text each ending shows, and the hand-off to the display,
// which never makes the caller wait.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/shell/app_state.h"
#include "engine/json/json_reader.h"
#include "engine/output/recovered_file_writer.h"
#include "platform/desktop_notify.h"

namespace kld::app {

inline constexpr std::array<std::string_view, 16> NOTIFICATION_LANGUAGES = {
    "en", "vi", "zh-Hant", "th", "fr", "ja", "ko", "it",
    "de", "nl", "sv",      "nb", "da", "es", "hi", "id"};

// Title and body fields of a notification, in UTF-16 units with the end mark.
inline constexpr std::size_t NOTIFICATION_TITLE_UNITS = 64;
inline constexpr std::size_t NOTIFICATION_BODY_UNITS = 256;

struct Messages {
  std::string scan_completed;
  std::string scan_warning;
  std::string scan_limited;
  std::string scan_failed;
  std::string scan_body;
  std::string cache_failed;
  std::string recovery_completed;
  std::string recovery_warning;
  std::string image_ready;
  std::string recovery_body;
  bool operator==(const Messages&) const = default;
};

// The member's position in declaration order; 10 for a key the record does
// not have (its value is skipped).
std::size_t visit_messages_field(std::string_view key);
// The object form (ten keys, any order, each once, other keys skipped) or an
// array of exactly ten strings.
std::expected<Messages, engine::JsonError> read_messages(engine::JsonReader& r);

// The built-in texts document, as built into the program.
std::string_view notification_texts_document();
// The document parsed once, by language code.
const std::map<std::string, Messages, std::less<>>& notification_translations();

// The texts of the chosen language ("en" for an index past the table).
const Messages& notification_texts(const CompletionNotifications& settings);

// Fills the field with the text's characters, one unit each below U+10000
// and a surrogate pair above, up to the last that leaves room for the zero;
// the rest of the field stays zero. Answers the units written.
std::size_t copy_to_utf16_field(std::span<std::uint16_t> field, std::string_view text);

// The body of set_completion_notifications: a code not in the table (case
// matters) chooses "en"; switching off removes the notification shown.
void apply_notification_settings(CompletionNotifications& settings,
                                 kld::platform::NotificationDisplay& display, bool enabled,
                                 std::optional<std::string_view> language);

// When enabled: the texts, cut to their fields, go to the display, which
// shows them only if still enabled by then. Never waits.
void notify_if_enabled(const CompletionNotifications& settings,
                       kld::platform::NotificationDisplay& display, std::string_view title,
                       std::string_view body);

// The end of a scan by its final state ("completed", "partial", "limited",
// "failed"; any other raises nothing).
void format_completion_message(const CompletionNotifications& settings,
                               kld::platform::NotificationDisplay& display,
                               std::string_view final_state, std::uint64_t found, bool save_failed);

void notify_recovery_summary(const CompletionNotifications& settings,
                             kld::platform::NotificationDisplay& display,
                             const engine::RecoverySummary& summary);
void notify_recovery_finished(const CompletionNotifications& settings,
                              kld::platform::NotificationDisplay& display);
void remove_notification_icon(kld::platform::NotificationDisplay& display);

}  // namespace kld::app
