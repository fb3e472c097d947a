/*
 * Finds the per-user data folder, loads and saves the two settings kept below it, and builds the
 * cache settings view. Loading goes from a bounded read through the JSON parser to a check of the
 * folder, and an error in those steps becomes defaults plus a warning. Saving goes through a
 * temporary file that is synced and then renamed over the old one. persist_cache_settings puts the
 * source-disk checks and a disk reservation around that save. The one piece of state kept here
 * between calls is the counter behind unique file names.
 */
#include "app/shell/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/shell/display_path.h"
#include "engine/json/json_values.h"
#include "engine/json/json_writer.h"
#include "engine/json/record_support.h"
#include "engine/output_paths/output_disk.h"
#include "platform/file.h"
#include "platform/unique_fd.h"

namespace kld::app {

namespace {

using kld::platform::IoError;
using kld::platform::UniqueFd;

std::string errno_text(int code) { return IoError::from_errno(code).with_code(); }

// Both rows are Required, so a file lacking one key is refused whole instead of being completed
// from the defaults. Row order matters too: the array form ["/srv/c",false] is matched by
// position, folder first.
constexpr std::array<engine::FieldSpec<Settings>, 2> SETTINGS_FIELDS = {
    KLD_FIELD(Settings, folder, Required, engine::json_read_path),
    KLD_FIELD(Settings, autosave, Required, engine::json_read_bool),
};

std::expected<Settings, std::string> parse_settings(std::string_view text) {
  engine::JsonReader r(text);
  auto settings = engine::read_as(r, SETTINGS_FIELDS, engine::RecordKind::Open, "struct Settings");
  if (!settings) return std::unexpected(settings.error().message());
  // Refuses text left after a complete record, such as the x in {...} x; trailing spaces pass.
  if (auto end = r.finish(); !end) return std::unexpected(end.error().message());
  return std::move(*settings);
}

// The file's bytes, at most one past the limit. O_NONBLOCK: a FIFO planted
// under the name must not hang the start-up; only a regular file is read.
std::expected<std::string, std::string> read_settings_bytes(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(errno_text(errno));
  struct stat st {};
  // Asks the open descriptor, not the path, so type and size describe the very file that is read
  // even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(std::string("Settings target is a special file"));
  if (static_cast<std::uint64_t>(st.st_size) > MAX_SETTINGS_BYTES)
    return std::unexpected(std::string("Settings file too large"));
  std::string bytes(MAX_SETTINGS_BYTES + 1, '\0');
  std::size_t got = 0;
  // read may return fewer bytes than asked, so the loop continues from got until end of file (0)
  // or a full buffer. EINTR only means a signal came in, and the call is repeated.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cuts off the unused zero bytes, which the parser would otherwise meet as text after the
  // record.
  bytes.resize(got);
  return bytes;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    // A short write leaves the rest in the view for the next turn; an empty view ends the loop as
    // success.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::uint64_t next_file_sequence() {
  static std::atomic<std::uint64_t> sequence{0};
  // Answers the value before the addition, hence 0 first. Relaxed order is enough: the atomic
  // addition alone keeps values distinct, and no other data is published through the counter.
  return sequence.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t now_unix_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Without this test a clock set before 1970 would wrap: -1 would become 18446744073709551615.
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

std::string unique_file_stamp() {
  return std::to_string(now_unix_nanos()) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(next_file_sequence());
}

std::optional<std::string> local_data_folder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative or empty value is passed over. With XDG_DATA_HOME=data and HOME=/home/u the answer
  // is /home/u/.local/share/keldara.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/keldara";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return std::nullopt;
  return std::string(home) + "/.local/share/keldara";
}

std::optional<std::string> default_cache_folder(const std::string& base) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(base) / "sessions";
  std::error_code ec;
  // Created one level at a time so every new folder is private to the user.
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    // Folders that already exist, "/" included, answer EEXIST and keep their mode. A plain file in
    // the way answers EEXIST too; it is caught by the next mkdir below it or by the directory
    // check at the end.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  }
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec || !fs::is_directory(canonical, ec)) return std::nullopt;
  return canonical.string();
}

LoadedSettings load_settings_file(const std::string& folder) {
  const Settings defaults{folder, true};
  const std::string target = folder + "/" + SETTINGS_FILE_NAME;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return {defaults, ""};
  auto bytes = read_settings_bytes(target);
  std::expected<Settings, std::string> parsed =
      bytes ? parse_settings(*bytes) : std::unexpected(bytes.error());
  // The order of the tests matters: parsed must hold a value before its folder is looked at. A bad
  // folder discards autosave as well, since the whole result turns into an error.
  if (parsed && (parsed->folder.empty() || parsed->folder[0] != '/'))
    parsed = std::unexpected(std::string("Cache path must be absolute"));
  if (!parsed)
    return {defaults, "Could not read cache settings: " + parsed.error() +
                          ". Using default user cache folder."};
  return {std::move(*parsed), ""};
}

std::expected<std::string, std::string> settings_json(const Settings& settings) {
  auto text = engine::json_text([&](engine::JsonOut& o) {
    o.raw("{\"folder\":").path(settings.folder).raw(",\"autosave\":").boolean(settings.autosave);
    o.raw("}");
  });
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

std::expected<void, std::string> save_settings_file(const std::string& folder,
                                                    const Settings& settings) {
  // The text is built before the disk is touched, so a failure here leaves the old file as it was.
  auto json = settings_json(settings);
  if (!json) return std::unexpected(json.error());
  // The check, the temporary file, the rename and the last sync all work relative to this
  // descriptor, so they stay in one directory even if its path is renamed in between.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(errno_text(errno));

  // The target's own entry: a link is refused whether or not it leads
  // anywhere, since writing through a dangling one would create its target.
  struct stat st {};
  if (::fstatat(dir.get(), SETTINGS_FILE_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))
      return std::unexpected(std::string("Unsafe settings target"));
    if (!S_ISREG(st.st_mode))
      return std::unexpected(std::string("Settings target is a special file"));
  } else if (errno != ENOENT) {
    return std::unexpected(errno_text(errno));
  }

  const std::string temp = ".kld-settings-" + unique_file_stamp() + ".tmp";
  // O_EXCL insists on a new file. Its 0600 mode stays with it through the rename and so becomes
  // the mode of the settings file.
  UniqueFd file(::openat(dir.get(), temp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(errno_text(errno));
  // Takes the error number as an argument because unlinkat may overwrite errno before the text is
  // made.
  auto fail = [&](int code) -> std::expected<void, std::string> {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return std::unexpected(errno_text(code));
  };
  if (auto w = write_all(file.get(), *json); !w) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return w;
  }
  // The contents must reach the disk before the rename; otherwise a crash could leave the final
  // name on an empty or partial file.
  if (::fsync(file.get()) != 0) return fail(errno);
  // release() gives up ownership first, so the descriptor is not closed a second time when file
  // goes out of scope.
  if (::close(file.release()) != 0) return fail(errno);
  if (::renameat(dir.get(), temp.c_str(), dir.get(), SETTINGS_FILE_NAME) != 0) return fail(errno);
  // Makes the rename itself durable. An error here comes after the new file has taken the name, so
  // there is no temporary file to remove.
  if (::fsync(dir.get()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> persist_cache_settings(
    const engine::SourceSpec* session_spec, const std::string& default_folder,
    const engine::DiskReservation* shared, const engine::DiskReservation* source_lease,
    const Settings& settings, const DestinationDiskCheck& destination_disk,
    const kld::platform::DiskTopology& topology) {
  // With a source record, the destination check runs before any disk is locked, and its own error
  // also stops the save.
  if (session_spec != nullptr) {
    auto on_source = destination_disk(*session_spec, default_folder);
    if (!on_source) return std::unexpected(on_source.error());
    if (*on_source) return std::unexpected(std::string(SETTINGS_FILE_ON_SOURCE));
  }
  auto reservation = engine::output_folder_disk(
      default_folder,
      [&](const engine::DiskSet& disks) -> std::expected<engine::DiskReservation, std::string> {
        // A session without rows has no source record to ask, but its lease
        // still holds the source's disks: the same refusal, not a lock that
        // the program's own session would refuse as another's.
        if (source_lease != nullptr)
          for (const std::uint32_t d : disks)
            if (source_lease->holds_disk(d) && (shared == nullptr || !shared->holds_disk(d)))
              return std::unexpected(std::string(SETTINGS_FILE_ON_SOURCE));
        // Passing shared lets the save go ahead on a disk that the chosen cache folder's
        // reservation already holds.
        auto r = engine::lock_physical_disk(disks, shared);
        if (!r) return std::unexpected(r.error().message());
        return std::move(*r);
      },
      topology);
  // The reservation is a local that lives until the return, so the disk stays reserved during the
  // whole save below.
  if (!reservation) return std::unexpected(reservation.error());
  return save_settings_file(default_folder, settings);
}

std::string settings_not_persisted_warning(std::string_view error) {
  return "Settings applied for this run only; could not persist safely: " + std::string(error);
}

CacheSettings cache_settings_view(const AppStateInner& app) {
  CacheSettings view;
  view.folder = app.cache_folder ? to_display_path(*app.cache_folder) : std::string();
  view.default_folder =
      app.default_cache_folder ? to_display_path(*app.default_cache_folder) : std::string();
  view.autosave = app.autosave;
  if (app.cache_folder && app.session_cache_name)
    view.session_file = to_display_path(*app.cache_folder + "/" + *app.session_cache_name);
  // last_saved is filled from session_file, not from the record's own last_saved.
  if (app.session_file) view.last_saved = to_display_path(*app.session_file);
  view.warning = app.warning;
  return view;
}

}  // namespace kld::app
