/*
 * Pins the exact reply text for saved sessions and cache settings. The records are chosen for
 * their edge values, and one table pairs each reply with the text expected of it.
 */
#include "app/payloads/settings_replies.h"

#include <gtest/gtest.h>

#include <limits>

#include "app/payloads/payloads_test_support.h"

namespace kld::app {
namespace {

using testing::expect_reply_goldens;

TEST(SettingsReply, SavedSessionsAndCacheSettings) {
  // The quotes in the path and name must come out escaped, and the size is the largest 64-bit
  // unsigned value.
  const SavedSession current{"/home/u/.local/share/keldara/caches/a \"1\".kldscan",
                             "a \"1\".kldscan", 18446744073709551615ULL, 1767225600, true};
  // The size is 2^53 + 1, which a double would round to 9007199254740992, so a detour through
  // floating point would show. The time is one day before 1970 and is expected as 0.
  const SavedSession old{"/c/old.kldscan", "old.kldscan", 9007199254740993ULL, -86400, false};
  // The stray byte 0xff is replaced by U+FFFD in both path and name.
  const SavedSession epoch{"/c/e\xff.kldscan", "e\xff.kldscan", 0, 0, false};
  // Only autosave is changed, as it defaults to true; the rest shows how unset members are
  // written.
  CacheSettings none;
  none.autosave = false;
  CacheSettings configured{"/data/caches",
                           "/home/u/.local/share/keldara/caches",
                           true,
                           "/data/caches/session-1.kldscan",
                           "/data/caches/old.kldscan",
                           "Settings file is unreadable"};
  expect_reply_goldens({
      {"no sessions", encode_saved_sessions({}), "[]"},
      {"sessions in listing order", encode_saved_sessions({current, old}),
       R"([{"path":"/home/u/.local/share/keldara/caches/a \"1\".kldscan","name":"a \"1\".kldscan",)"
       R"("bytes":18446744073709551615,"modified":1767225600,"current":true},)"
       R"({"path":"/c/old.kldscan","name":"old.kldscan","bytes":9007199254740993,"modified":0,)"
       R"("current":false}])"},
      {"the instant itself, a name not UTF-8", encode_saved_session(epoch),
       "{\"path\":\"/c/e\xef\xbf\xbd.kldscan\",\"name\":\"e\xef\xbf\xbd.kldscan\",\"bytes\":0,"
       "\"modified\":0,\"current\":false}"},
      {"nothing configured", encode_cache_settings(none),
       R"({"folder":"","default_folder":"","autosave":false,"session_file":null,)"
       R"("last_saved":null,"warning":""})"},
      {"configured", encode_cache_settings(configured),
       R"({"folder":"/data/caches","default_folder":"/home/u/.local/share/keldara/caches",)"
       R"("autosave":true,"session_file":"/data/caches/session-1.kldscan",)"
       R"("last_saved":"/data/caches/old.kldscan","warning":"Settings file is unreadable"})"},
  });
}

}  // namespace
}  // namespace kld::app
