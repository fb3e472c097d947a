/*
 * Picks the texts for a finished scan or recovery, fills in the counts and hands title and body to
 * a display. The settings' language index selects a record from a table parsed once from the
 * built-in document, with English as the fallback. The notify functions build their strings from
 * that record and go through one gate, which tests the enabled flag and cuts both texts to their
 * field sizes. The settings are atomics read at each call, and the display keeps a check that
 * reads the flag again later.
 */
#include "app/shell/completion_notify.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "base/utf16.h"
#include "engine/json/json_values.h"
#include "engine/json/record_support.h"

namespace kld::app {

namespace {

// The array form of the record is read by position, so this order has to match the member order of
// the struct; visit_messages_field reports the same positions.
constexpr std::array<engine::FieldSpec<Messages>, 10> MESSAGES_FIELDS = {
    KLD_FIELD(Messages, scan_completed, Required, engine::json_read_string),
    KLD_FIELD(Messages, scan_warning, Required, engine::json_read_string),
    KLD_FIELD(Messages, scan_limited, Required, engine::json_read_string),
    KLD_FIELD(Messages, scan_failed, Required, engine::json_read_string),
    KLD_FIELD(Messages, scan_body, Required, engine::json_read_string),
    KLD_FIELD(Messages, cache_failed, Required, engine::json_read_string),
    KLD_FIELD(Messages, recovery_completed, Required, engine::json_read_string),
    KLD_FIELD(Messages, recovery_warning, Required, engine::json_read_string),
    KLD_FIELD(Messages, image_ready, Required, engine::json_read_string),
    KLD_FIELD(Messages, recovery_body, Required, engine::json_read_string),
};

// Every occurrence of `placeholder` replaced.
std::string fill(std::string_view text, std::string_view placeholder, std::uint64_t value) {
  // Inserted digits go to the output and are not searched again. The placeholder must not be
  // empty: an empty one would match at 0, remove nothing and loop forever.
  std::string out;
  const std::string number = std::to_string(value);
  for (;;) {
    const auto at = text.find(placeholder);
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at)).append(number);
    text.remove_prefix(at + placeholder.size());
  }
  out.append(text);
  return out;
}

// The text as it fits a field of `units` UTF-16 units, end mark included.
std::string fitted(std::string_view text, std::size_t units) {
  // The cut is measured in UTF-16 units but the display takes UTF-8, hence the trip there and
  // back. With 64 units at most 63 are kept, and no surrogate pair is split.
  std::vector<std::uint16_t> field(units, 0);
  const std::size_t n = copy_to_utf16_field(field, text);
  return kld::base::utf16_to_utf8_lossy(std::span<const std::uint16_t>(field.data(), n));
}

std::size_t language_index(std::string_view code) {
  for (std::size_t i = 0; i < NOTIFICATION_LANGUAGES.size(); ++i)
    if (NOTIFICATION_LANGUAGES[i] == code) return i;
  // An unknown code gets index 0, which is "en" in the table.
  return 0;
}

}  // namespace

std::size_t visit_messages_field(std::string_view key) {
  return engine::open_field_position(MESSAGES_FIELDS, key).value_or(MESSAGES_FIELDS.size());
}

std::expected<Messages, engine::JsonError> read_messages(engine::JsonReader& r) {
  return engine::read_as(r, MESSAGES_FIELDS, engine::RecordKind::Open, "struct Messages");
}

const std::map<std::string, Messages, std::less<>>& notification_translations() {
  // The static is initialised once even if several threads arrive together, and is never changed
  // afterwards, so references into it stay valid while callers use them.
  static const auto table = [] {
    std::map<std::string, Messages, std::less<>> out;
    engine::JsonReader r(notification_texts_document());
    bool ok = static_cast<bool>(r.begin_object());
    bool first = true;
    while (ok) {
      auto key = r.next_key(first);
      // Two different ends: a failed read clears ok and leads to the abort below, while an empty
      // key is the normal end of the object.
      if (!key) ok = false;
      if (!ok || !*key) break;
      std::string code(**key);
      auto messages = read_messages(r);
      ok = static_cast<bool>(messages);
      // A language code given twice keeps its last record.
      if (ok) out.insert_or_assign(std::move(code), std::move(*messages));
    }
    // "en" is required here because notification_texts dereferences its lookup of "en" without a
    // check.
    if (!ok || !r.finish() || !out.contains("en")) {
      // Part of the program: only a broken build gets here.
      std::fputs("bundled notification translations must be valid\n", stderr);
      std::abort();
    }
    return out;
  }();
  return table;
}

const Messages& notification_texts(const CompletionNotifications& settings) {
  // Loaded once into a local, so the range check and the lookup see the same index even if another
  // thread changes the language between them.
  const std::size_t index = settings.language.load(std::memory_order_relaxed);
  const std::string_view code = index < NOTIFICATION_LANGUAGES.size()
                                    ? NOTIFICATION_LANGUAGES[index]
                                    : NOTIFICATION_LANGUAGES[0];
  const auto& table = notification_translations();
  if (auto it = table.find(code); it != table.end()) return it->second;
  return table.find("en")->second;
}

std::size_t copy_to_utf16_field(std::span<std::uint16_t> field, std::string_view text) {
  if (field.empty()) return 0;
  // The decoder below takes the length from the lead byte and reads the following bytes unchecked,
  // so it must run on well-formed UTF-8.
  const std::string valid = kld::base::utf8_lossy(text);
  std::size_t written = 0;
  for (std::size_t i = 0; i < valid.size();) {
    const auto b0 = static_cast<unsigned char>(valid[i]);
    const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    // Keeps the payload bits of the lead byte; the loop then adds six bits per following byte. F0
    // 9F 98 80 gives 0, 0x1F, 0x7D8 and at last 0x1F600.
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    i += len;
    const std::size_t units = cp < 0x10000 ? 1 : 2;
    // The >= keeps one unit free for the zero, which this function does not write itself: the
    // caller passes a zeroed field. Copying stops at the first character that does not fit, even
    // if a shorter one follows.
    if (written + units >= field.size()) break;
    if (units == 1) {
      field[written++] = static_cast<std::uint16_t>(cp);
    } else {
      // For U+1F600 the rest is 0xF600: its upper ten bits 0x3D give 0xD83D, its lower ten bits
      // 0x200 give 0xDE00.
      cp -= 0x10000;
      field[written++] = static_cast<std::uint16_t>(0xD800 + (cp >> 10));
      field[written++] = static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF));
    }
  }
  return written;
}

void apply_notification_settings(CompletionNotifications& settings,
                                 kld::platform::NotificationDisplay& display, bool enabled,
                                 std::optional<std::string_view> language) {
  if (language) settings.language.store(language_index(*language), std::memory_order_relaxed);
  settings.enabled.store(enabled, std::memory_order_relaxed);
  // The flag is cleared before the removal, so a queued notification that runs its check after the
  // removal finds it off and does not reappear.
  if (!enabled) remove_notification_icon(display);
}

void notify_if_enabled(const CompletionNotifications& settings,
                       kld::platform::NotificationDisplay& display, std::string_view title,
                       std::string_view body) {
  // The check passed to the display refers to the settings instead of copying them, so they must
  // outlive whatever the display still has queued.
  if (!settings.enabled.load(std::memory_order_relaxed)) return;
  // A switch-off that arrives before the display gets to it still counts.
  display.show(fitted(title, NOTIFICATION_TITLE_UNITS), fitted(body, NOTIFICATION_BODY_UNITS),
               [&settings] { return settings.enabled.load(std::memory_order_relaxed); });
}

void format_completion_message(const CompletionNotifications& settings,
                               kld::platform::NotificationDisplay& display,
                               std::string_view final_state, std::uint64_t found,
                               bool save_failed) {
  const Messages& m = notification_texts(settings);
  const std::string* title = final_state == "completed" ? &m.scan_completed
                             : final_state == "partial" ? &m.scan_warning
                             : final_state == "limited" ? &m.scan_limited
                             : final_state == "failed"  ? &m.scan_failed
                                                        : nullptr;
  if (title == nullptr) return;
  std::string body = fill(m.scan_body, "{found}", found);
  // The sentence about the unsaved cache is added to the body; the title still follows the final
  // state alone.
  if (save_failed) body += " " + m.cache_failed;
  notify_if_enabled(settings, display, *title, body);
}

void notify_recovery_summary(const CompletionNotifications& settings,
                             kld::platform::NotificationDisplay& display,
                             const engine::RecoverySummary& summary) {
  const Messages& m = notification_texts(settings);
  // The sum stops at the largest value instead of wrapping: with failed at the maximum and
  // jpeg_failed 1, the test maximum > maximum - 1 holds and the maximum is shown.
  const std::uint64_t failed =
      summary.failed > std::numeric_limits<std::uint64_t>::max() - summary.jpeg_failed
          ? std::numeric_limits<std::uint64_t>::max()
          : summary.failed + summary.jpeg_failed;
  // The fills run one after another over the same text. They insert digits only, so none can
  // create a placeholder for a later one, and a translation may order them freely.
  std::string body = fill(m.recovery_body, "{written}", summary.written);
  body = fill(body, "{jpeg}", summary.jpeg_written);
  body = fill(body, "{skipped}", summary.skipped);
  body = fill(body, "{partial}", summary.partial);
  body = fill(body, "{failed}", failed);
  // Tests the separate counts, not the sum. Skipped files alone do not turn the title into a
  // warning.
  const bool warned = summary.failed != 0 || summary.partial != 0 || summary.jpeg_failed != 0;
  notify_if_enabled(settings, display, warned ? m.recovery_warning : m.recovery_completed, body);
}

void notify_recovery_finished(const CompletionNotifications& settings,
                              kld::platform::NotificationDisplay& display) {
  const Messages& m = notification_texts(settings);
  notify_if_enabled(settings, display, m.recovery_completed, m.image_ready);
}

void remove_notification_icon(kld::platform::NotificationDisplay& display) { display.remove(); }

}  // namespace kld::app
