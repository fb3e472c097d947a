/*
 * Saves the current scan session to a cache file, lists the saved files of a folder, and deletes
 * one of them. A save copies its inputs out of the app state under the lock, writes without it,
 * then locks again to publish the result. Listing and deletion share one file-name rule, and open
 * sessions are recognised by device and inode instead of by path. Deletion passes a chain of
 * checks, from the given path to the file's contents, before it changes anything on disk.
 */
#include "app/shell/session_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <utility>

#include "app/shell/display_path.h"
#include "app/shell/session_reopen.h"
#include "app/shell/settings_file.h"
#include "engine/cache/cache_loader.h"
#include "engine/output/destination_fences.h"
#include "engine/output_paths/output_aliasing.h"
#include "engine/output_paths/output_disk.h"
#include "engine/source_records/canonical_path.h"
#include "engine/sources/physical_disks.h"
#include "engine/sources/session_verify.h"
#include "platform/file.h"
#include "platform/unique_fd.h"

namespace kld::app {

namespace {

using kld::platform::IoError;
using kld::platform::UniqueFd;

std::string errno_text(int code) { return IoError::from_errno(code).with_code(); }

std::unexpected<std::string> refuse(const char* text) { return std::unexpected(std::string(text)); }

// Plain ASCII ranges, so the answer does not vary with the locale as std::isalnum would.
bool ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Bytes of the UTF-8 sequence at the start of `s`, 1 for a byte that does not
// begin a valid one.
std::size_t utf8_sequence_length(std::string_view s) {
  // Reads s[0], so the caller must pass a non-empty view. The lead byte gives the length: 0xC3 >>
  // 5 is 6, hence two bytes.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n = b0 < 0x80         ? 1
                  : (b0 >> 5) == 6  ? 2
                  : (b0 >> 4) == 14 ? 3
                  : (b0 >> 3) == 30 ? 4
                                    : 0;
  // A stray or cut-off byte counts as one, so a caller stepping by this length still moves forward
  // and stays inside the text.
  if (n == 0 || n > s.size()) return 1;
  for (std::size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  return n;
}

// Inode numbers are unique only within one file system, so the device is part of the identity. The
// ordering is what std::set needs.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
  auto operator<=>(const FileId&) const = default;
};

FileId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The identities of the files that exist, links followed as a resolved path
// would be.
std::set<FileId> identities_of(const std::vector<std::string>& paths) {
  std::set<FileId> ids;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) ids.insert(id_of(st));
  }
  return ids;
}

// A path ending in a slash gives an empty name, and one without a slash is returned whole.
std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A reason that is a sentence of its own keeps its one full stop.
std::string cache_not_saved(std::string_view error) { return engine::cache_not_saved_text(error); }

}  // namespace

// Appends to out, one byte for each character read, so limit bounds both. With a limit of 4, "Über
// 1" adds "-ber": the two-byte letter becomes a single dash.
void slugify_name(std::string_view text, std::size_t limit, std::string& out) {
  std::size_t written = 0;
  while (!text.empty() && written < limit) {
    const std::size_t n = utf8_sequence_length(text);
    // A length of 1 also covers malformed bytes, which the alphanumeric test then turns into a
    // dash.
    out.push_back(n == 1 && ascii_alnum(static_cast<unsigned char>(text[0])) ? text[0] : '-');
    text.remove_prefix(n);
    ++written;
  }
}

// Slashes and dots in the label become dashes, so it cannot add a folder or another extension. The
// label "disk/1" gives "scan-disk-1-", then the stamp and ".kldscan", if the slug limit leaves
// room.
std::string session_file_name(std::string_view label) {
  std::string name = "scan-";
  slugify_name(label, SESSION_SLUG_CHARS, name);
  name += "-" + unique_file_stamp() + ".kldscan";
  return name;
}

// Judges only the text after the last dot, ignoring ASCII case. "a.KLDSCAN" passes, while
// "a.kldscan.tmp" and the bare ".kldscan" do not.
bool is_saved_session_file_name(std::string_view name) {
  if (name == "..") return false;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  constexpr std::string_view WANT = "kldscan";
  if (ext.size() != WANT.size()) return false;
  for (std::size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != WANT[i]) return false;
  }
  return true;
}

// The callbacks keep a pointer to topology, not a copy, so it must outlive the returned services
// and any copy of them.
SessionSaveServices system_session_save_services(const kld::platform::DiskTopology& topology) {
  const kld::platform::DiskTopology* topo = &topology;
  SessionSaveServices services;
  services.checks.destination_disk = [topo](const engine::SourceSpec& spec,
                                            const std::string& folder) {
    engine::OutputSource source;
    source.spec = std::make_shared<const engine::SourceSpec>(spec);
    source.check_output_aliasing = engine::check_output_aliasing;
    source.verify_session_source = engine::session_source_check(*topo);
    source.topology = topo;
    return engine::check_destination_disk(source, folder);
  };
  services.checks.output_aliasing = engine::check_output_aliasing;
  services.reserve_folder = [topo](const std::string& folder) {
    return engine::output_folder_disk(
        folder,
        [](const engine::DiskSet& disks) -> std::expected<engine::DiskReservation, std::string> {
          auto r = engine::lock_physical_disk(disks, nullptr);
          if (!r) return std::unexpected(r.error().message());
          return std::move(*r);
        },
        *topo);
  };
  return services;
}

namespace {

// What a save copies out of the record before it releases the lock.
struct SaveJob {
  engine::Source source;
  engine::ScanState state;
  // Shared ownership keeps the rows alive while the lock is released, even if the app drops its
  // store meanwhile.
  std::shared_ptr<kld::store::ResultStore> store;
  std::string folder;
  std::string name;
};

// Reads and copies app state, so the caller must hold the lock. A given folder gets a freshly
// stamped name; without one the session's own cache folder and name are used, and both must be
// set.
std::expected<SaveJob, std::string> prepare_save(const AppStateInner& app,
                                                 const std::optional<std::string>& folder) {
  // Tested first because the job is built from the dereferenced source.
  if (!app.state.source) return refuse("No current session");
  SaveJob job{*app.state.source, {}, {}, {}, {}};
  if (folder) {
    job.folder = *folder;
    job.name = session_file_name(app.state.source->id);
  } else {
    if (!app.cache_folder) return refuse("No cache storage configured");
    if (!app.session_cache_name) return refuse("Missing session cache name");
    job.folder = *app.cache_folder;
    job.name = *app.session_cache_name;
  }
  job.state = app.state;
  job.store = app.store;
  return job;
}

}  // namespace

std::expected<std::string, std::string> save_session_cache(const AppState& app,
                                                           const std::optional<std::string>& folder,
                                                           const SessionSaveServices& services) {
  // Placeholder until prepare_save assigns the real result inside the lock.
  std::expected<SaveJob, std::string> job = refuse("No current session");
  {
    auto guard = lock_app(*app);
    if (!guard) return std::unexpected(guard.error());
    job = prepare_save(*app, folder);
  }
  // Written without the lock; cache_busy keeps other cache and source
  // operations out meanwhile.
  auto write = [&](const SaveJob& j) -> std::expected<engine::SavedSessionCache, std::string> {
    // Pointers into the store, not copies: they hold only while the job keeps the store and its
    // entries stay put. A session without a store writes an empty row list.
    std::vector<const kld::store::CandidateEntry*> rows;
    const std::size_t count = j.store ? j.store->size() : 0;
    rows.reserve(count);
    for (std::size_t n = 0; n < count; ++n) rows.push_back(&(*j.store)[n]);
    // The writer reserves the folder's disks only after it has seen that
    // they are not the source's: a folder there is refused as overlapping,
    // not as held by the session's own reservation of that disk.
    engine::CacheSaveChecks checks = services.checks;
    checks.reserve_folder = services.reserve_folder;
    return engine::write_session_cache(j.source, j.state.mode, j.state, rows, j.folder, j.name,
                                       checks);
  };
  std::expected<engine::SavedSessionCache, std::string> outcome =
      job ? write(*job) : std::unexpected(job.error());
  // The rows are the store's own again once the copy is written.
  if (job) job->store.reset();

  // A refused preparation comes through here too, so it ends in the same failed state as a write
  // error.
  auto guard = lock_app(*app);
  if (!guard) return std::unexpected(guard.error());
  // Photo metadata read while the rows were being written waited for them.
  if (auto pending = std::exchange(app->pending_photo_update, std::nullopt))
    ensure_photo_metadata(*app, pending->candidate_id, std::move(pending->photo));
  // Cleared on success and failure alike; left set, it would go on keeping other cache and source
  // operations out.
  app->state.cache_busy = false;
  if (!outcome) {
    // The caller receives the same text that is stored as the status.
    app->state.cache_status = cache_not_saved(outcome.error());
    app->state.cache_state = engine::CacheState::Failed;
    return std::unexpected(app->state.cache_status);
  }
  app->state.usn_reconnectable = outcome->verified_reconnect;
  app->state.cache_state = engine::CacheState::Saved;
  app->state.cache_identity = outcome->kind;
  // From here on session_cache_location reports the new file as one of the session's own.
  app->session_file = outcome->path;
  app->state.cache_status =
      "Cache saved: " + to_display_path(outcome->path) + " \u00b7 " + outcome->identity;
  return app->state.cache_status;
}

// The paths may repeat or name a file that does not exist yet. identities_of tolerates both, since
// it collects into a set and skips what it cannot stat.
std::vector<std::string> session_cache_location(const AppStateInner& app) {
  std::vector<std::string> files;
  if (app.last_saved) files.push_back(*app.last_saved);
  if (app.session_file) files.push_back(*app.session_file);
  if (app.cache_folder && app.session_cache_name)
    files.push_back(*app.cache_folder + "/" + *app.session_cache_name);
  return files;
}

std::expected<std::vector<SavedSession>, std::string> list_saved_session_files(
    const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(errno_text(errno));
  const int dfd = ::dirfd(dir);
  std::vector<SavedSession> entries;
  std::size_t examined = 0;
  // The cap counts examined entries, not matches, so a folder full of unrelated files also ends
  // the loop. Entries beyond it are not looked at.
  while (examined < MAX_SESSION_DIR_ENTRIES) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      // A failed read counts as an examined entry; the listing goes on.
      if (errno == 0) break;
      // Counting failed reads lets the loop end even if each further read fails.
      ++examined;
      continue;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    ++examined;
    if (!is_saved_session_file_name(name)) continue;
    struct stat st {};
    // Links are not followed, so a symbolic link with a matching name is left out, just as
    // deletion refuses it. A file that vanished since readdir is skipped.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    SavedSession s;
    s.path = to_display_path(folder + "/" + e->d_name);
    s.name = to_display_path(name);
    s.bytes = static_cast<std::uint64_t>(st.st_size);
    // Times at or before the epoch become 0 and so sort last.
    s.modified = st.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
    entries.push_back(std::move(s));
  }
  ::closedir(dir);
  auto newer = [](const SavedSession& a, const SavedSession& b) {
    // Newest first, with the name deciding ties so that equal times do not leave the order to
    // chance.
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.name < b.name;  // bytewise; a prefix sorts first
  };
  // Only the entries that are kept need sorting. With one more than the maximum, the oldest is
  // dropped, or on equal times the last by name.
  if (entries.size() > MAX_LISTED_SESSIONS) {
    std::partial_sort(entries.begin(), entries.begin() + MAX_LISTED_SESSIONS, entries.end(), newer);
    entries.resize(MAX_LISTED_SESSIONS);
  } else {
    std::sort(entries.begin(), entries.end(), newer);
  }
  return entries;
}

// Compares identities, so an open session is marked even if its path is spelled differently or
// reaches it through a link.
void mark_open_session_files(std::vector<SavedSession>& entries,
                             const std::vector<std::string>& current_files) {
  const std::set<FileId> current = identities_of(current_files);
  for (auto& entry : entries) {
    struct stat st {};
    // The order matters: with no current files no stat is made, and st is read only after stat has
    // filled it.
    entry.current =
        !current.empty() && ::stat(entry.path.c_str(), &st) == 0 && current.contains(id_of(st));
  }
}

namespace {

constexpr const char* ONLY_SAVED_SESSIONS = "Only saved session files can be deleted";
constexpr const char* OUTSIDE_CACHE_FOLDER = "Session is outside the cache folder";

// A name that is not there gets the deletion's own text; any other failure
// of the system is told as the system tells it.
std::unexpected<std::string> refuse_missing(int code, std::string_view missing) {
  if (code == ENOENT || code == ENOTDIR) return std::unexpected(std::string(missing));
  return std::unexpected(errno_text(code));
}

}  // namespace

// Translates the engine's path rules into deletion texts: a path that is not absolute gets the
// first, any other broken rule the second.
std::expected<void, std::string> check_deleted_session_path(std::string_view target) {
  auto given = engine::check_given_path(target);
  if (given) return {};
  return refuse(given.error().kind() == engine::PathRuleError::Kind::NotAbsolute
                    ? ONLY_SAVED_SESSIONS
                    : OUTSIDE_CACHE_FOLDER);
}

// Works from the cheapest check to the dearest. The folder descriptor stays open throughout, so
// the later steps act on the directory that was checked even if its path comes to mean another
// one.
std::expected<void, std::string> delete_saved_session_file(
    const std::string& cache_folder, const std::string& target,
    const std::vector<std::string>& current_files) {
  if (auto c = check_deleted_session_path(target); !c) return c;
  const std::string_view name = file_name_of(target);
  if (!is_saved_session_file_name(name)) return refuse(ONLY_SAVED_SESSIONS);

  UniqueFd folder(::open(cache_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return refuse_missing(errno, "Cache storage unavailable");
  struct stat folder_st {};
  if (::fstat(folder.get(), &folder_st) != 0) return std::unexpected(errno_text(errno));

  // The folder the request names, by what it opens to: a ".." climb or a
  // sibling spelled like the cache folder is another directory.
  const std::string parent = target.substr(0, target.size() - name.size());
  // The parent keeps its trailing slash: "/c/a.kldscan" gives "/c/". It is empty when the target
  // has no slash at all.
  if (parent.empty()) return refuse(OUTSIDE_CACHE_FOLDER);
  {
    UniqueFd named(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that is not there is not the cache folder.
    if (!named) return refuse_missing(errno, OUTSIDE_CACHE_FOLDER);
    struct stat named_st {};
    if (::fstat(named.get(), &named_st) != 0) return std::unexpected(errno_text(errno));
    // Another spelling of the cache folder, or a link to it, opens to the same identity and is
    // accepted.
    if (id_of(named_st) != id_of(folder_st)) return refuse(OUTSIDE_CACHE_FOLDER);
  }
  if (name.empty()) return refuse("Invalid session filename");
  const std::string leaf(name);

  struct stat link_st {};
  // Looks at the entry itself, so a symbolic link is refused here instead of being followed to its
  // target.
  if (::fstatat(folder.get(), leaf.c_str(), &link_st, AT_SYMLINK_NOFOLLOW) != 0)
    return refuse_missing(errno, "Not a regular session file");
  if (!S_ISREG(link_st.st_mode)) return refuse("Not a regular session file");

  // The entry may change after the check above. O_NOFOLLOW fails on a link put in its place, and
  // O_NONBLOCK keeps the open from waiting on a FIFO.
  const int raw = ::openat(folder.get(), leaf.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) return refuse_missing(errno, "Not a regular session file");
  const kld::platform::ReadOnlyFile file = kld::platform::ReadOnlyFile::adopt(raw);
  struct stat st {};
  // Taken from the open descriptor, this identity is the reference for each comparison that
  // follows.
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return refuse("Not a regular session file");
  if (identities_of(current_files).contains(id_of(st)))
    return refuse("The current session cannot be deleted");
  // With a second hard link, removing this name would leave the contents reachable under the
  // other.
  if (st.st_nlink > 1) return refuse("Unsafe linked session file");

  // Where the open file really is now.
  char final_path[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(file.fd());
  const ssize_t len = ::readlink(proc.c_str(), final_path, sizeof final_path);
  // readlink adds no terminator and cuts long paths silently, so a completely filled buffer is
  // treated as a failure.
  if (len <= 0 || static_cast<std::size_t>(len) >= sizeof final_path)
    return refuse("Cannot verify session file location");
  const std::string final_text(final_path, static_cast<std::size_t>(len));
  struct stat final_st {};
  struct stat final_parent_st {};
  const std::string final_parent = final_text.substr(0, final_text.rfind('/') + 1);
  // The path the kernel reports must still lead to the same file, and its parent must be the cache
  // folder. A file unlinked meanwhile is reported with " (deleted)" appended, so the lookup
  // normally fails.
  if (::stat(final_text.c_str(), &final_st) != 0 || id_of(final_st) != id_of(st) ||
      ::stat(final_parent.c_str(), &final_parent_st) != 0 ||
      id_of(final_parent_st) != id_of(folder_st))
    return refuse("Session file changed");

  // Reads through the same descriptor, so the contents checked belong to the file identified
  // above. A foreign file that merely carries the extension is refused before anything moves.
  if (auto valid = engine::validate_saved_cache_file(file); !valid)
    return std::unexpected("Not a valid saved session: " + valid.error());

  // Moved aside under a name nobody else uses, then removed only if the
  // entry moved is still the file checked above.
  const std::string aside = ".kld-delete-" + unique_file_stamp() + ".tmp";
  // RENAME_NOREPLACE makes the call fail if the aside name exists, where a plain rename would
  // overwrite it. The .tmp ending keeps the moved file out of the session listing.
  if (::renameat2(folder.get(), leaf.c_str(), folder.get(), aside.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(errno_text(errno));
  struct stat aside_st {};
  // The name may have passed to another file before the rename. That file is then moved back,
  // again without overwriting whatever has taken the name since.
  if (::fstatat(folder.get(), aside.c_str(), &aside_st, AT_SYMLINK_NOFOLLOW) != 0 ||
      id_of(aside_st) != id_of(st)) {
    ::renameat2(folder.get(), aside.c_str(), folder.get(), leaf.c_str(), RENAME_NOREPLACE);
    return refuse("Session file changed");
  }
  // Only now does the name go away; the data is freed once the descriptor still held by file is
  // closed too.
  if (::unlinkat(folder.get(), aside.c_str(), 0) != 0) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace kld::app
