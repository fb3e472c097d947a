// The replies of the Sessions page and of the cache settings view.
#pragma once

#include <vector>

#include "app/payloads/saved_session.h"
#include "engine/json/reply_writer.h"

namespace kld::app {

// bytes and modified are numbers; modified is 0 for 1970 or any earlier time.
engine::ReplyStatus write_saved_session(engine::JsonOut& o, const SavedSession& v);
engine::ReplyText encode_saved_session(SavedSession session);
// The list_saved_sessions reply, in the listing order given.
engine::ReplyText encode_saved_sessions(std::vector<SavedSession> sessions);
engine::ReplyText encode_cache_settings(CacheSettings settings);

}  // namespace kld::app
