/*
 * Exercises the naming, saving, listing, marking and deletion of saved sessions on real files in
 * temporary folders. A session built in memory is saved with disk services that answer from
 * lambdas, so a test can steer the overlap check and the reservation without touching a disk.
 * Folder contents come from shell commands, and results are compared with literal texts, with
 * find's output or with a saved file read back. A save clears cache_busy when it ends, so a test
 * that saves the same session again sets the flag first.
 */
#include "app/shell/session_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/shell/save_services_test_support.h"
#include "app/shell/session_reopen.h"
#include "engine/cache/cache_loader.h"
#include "engine/cache/cache_test_support.h"
#include "engine/output_paths/output_aliasing.h"
#include "engine/sources/physical_disks.h"

namespace kld::app {
namespace {

namespace fs = std::filesystem;
using kld::platform::testing::TempDir;
using ::testing::StartsWith;

// Returns the status of std::system, which is 0 when the shell succeeded. The callers join their
// steps with "&&", so the first failing step ends the chain and shows up as a value other than 0.
int sh(const std::string& command) { return std::system(command.c_str()); }

// The lines a command prints; the command must succeed.
std::vector<std::string> lines_of(const std::string& command) {
  std::vector<std::string> out;
  FILE* p = ::popen(command.c_str(), "r");
  // Without a pipe the result is empty, and the caller's check of the line count is what then
  // fails.
  if (p == nullptr) return out;
  char buf[4096];
  std::string line;
  // fgets keeps the newline and stops after 4095 characters, so a longer line would arrive as
  // several elements. The paths and numbers read here stay well under that.
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    line = buf;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    out.push_back(line);
  }
  // The shell gives a pipeline the status of its last command. For "find | sort | head" that is
  // head's, so the caller checks the number of lines as well.
  EXPECT_EQ(::pclose(p), 0) << command;
  return out;
}

// Keeps the order of the list, so a comparison with the result checks the sorting as well as the
// membership.
std::vector<std::string> names_of(const std::vector<SavedSession>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.name);
  return out;
}

// Saves need a disk reservation and the writer's checks; here the folder's
// disk is taken as free and as another disk than the source's.
SessionSaveServices test_services() { return testing::free_folder_save_services(); }

// A session with three rows of the RAW test source, bound to `name` in `folder`.
AppState session_in(const std::string& folder, const std::string& name) {
  AppState app = app_state_new();
  auto spec = std::make_shared<const engine::SourceSpec>(engine::testing::raw_spec());
  auto store = kld::store::ResultStore::index_candidates(
      engine::testing::rows_of(engine::testing::entries(3), spec), {});
  // An EXPECT and not an ASSERT: the fatal form returns without a value, which a function
  // returning AppState cannot do.
  EXPECT_TRUE(store);
  app->store = std::make_shared<kld::store::ResultStore>(std::move(*store));
  app->state.source = engine::testing::raw_source();
  app->state.state = "completed";
  app->cache_folder = folder;
  app->session_cache_name = name;
  app->state.cache_busy = true;  // the caller's claim
  return app;
}

TEST(SessionFiles, SlugsAndNewNames) {
  struct Case {
    std::string label;
    std::string slug;
  };
  // In the first label " #" gives two dashes, " (" two more and ":)" the last two. In the fourth,
  // the two bytes of the accented letter give one dash, the hyphen stays a dash, the three bytes
  // of the euro sign give one and "!" gives one: four in all.
  const Case cases[] = {
      {"Disk #2 (D:)", "Disk--2--D--"},
      {"My Disk (2)", "My-Disk--2-"},
      {std::string(40, 'a'), std::string(32, 'a')},
      {"caf\xC3\xA9-\xE2\x82\xAC!", "caf----"},  // one dash per character
      {"bad\xff", "bad-"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The text starts as "x" so that the check shows the slug being appended, not assigned over
    // what the caller already had.
    std::string out = "x";
    slugify_name(c.label, 32, out);
    EXPECT_EQ(out, "x" + c.slug) << c.label;
  }
  // Both names are made from the same label in the same process, so label and pid cannot tell them
  // apart. The inequality checked below rests on the nanos and seq parts.
  const std::string a = session_file_name("image-1");
  const std::string b = session_file_name("image-1");
  EXPECT_THAT(a, StartsWith("scan-image-1-"));
  // scan-image-1-{nanos}-{pid}-{seq}.kldscan
  const std::string pid = "-" + std::to_string(::getpid()) + "-";
  // 13 is the length of "scan-image-1-", so the search starts at the nanos digits. From position
  // 0, a process with pid 1 would find its "-1-" inside the label, at position 10.
  const auto pid_at = a.find(pid, 13);
  ASSERT_NE(pid_at, std::string::npos) << a;
  EXPECT_GT(std::stoull(a.substr(13, pid_at - 13)), 0u) << a;
  EXPECT_EQ(a.substr(a.size() - 8), ".kldscan");
  // The seq length is what remains after the 8 characters of ".kldscan", everything before the pid
  // part, and the pid part itself. For "scan-image-1-5-77-0.kldscan" that is 27 - 8 - 14 - 4 = 1,
  // the "0".
  const std::string seq = a.substr(pid_at + pid.size(), a.size() - 8 - pid_at - pid.size());
  EXPECT_EQ(seq.find_first_not_of("0123456789"), std::string::npos) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(is_saved_session_file_name(a));
}

// Works on names alone; no file is created. Only the part after the last dot counts, so
// "a.b.KldScan" passes while "a.kldscan.tmp" has the extension "tmp" and does not.
TEST(SessionFiles, SavedSessionNames) {
  const std::pair<const char*, bool> cases[] = {
      {"a.kldscan", true}, {"a.KLDSCAN", true}, {"a.b.KldScan", true},
      {".kldscan", false}, {"..", false},       {"a.kldscan.tmp", false},
      {"kldscan", false},  {"a.", false},       {"a.kldsca", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_saved_session_file_name(name), want) << name;
}

TEST(SessionFiles, ListsTheNewest500AsFindOrdersThem) {
  TempDir dir;
  // 600 sessions whose name order differs from their time order, among other
  // files; a capitalised extension, a directory and a link with the
  // extension, and a session from before 1970.
  ASSERT_EQ(sh("cd " + dir.path() +
               " && for i in $(seq 1 600); do n=$(( (i * 37) % 600 )); "
               "printf 'x%.0s' $(seq 1 $((i % 5 + 1))) > s$n.kldscan; "
               "touch -d @$((1600000000 + i * 7)) s$n.kldscan; done"
               " && for i in $(seq 1 50); do : > other$i.txt; done"
               " && : > UPPER.KLDSCAN && touch -d @1700000000 UPPER.KLDSCAN"
               " && mkdir dir.kldscan && touch -d @1800000000 dir.kldscan"
               " && ln -s s1.kldscan link.kldscan"
               " && : > .kldscan && touch -d @1800000000 .kldscan"
               " && : > old.kldscan && touch -d @-86400 old.kldscan"),
            0);
  // 37 and 600 share no factor, so i * 37 % 600 gives 600 different names. Their times run from
  // 1600000007 to 1600004200 and never repeat. With UPPER.KLDSCAN and old.kldscan, 602 files
  // qualify; the 500 kept are UPPER.KLDSCAN and the sessions of i = 600 down to 102, so
  // old.kldscan drops out.
  auto listed = list_saved_session_files(dir.path());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 500u);
  // find serves as an independent reference: "-type f" leaves out the directory and the link,
  // "-iname" accepts the capitals. "sort -rn" orders by the leading time, and since no two times
  // are equal here, its own way of breaking ties never matters.
  const auto find = lines_of("find " + dir.path() +
                             " -maxdepth 1 -type f -iname '*.kldscan' ! -name .kldscan "
                             "-printf '%T@ %s %f\\n' | sort -rn | head -500");
  ASSERT_EQ(find.size(), 500u);
  for (std::size_t i = 0; i < find.size(); ++i) {
    // The first line, for example, must read "1700000000.0000000000 0 UPPER.KLDSCAN": time, size,
    // name. The index is within both lists because each was asserted to hold 500.
    const SavedSession& s = (*listed)[i];
    // "%T@" prints the fraction too; the times here are whole seconds.
    const std::string want =
        std::to_string(s.modified) + ".0000000000 " + std::to_string(s.bytes) + " " + s.name;
    EXPECT_EQ(find[i], want) << i;
    EXPECT_EQ(s.path, dir / s.name);
    EXPECT_FALSE(s.current);
  }
  // dir.kldscan and .kldscan carry the later time 1800000000, and the link the time it was made.
  // If one of them were accepted it would come before this entry.
  EXPECT_EQ((*listed)[0].name, "UPPER.KLDSCAN");
  const auto names = names_of(*listed);
  for (const char* absent : {"dir.kldscan", "link.kldscan", ".kldscan"})
    EXPECT_EQ(std::count(names.begin(), names.end(), absent), 0) << absent;

  // The oldest, from before 1970, shows 0 when few enough are listed.
  TempDir small;
  ASSERT_EQ(sh("cd " + small.path() +
               " && : > old.kldscan && touch -d @-86400 old.kldscan"
               " && : > b.kldscan && : > a.kldscan && touch -d @100 a.kldscan b.kldscan"
               " && : > ab.kldscan && touch -d @100 ab.kldscan"),
            0);
  auto few = list_saved_session_files(small.path());
  ASSERT_TRUE(few);
  // Three files share the time 100, so the name decides: "a.kldscan" precedes "ab.kldscan" because
  // "." sorts before "b". The file from before 1970 stays last.
  EXPECT_EQ(names_of(*few),
            (std::vector<std::string>{"a.kldscan", "ab.kldscan", "b.kldscan", "old.kldscan"}));
  EXPECT_EQ(few->back().modified, 0);
  EXPECT_EQ(few->front().modified, 100);

  // A folder that cannot be opened is an error with the system's text, not an empty list, so a
  // caller can tell it from a folder without sessions.
  auto missing = list_saved_session_files(dir / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), StartsWith("No such file or directory"));
}

TEST(SessionFiles, ASaveWithoutACacheFolderFailsIntoTheScanState) {
  AppState app = session_in("", "x.kldscan");
  app->cache_folder.reset();
  const std::string want =
      "Cache not saved: No cache storage configured. Results remain in RAM; choose safe storage "
      "and Save session.";
  // No folder is given and none is configured, while the session and its bound name are present,
  // so the missing storage is the one reason for the refusal.
  auto saved = save_session_cache(app, std::nullopt, test_services());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), want);
  EXPECT_EQ(app->state.cache_status, want);
  EXPECT_EQ(app->state.cache_state, engine::CacheState::Failed);
  // The claim must be released on failure too, or the session would go on looking busy after the
  // save has ended.
  EXPECT_FALSE(app->state.cache_busy);

  AppState none = app_state_new();
  EXPECT_EQ(save_session_cache(none, std::nullopt, test_services()).error(),
            "Cache not saved: No current session. Results remain in RAM; choose safe storage and "
            "Save session.");
  // Here the folder is configured and only the bound name is missing. It is needed because a save
  // without a given folder does not make up a new name.
  AppState unnamed = session_in("/tmp", "x");
  unnamed->session_cache_name.reset();
  EXPECT_EQ(save_session_cache(unnamed, std::nullopt, test_services()).error(),
            "Cache not saved: Missing session cache name. Results remain in RAM; choose safe "
            "storage and Save session.");
}

TEST(SessionFiles, AReservationRefusalEndingInAFullStopKeepsOneInTheScanState) {
  TempDir dir;
  AppState app = session_in(dir.path(), "held.kldscan");
  SessionSaveServices services = test_services();
  // Refuses each reservation with a reason that already ends in a full stop, whereas the save's
  // message puts its own stop after the reason.
  services.reserve_folder =
      [](const std::string&) -> std::expected<engine::DiskReservation, std::string> {
    return std::unexpected(
        "Physical disk /dev/sdb is reserved by another Keldara session or output operation. "
        "Choose another disk or close that session.");
  };
  const std::string want =
      "Cache not saved: Physical disk /dev/sdb is reserved by another Keldara session or output "
      "operation. Choose another disk or close that session. Results remain in RAM; choose safe "
      "storage and Save session.";
  auto saved = save_session_cache(app, std::nullopt, services);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), want);
  EXPECT_EQ(app->state.cache_status, want);
  // Joined without care, the two stops would give "close that session.. Results remain".
  EXPECT_EQ(app->state.cache_status.find(".."), std::string::npos);
}

// The session holds its source's disk, so a reservation of a folder there
// would be refused as if another program held it: the save asks whether the
// folder overlaps the source first, and reserves only a folder off it.
TEST(SessionFiles, AFolderOnTheSourcesDiskIsRefusedForTheOverlapBeforeAnyReservation) {
  // The same text serves as the reservation's refusal and, without its final stop, as part of the
  // expected message of the third case.
  const std::string held =
      "Physical disk /dev/vda is reserved by another Keldara session or output operation. Choose "
      "another disk or close that session.";
  struct Case {
    const char* name;
    bool on_source;
    bool reservation_refused;
    std::optional<std::string> error;  // none: saved
    int reservations;
  };
  // The first case would be refused by both checks, so its message and its count of 0 show which
  // comes first. Were the reservation tried first, the text would be the held one and the count 1.
  // The overlap message also brings its own advice and gets no "Results remain in RAM" ending. The
  // third case cuts the stop off the reason and adds it back with the ending.
  const Case cases[] = {
      {"on the source's disk", true, true,
       "Cache not saved: storage overlaps the scan source. Choose a folder on another physical "
       "disk.",
       0},
      {"on another disk", false, false, std::nullopt, 1},
      {"on another disk held elsewhere", false, true,
       "Cache not saved: " + held.substr(0, held.size() - 1) +
           ". Results remain in RAM; choose safe storage and Save session.",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so a file saved by one cannot satisfy or upset the existence
    // check of another.
    TempDir dir;
    AppState app = session_in(dir.path(), "held.kldscan");
    SessionSaveServices services = test_services();
    // The answer true means that the folder lies on the source's disk. An error would be a
    // different outcome: the check itself failing.
    services.checks.destination_disk =
        [&c](const engine::SourceSpec&, const std::string&) -> std::expected<bool, std::string> {
      return c.on_source;
    };
    int reservations = 0;
    services.reserve_folder =
        [&](const std::string&) -> std::expected<engine::DiskReservation, std::string> {
      ++reservations;
      if (c.reservation_refused) return std::unexpected(held);
      // An empty reservation stands for one that was granted; no disk is held by it.
      return engine::DiskReservation{};
    };
    auto saved = save_session_cache(app, std::nullopt, services);
    EXPECT_EQ(reservations, c.reservations);
    if (c.error) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error(), *c.error);
      EXPECT_EQ(app->state.cache_status, *c.error);
      // A refused save must leave nothing under the bound name, which a later listing would
      // otherwise show as a session.
      EXPECT_FALSE(std::filesystem::exists(dir / "held.kldscan"));
    } else {
      EXPECT_TRUE(saved) << saved.error();
      EXPECT_TRUE(std::filesystem::exists(dir / "held.kldscan"));
    }
  }
}

TEST(SessionFiles, SavesListAndMarkTheSessionsOwnFiles) {
  TempDir dir;
  AppState app = session_in(dir.path(), "bound.kldscan");
  // With no folder given, the save goes to the configured folder under the bound name.
  auto saved = save_session_cache(app, std::nullopt, test_services());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, "Cache saved: " + dir / "bound.kldscan" + " \u00b7 first/last MiB identity");
  EXPECT_EQ(app->state.cache_state, engine::CacheState::Saved);
  EXPECT_EQ(app->state.cache_identity, engine::CacheIdentityKind::Fingerprint);
  EXPECT_EQ(app->session_file, dir / "bound.kldscan");
  EXPECT_FALSE(app->state.cache_busy);

  // Into a given folder: a new name from the source id.
  fs::create_directory(dir / "elsewhere");
  // The first save cleared the claim, so it is taken again before the second, as each caller must
  // do.
  app->state.cache_busy = true;
  auto copy = save_session_cache(app, dir / "elsewhere", test_services());
  ASSERT_TRUE(copy) << copy.error();
  // The bound name is not used for a given folder. The part after the last slash is a generated
  // name whose label is the source's id, "image-1".
  EXPECT_THAT(app->session_file->substr(app->session_file->rfind('/') + 1),
              StartsWith("scan-image-1-"));

  app->last_saved = dir / "bound.kldscan";
  const auto files = session_cache_location(*app);
  // bound.kldscan appears twice, once through last_saved and once through the folder joined with
  // the bound name. Duplicates are kept, which does no harm to a list used only to ask whether a
  // file is among the current ones.
  EXPECT_EQ(files, (std::vector<std::string>{dir / "bound.kldscan", *app->session_file,
                                             dir / "bound.kldscan"}));
  ASSERT_EQ(sh("cd " + dir.path() + " && : > other.kldscan"), 0);
  auto listed = list_saved_session_files(dir.path());
  ASSERT_TRUE(listed);
  // The "/./" makes the path differ as text from the listed one, so the mark can only come from
  // comparing the files themselves. other.kldscan is there to stay unmarked.
  mark_open_session_files(*listed, {dir.path() + "/./bound.kldscan"});
  for (const auto& s : *listed) EXPECT_EQ(s.current, s.name == "bound.kldscan") << s.name;
  // Marking again with no current files must clear the earlier mark: the flag is set anew for each
  // entry, not only switched on.
  mark_open_session_files(*listed, {});
  for (const auto& s : *listed) EXPECT_FALSE(s.current);
}

// The photo metadata of each entry a saved file holds, by candidate id.
std::map<std::string, std::optional<engine::PhotoMetadata>> saved_photos(const std::string& path) {
  std::map<std::string, std::optional<engine::PhotoMetadata>> out;
  auto opened = engine::open_session_cache_file(path);
  EXPECT_TRUE(opened) << opened.error();
  // The failure is already recorded by the EXPECT above. Returning here avoids reading through an
  // absent file.
  if (!opened) return out;
  // Runs once for each entry read. An entry without metadata is stored as an empty optional, and
  // the empty result tells the reader to go on.
  const engine::EntrySink sink = [&](engine::Entry&& e) -> std::expected<void, std::string> {
    out[e.candidate.id.to_string()] = e.photo;
    return {};
  };
  auto pass = engine::read_session_cache(opened->file, nullptr, &sink, {}, false);
  EXPECT_TRUE(pass) << pass.error();
  return out;
}

// Photo metadata read while a save writes the rows (a preview that ends
// during the save at a scan's end) waits for the save, is stored when it
// ends, and so is in the file the next save writes.
TEST(SessionFiles, PhotoMetadataReadDuringASaveIsKeptWhenItEnds) {
  TempDir dir;
  AppState app = app_state_new();
  auto spec = std::make_shared<const engine::SourceSpec>(engine::testing::raw_spec());
  auto rows = engine::testing::rows_of(engine::testing::entries(2), spec);
  rows[1].row.kind = "Photos";
  // Copied now because the rows are moved into the store just below.
  const std::string photo_id = rows[1].row.id;
  auto store = kld::store::ResultStore::index_candidates(std::move(rows), {});
  ASSERT_TRUE(store);
  app->store = std::make_shared<kld::store::ResultStore>(std::move(*store));
  app->state.source = engine::testing::raw_source();
  app->state.state = "completed";
  app->cache_folder = dir.path();
  app->session_cache_name = "bound.kldscan";
  engine::PhotoMetadata photo;
  photo.status = "found";
  photo.source = "exif";
  photo.make = "Maker";

  // The reservation is taken while the save holds the rows: the metadata
  // published then cannot be stored in place.
  SessionSaveServices services = test_services();
  // The original callback is copied before it is replaced. Calling services.reserve_folder from
  // the new one would call itself without end.
  auto reserve = services.reserve_folder;
  services.reserve_folder = [&](const std::string& folder) {
    // Takes the app's lock as a publisher of metadata would, so this relies on the save not
    // holding that lock when it asks for the reservation.
    auto guard = lock_app(*app);
    ensure_photo_metadata(*app, photo_id, photo);
    // Shows that the update was parked and not written into rows the save is still reading.
    EXPECT_TRUE(app->pending_photo_update.has_value());
    return reserve(folder);
  };
  app->state.cache_busy = true;
  // Read before the save, so that the later check for revision + 1 shows the parked metadata
  // counted as exactly one change to the rows.
  const std::uint64_t revision = app->state.candidate_revision;
  ASSERT_TRUE(save_session_cache(app, std::nullopt, services));
  const auto index = app->store->lookup_candidate_id(photo_id);
  ASSERT_TRUE(index);
  ASSERT_TRUE((*app->store)[*index].row.photo);
  EXPECT_EQ(*(*app->store)[*index].row.photo, photo);
  EXPECT_FALSE(app->pending_photo_update.has_value());
  EXPECT_EQ(app->state.candidate_revision, revision + 1);
  // Written before the metadata came, the first file lacks it; the next save has it.
  EXPECT_EQ(saved_photos(dir / "bound.kldscan")[photo_id], std::nullopt);
  // The second save goes to the same bound name, so reading that path again shows the newer
  // content in place of the first.
  app->state.cache_busy = true;
  ASSERT_TRUE(save_session_cache(app, std::nullopt, test_services()));
  EXPECT_EQ(saved_photos(dir / "bound.kldscan")[photo_id], photo);
}

TEST(SessionFiles, DeletesOnlyTheCacheFoldersOwnValidSingleLinkedFiles) {
  TempDir root;
  const std::string cache = root / "sessions";
  fs::create_directory(cache);
  AppState app = session_in(cache, "valid.kldscan");
  // A real save supplies valid content. The copies made from it are valid too, so each is refused
  // for its place, its links or its use, and not for what it holds.
  ASSERT_TRUE(save_session_cache(app, std::nullopt, test_services()));
  const std::string valid = cache + "/valid.kldscan";
  ASSERT_EQ(sh("cd " + root.path() +
               " && mkdir other Sessions alias-target && ln -s sessions alias"
               " && cp sessions/valid.kldscan other/b.kldscan"
               " && cp sessions/valid.kldscan Sessions/valid.kldscan"
               " && cp sessions/valid.kldscan sessions/open.kldscan"
               " && cp sessions/valid.kldscan sessions/linked.kldscan"
               " && ln sessions/linked.kldscan other/second-name"
               " && cp sessions/valid.kldscan sessions/cut.kldscan"
               " && truncate -s 100 sessions/cut.kldscan"
               " && mkdir sessions/dir.kldscan && ln -s valid.kldscan sessions/link.kldscan"
               " && : > sessions/empty.kldscan"),
            0);
  // Only open.kldscan counts as current. The deletion goes by the list it is handed, so
  // valid.kldscan can be deleted below although this session was saved to it.
  const std::vector<std::string> current = {cache + "/open.kldscan"};
  struct Case {
    std::string target;
    std::string error;  // a prefix
    std::string kept;   // the file that must still be there
  };
  // The refusals come in stages: the path and its name, the folder, the kind of entry, the links,
  // the current files, the content. "Sessions" differs from "sessions" only in case and is another
  // folder, while "alias" leads to the same one, so alias/open.kldscan passes the folder check and
  // is refused as current. linked.kldscan has a second name in "other". The symbolic link is
  // refused itself, and the file it points to must remain.
  const Case cases[] = {
      {"sessions/valid.kldscan", "Only saved session files can be deleted", valid},
      {cache + "/notes.txt", "Only saved session files can be deleted", ""},
      {cache + "/../other/b.kldscan", "Session is outside the cache folder",
       root / "other/b.kldscan"},
      {root / "Sessions/valid.kldscan", "Session is outside the cache folder",
       root / "Sessions/valid.kldscan"},
      {cache + "/open.kldscan", "The current session cannot be deleted", cache + "/open.kldscan"},
      {cache + "/./open.kldscan", "The current session cannot be deleted", cache + "/open.kldscan"},
      {root / "alias/open.kldscan", "The current session cannot be deleted",
       cache + "/open.kldscan"},
      {cache + "/linked.kldscan", "Unsafe linked session file", cache + "/linked.kldscan"},
      {cache + "/cut.kldscan", "Not a valid saved session: ", cache + "/cut.kldscan"},
      {cache + "/empty.kldscan", "Not a valid saved session: ", cache + "/empty.kldscan"},
      {cache + "/dir.kldscan", "Not a regular session file", cache + "/dir.kldscan"},
      {cache + "/link.kldscan", "Not a regular session file", valid},
      {cache + "/gone.kldscan", "Not a regular session file", ""},
      {cache + "/no-folder/x.kldscan", "Session is outside the cache folder", ""},
  };
  for (const auto& c : cases) {
    auto deleted = delete_saved_session_file(cache, c.target, current);
    ASSERT_FALSE(deleted) << c.target;
    EXPECT_THAT(deleted.error(), StartsWith(c.error)) << c.target;
    if (!c.kept.empty()) {
      // symlink_status does not follow links, so this asks whether the directory entry itself is
      // still there, whatever its kind.
      EXPECT_TRUE(fs::exists(fs::symlink_status(c.kept))) << c.target;
    }
  }

  // Through another spelling of the folder itself, and then plainly.
  ASSERT_TRUE(delete_saved_session_file(cache, root / "alias/valid.kldscan", current));
  // The alias resolves to the cache folder's own device and inode, so the deletion was accepted
  // and removed the real file.
  EXPECT_FALSE(fs::exists(valid));
  // Copied from open.kldscan because valid.kldscan is gone. The copy has the same content but its
  // own inode, so it does not count as the current session.
  ASSERT_EQ(sh("cp " + cache + "/open.kldscan " + cache + "/again.kldscan"), 0);
  ASSERT_TRUE(delete_saved_session_file(cache, cache + "/again.kldscan", current));
  // After all the refusals and both deletions, no entry with the prefix ".kld-delete-" may remain
  // in the cache folder.
  for (const auto& e : fs::directory_iterator(cache))
    EXPECT_FALSE(e.path().filename().string().starts_with(".kld-delete-")) << e.path();
}

}  // namespace
}  // namespace kld::app
