/*
 * Writes saved session records and the cache settings as JSON replies. write_saved_session is the
 * one place that lays out a session's keys; the single reply calls it directly and the list reply
 * passes it on as the writer for its elements, so both give a session the same form.
 */
#include "app/payloads/settings_replies.h"

#include <algorithm>
#include <cstdint>

namespace kld::app {

using engine::JsonOut;
using engine::ObjectWriter;

engine::ReplyStatus write_saved_session(JsonOut& o, const SavedSession& v) {
  ObjectWriter w(o);
  engine::write_string_field(w, "path", v.path);
  engine::write_string_field(w, "name", v.name);
  engine::write_u64_field(w, "bytes", v.bytes);
  // Clamped before the cast because a negative count would wrap: -86400 would become
  // 18446744073709465216, but is written as 0.
  engine::write_u64_field(w, "modified",
                          static_cast<std::uint64_t>(std::max<std::int64_t>(v.modified, 0)));
  engine::write_bool_field(w, "current", v.current);
  return w.end();
}

engine::ReplyText encode_saved_session(SavedSession session) {
  return engine::encode_reply([&](JsonOut& o) { return write_saved_session(o, session); });
}

engine::ReplyText encode_saved_sessions(std::vector<SavedSession> sessions) {
  return engine::encode_reply(
      [&](JsonOut& o) { return engine::write_record_list(o, sessions, write_saved_session); });
}

engine::ReplyText encode_cache_settings(CacheSettings settings) {
  return engine::encode_reply([&](JsonOut& o) {
    ObjectWriter w(o);
    engine::write_string_field(w, "folder", settings.folder);
    engine::write_string_field(w, "default_folder", settings.default_folder);
    engine::write_bool_field(w, "autosave", settings.autosave);
    // An unset optional is written as null, unlike folder and warning, which use "" for none.
    engine::write_optional_string_field(w, "session_file", settings.session_file);
    engine::write_optional_string_field(w, "last_saved", settings.last_saved);
    engine::write_string_field(w, "warning", settings.warning);
    return w.end();
  });
}

}  // namespace kld::app
