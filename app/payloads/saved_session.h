#pragma once
// The two records of the Sessions page and the cache settings view. The shell
// gathers them (app/shell); app/payloads writes them as replies.

#include <cstdint>
#include <optional>
#include <string>

namespace kld::app {

// One saved session file in the cache folder.
struct SavedSession {
  std::string path;           // the file's full path, as display text
  std::string name;           // the file's name
  std::uint64_t bytes = 0;    // size in bytes
  std::int64_t modified = 0;  // whole seconds since 1970; 0 for that instant or earlier
  bool current = false;       // one of the session files the application has open
};

// The cache settings view.
struct CacheSettings {
  std::string folder;          // configured folder, "" when none
  std::string default_folder;  // default user cache folder, "" when unresolved
  bool autosave = true;
  std::optional<std::string> session_file;  // folder joined with the session's cache file name
  std::optional<std::string> last_saved;    // the file the cache was last saved to
  std::string warning;                      // settings warning, "" when none
};

}  // namespace kld::app
