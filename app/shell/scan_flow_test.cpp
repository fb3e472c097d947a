// The program's scan road without a window, on a FAT volume made by mkfs.fat
// and mtools (tests/fixtures/build-fat.sh): the image registered, the scan
// started on its own thread, ended "completed" with fls's deleted entries,
// saved automatically into a cache folder on a second (fake) disk and
// announced; kld-inspect reads the saved file back; the saved file reopened
// restored, from a copy saved while scanning, truncated, and with its image
// moved away, an E01 copy (ewfacquire) reopened offline once moved; a process
// that ends mid-scan or mid-save leaves no partial file; the image is
// unchanged.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/shell/save_services_test_support.h"
#include "app/shell/scan_start.h"
#include "app/shell/session_reopen.h"
#include "app/shell/source_registry.h"
#include "engine/sources/image_session.h"
#include "engine/output_paths/output_disk.h"
#include "engine/sources/prepare_source.h"
#include "engine/sources/source_open.h"
#include "platform/fake_topology_test_support.h"

namespace kld::app {
namespace {

// Without KLD_FIXTURES the path is relative to the working directory: "fat16.img" becomes
// build/fixtures/fat/fat16.img.
std::string fixture(const std::string& name) {
  const char* dir = std::getenv("KLD_FIXTURES");
  return std::string(dir ? dir : "build/fixtures") + "/fat/" + name;
}

// Standard output of a command, with its exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {out, -1};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose gives a wait status, not the bare exit code: an exit with 1 reads as 256 on Linux.
  // Comparing with 0 is fine; comparing with another exit code would need WEXITSTATUS.
  return {out, ::pclose(p)};
}

std::string sha256_of(const std::string& path) {
  auto [out, rc] = run("sha256sum '" + path + "'");
  EXPECT_EQ(rc, 0);
  EXPECT_GE(out.size(), 64u);
  // sha256sum prints 64 hex digits and then the file name; the name is cut off so that hashes of a
  // file compare equal after it has been moved.
  return out.substr(0, 64);
}

// fls -r -d -p's deleted entries as the scan lists them: orphans, reused
// entries and volume labels left out.
std::size_t fls_deleted_entries(const std::string& image) {
  auto [out, rc] = run("fls -r -d -p '" + image + "'");
  EXPECT_EQ(rc, 0) << "fls failed";
  std::size_t n = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // The first colon followed by a tab parts the entry's head from its path. "r/r *
    // 12:\tdocs/a.txt" gives the head "r/r * 12" and, two characters further, the path
    // "docs/a.txt".
    const auto tab = line.find(":\t");
    if (tab == std::string::npos) continue;
    const std::string head = line.substr(0, tab);
    const std::string path = line.substr(tab + 2);
    // "T/T * INODE" for a deleted entry; "(realloc)" marks a reused one.
    if (head.size() < 7 || head[1] != '/' || head.compare(3, 3, " * ") != 0) continue;
    if (head.ends_with("(realloc)")) continue;
    if (path.starts_with("$OrphanFiles") || path.ends_with("(Volume Label Entry)")) continue;
    // The letter after the slash is the metadata type; v and V stand for fls's virtual files and
    // directories, which are not entries of the volume.
    if (head[2] == 'v' || head[2] == 'V') continue;
    ++n;
  }
  return n;
}

// Shows come from the scan thread; the test waits for them.
class WaitingDisplay final : public kld::platform::NotificationDisplay {
 public:
  // Runs on the scan thread. A show that is no longer wanted is left out of shown_ but still
  // counted in calls_, so the waiting test wakes and sees an empty list instead of hanging.
  void show(std::string title, std::string body, std::function<bool()> still_wanted) override {
    std::lock_guard lock(mutex_);
    if (!still_wanted || still_wanted()) shown_.push_back({std::move(title), std::move(body)});
    ++calls_;
    wake_.notify_all();
  }
  void remove() override {}
  std::vector<std::pair<std::string, std::string>> wait_for_show() {
    std::unique_lock lock(mutex_);
    // Waits on the count and not on the wake-up itself, so a show that came before the test
    // started waiting is not lost. There is no time limit: a scan that never announces its end
    // blocks the test here.
    wake_.wait(lock, [&] { return calls_ > 0; });
    return shown_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::pair<std::string, std::string>> shown_;
  int calls_ = 0;
};

// A temporary folder that is deleted with its contents at the end of the scope. The tests declare
// it before their AppState, so it is destroyed after the app that has files in it.
struct Folder {
  std::filesystem::path path;
  Folder() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char templ[] = "/tmp/kld-scan-flow-XXXXXX";
    path = ::mkdtemp(templ);
  }
  ~Folder() { std::filesystem::remove_all(path); }
};

// The services of the system, with the cache folder on a second disk
// (number 9001).
std::shared_ptr<ScanServices> services_for(const std::string& cache) {
  // Static because the cache check below uses it without capturing it and can run after this
  // function has returned. Each call replaces it, so services made by an earlier call then see the
  // newer topology too.
  static std::optional<kld::platform::testing::FakeDiskTopology> topology;
  topology = kld::platform::testing::FakeDiskTopology::parse(cache + "=9001");
  EXPECT_TRUE(topology);
  // A copy of the system's services, so the replacements below stay with this object.
  auto services = std::make_shared<ScanServices>(*system_scan_services());
  services->check_cache_location =
      [](const engine::DiskReservation& reservation,
         const std::string& folder) -> std::expected<void, std::string> {
    auto checked =
        engine::check_cache_location(engine::ids_of_optional_set(reservation), folder, *topology);
    if (!checked) return std::unexpected(checked.error().message());
    return {};
  };
  services->save = testing::free_folder_save_services();
  return services;
}

// Takes the app lock itself and drops it on return, so callers must not already hold it. Both a
// failed lock and a refused operation come back as error text.
std::expected<OperationTicket, std::string> claim(const AppState& app) {
  auto guard = lock_app(*app);
  if (!guard) return std::unexpected(guard.error());
  return begin_source_operation(app, *app);
}

// A quick scan of the image on the scan thread, waited for through its
// notification; the notifications shown.
std::vector<std::pair<std::string, std::string>> scan_source(const AppState& app,
                                                             const std::string& source_id,
                                                             const std::string& cache) {
  {
    // The guard's scope ends before claim below, which locks the app again.
    auto guard = lock_app(*app);
    app->autosave = true;
    app->cache_folder = cache;
  }
  // A new display for each scan starts with a count of 0, so an earlier scan's notification cannot
  // end this wait.
  auto display = std::make_shared<WaitingDisplay>();
  auto notifications = std::make_shared<CompletionNotifications>();
  auto ticket = claim(app);
  EXPECT_TRUE(ticket) << ticket.error();
  if (!ticket) return {};
  ScanRequest request;
  request.source_id = source_id;
  request.mode = "quick";
  auto started = start_scan_session(app, request, std::move(*ticket), {notifications, display},
                                    services_for(cache));
  EXPECT_TRUE(started) << started.error();
  if (!started) return {};
  // The notification is the sign that the scan is over. The tests read the app's state right after
  // this, so they rely on the end state and the saved path being stored before the show.
  return display->wait_for_show();
}

// Registers the image as a source and scans it. The id is copied out under the lock, and the lock
// is released before scan_source takes it. A failure returns an empty list, which the callers'
// size checks report.
std::vector<std::pair<std::string, std::string>> scan_image(const AppState& app,
                                                            const std::string& image,
                                                            const std::string& cache) {
  auto spec = engine::open_raw_image_file(image);
  EXPECT_TRUE(spec) << spec.error();
  if (!spec) return {};
  std::string source_id;
  {
    auto guard = lock_app(*app);
    source_id = register_disk_image_source(*app, *spec).id;
  }
  return scan_source(app, source_id, cache);
}

// Reopens a saved file the way a command would: claim an operation, hand over the held
// reservation, then open. The ticket is passed without being moved, so it lives in this function
// until the reopen has returned.
std::expected<void, std::string> reopen(const AppState& app, const std::string& path) {
  auto ticket = claim(app);
  if (!ticket) return std::unexpected(ticket.error());
  OpenSessionRequest request;
  request.path = path;
  {
    // The command hands over the session's reservations with the request.
    auto guard = lock_app(*app);
    request.reservation = app->source_lease;
  }
  return open_source_session(app, request, *ticket, system_reopen_services());
}

// Returns a copy, so the tests can check many fields without holding the lock.
engine::ScanState state_of(const AppState& app) {
  auto guard = lock_app(*app);
  return app->state;
}

TEST(ScanWorkerFixture, FatImageScansToCompletedSavedAndAnnounced) {
  const std::string image = fixture("fat16.img");
  ASSERT_TRUE(std::filesystem::exists(image)) << image;
  const std::string before = sha256_of(image);
  const std::size_t expected = fls_deleted_entries(image);
  // With 0 expected entries, a scan that found nothing would pass the comparison below.
  ASSERT_GT(expected, 0u) << "fls lists nothing to compare with";

  Folder home;
  const std::string cache = (home.path / "cache").string();
  std::filesystem::create_directories(cache);
  AppState app = app_state_new();
  const auto shown = scan_image(app, image, cache);
  engine::ScanState state;
  std::optional<std::string> saved_path;
  {
    auto guard = lock_app(*app);
    state = app->state;
    saved_path = app->session_file;
    // By the time of the notification the scan must have given up its control and its operation,
    // so that the next command can start.
    EXPECT_EQ(app->scan_control, nullptr);
    EXPECT_FALSE(app_busy(*app));
  }
  EXPECT_EQ(state.session, 1u);
  EXPECT_EQ(state.state, "completed") << state.message;
  EXPECT_EQ(state.message, "Scan completed.");
  EXPECT_EQ(state.phase, "finished");
  EXPECT_EQ(state.progress, 1.0);
  EXPECT_EQ(state.found, expected);
  EXPECT_NE(state.bytes_read, "0");
  EXPECT_EQ(state.cache_state, engine::CacheState::Saved) << state.cache_status;
  ASSERT_TRUE(saved_path);
  // Only the start of the status is fixed, up to the middle dot after the path; what follows is
  // left open.
  EXPECT_TRUE(state.cache_status.starts_with("Cache saved: " + *saved_path + " \u00b7 "))
      << state.cache_status;
  EXPECT_EQ(std::filesystem::path(*saved_path).parent_path(), cache);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "Scan completed");
  EXPECT_EQ(shown[0].second,
            std::to_string(expected) + " candidates found. Open Keldara for details.");

  // An independent reader of the saved file: the driver tool's reopen, once
  // this session has let go of the source's disk (another process is refused
  // it while the session holds it).
  {
    auto guard = lock_app(*app);
    EXPECT_TRUE(app->source_lease);
    app->source_lease.reset();
  }
  const char* inspect = std::getenv("KLD_INSPECT");
  ASSERT_NE(inspect, nullptr);
  auto [out, rc] = run(std::string(inspect) + " session '" + *saved_path + "'");
  ASSERT_EQ(rc, 0) << out;
  // Searches from the end, and the checks below start at this position, so an earlier session line
  // in the output cannot satisfy them.
  const auto last = out.rfind("{\"session\":");
  ASSERT_NE(last, std::string::npos) << out;
  // The comma closes the number: without it an expected 12 would also match "rows":120.
  EXPECT_NE(out.find("\"rows\":" + std::to_string(expected) + ",", last), std::string::npos)
      << out.substr(last);
  EXPECT_NE(out.find("\"metadata_only\":false", last), std::string::npos) << out.substr(last);

  // Compared with the hash taken before the scan, so a write to the source by the scan, the save
  // or the inspector's reopen would show.
  EXPECT_EQ(sha256_of(image), before);
}

TEST(SessionReopenFixture, MovedE01ReopensUnderAnOfflineIdNeverRegistered) {
  Folder home;
  const std::string cache = (home.path / "cache").string();
  std::filesystem::create_directories(cache);
  const std::string target = (home.path / "disk").string();
  // The target is given without a suffix, since ewfacquire adds ".E01" itself. Its error output is
  // merged into the log for the failure messages.
  auto [log, rc] = run("ewfacquire -u -q -t '" + target + "' '" + fixture("fat16.img") + "' 2>&1");
  ASSERT_EQ(rc, 0) << log;
  const std::string e01 = target + ".E01";
  ASSERT_TRUE(std::filesystem::exists(e01)) << log;

  AppState app = app_state_new();
  std::string source_id;
  {
    const auto control = engine::ScanControl::create();
    auto backing = engine::open_ewf_backing_file(e01, control);
    ASSERT_TRUE(backing) << backing.error();
    // The disks are read from the backing's stamp here, before the backing is moved into
    // prepare_ewf_source. The reservation stays in scope until the source is registered.
    auto reserved = engine::lock_physical_disk(backing->stamp.disks, nullptr);
    ASSERT_TRUE(reserved) << reserved.error().message();
    auto spec = engine::prepare_ewf_source(std::move(*backing),
                                           engine::ids_of_optional_set(*reserved), control);
    ASSERT_TRUE(spec) << spec.error();
    auto guard = lock_app(*app);
    source_id = register_image_source(*app, std::move(*spec)).id;
  }
  ASSERT_EQ(scan_source(app, source_id, cache).size(), 1u);
  engine::ScanState s = state_of(app);
  ASSERT_EQ(s.state, "completed") << s.message;
  ASSERT_GT(s.found, 0u);
  std::string saved;
  std::uint64_t counter = 0;
  {
    auto guard = lock_app(*app);
    ASSERT_TRUE(app->session_file) << app->state.cache_status;
    saved = *app->session_file;
    // Noted before the reopen because the offline id takes the next number: a counter of 4 gives
    // "ewf-offline-5".
    counter = app->source_id_counter;
  }

  // The content is unchanged; just the path recorded at the scan no longer leads to it.
  std::filesystem::rename(e01, target + "-moved.E01");
  auto opened = reopen(app, saved);
  ASSERT_TRUE(opened) << opened.error();
  s = state_of(app);
  EXPECT_EQ(s.cache_state, engine::CacheState::MetadataOnly);
  EXPECT_EQ(s.cache_identity, engine::CacheIdentityKind::EwfBacking);
  EXPECT_TRUE(s.source_blocked);
  ASSERT_TRUE(s.source);
  EXPECT_EQ(s.source->id, "ewf-offline-" + std::to_string(counter + 1));
  // Taken after state_of, which locks the app itself.
  auto guard = lock_app(*app);
  // The offline source uses up a number, as the counter shows, but gets no entry among the
  // registered sources.
  EXPECT_FALSE(app->sources.contains(s.source->id));
  EXPECT_EQ(app->source_id_counter, counter + 1);
}

// Forwards to the publisher until the third candidate, then ends the process
// as a sudden exit would, mid-scan.
class ExitOnThirdCandidate final : public engine::ScanSink {
 public:
  explicit ExitOnThirdCandidate(engine::ScanSink& inner) : inner_(inner) {}
  void publish(engine::ScanProgressUpdate update) override {
    // The count rises for candidates alone, because the type test comes first and stops the
    // expression for other updates. The third candidate is not forwarded, so the publisher has
    // seen two when the process ends. _exit runs no destructors and no exit handlers, so nothing
    // gets a chance to tidy up.
    if (std::holds_alternative<kld::store::CandidateEntry>(update) && ++seen_ == 3) ::_exit(0);
    inner_.publish(std::move(update));
  }

 private:
  // A reference, so the wrapped sink must outlive this object; it is used within a single run
  // call.
  engine::ScanSink& inner_;
  int seen_ = 0;
};

TEST(ScanWorkerFixture, ExitDuringTheScanOrTheSaveLeavesNoPartialFile) {
  for (const bool during_save : {false, true}) {
    SCOPED_TRACE(during_save ? "exit before the save commits" : "exit mid-scan");
    Folder home;
    const std::string cache = (home.path / "cache").string();
    std::filesystem::create_directories(cache);
    // The sudden exit has to end a whole process, so it happens in a child. The child answers
    // through its exit status: 0 when the hook was reached, 2 when the setup failed, 3 when the
    // scan ended without reaching the hook. As it leaves through _exit, its copy of home is not
    // destroyed and the cache folder remains for the parent to inspect.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      AppState app = app_state_new();
      auto services = services_for(cache);
      if (during_save) {
        // The scan itself is left as it is here, and the process ends when the save calls its hook
        // before the commit.
        services->save.checks.before_commit = [] { ::_exit(0); };
      } else {
        // The capture copies the previous run function before the assignment replaces it; calling
        // services->run from inside the lambda would call the lambda again.
        services->run = [run = services->run](const engine::SourceSpec& spec, engine::ScanMode mode,
                                              const engine::ScanSettings& settings,
                                              const engine::ScanControlPtr& control,
                                              engine::ScanSink& sink) {
          ExitOnThirdCandidate exiting(sink);
          return run(spec, mode, settings, control, exiting);
        };
      }
      std::thread worker;
      // Keeps the thread in a local variable so that the child can join it. The lambda holds a
      // reference to worker, which stays valid because the join comes before the end of the block.
      services->spawn = [&worker](ScanThreadPayload payload) {
        worker = std::thread(scan_worker_finish, std::move(payload));
        return true;
      };
      auto spec = engine::open_raw_image_file(fixture("fat16.img"));
      if (!spec) ::_exit(2);
      // One guard covers the settings, the registration and the claim, so begin_source_operation
      // is called directly instead of through claim, which would lock again. The guard is gone
      // before the scan starts.
      auto ticket = [&] {
        auto guard = lock_app(*app);
        app->autosave = true;
        app->cache_folder = cache;
        register_disk_image_source(*app, *spec);
        return begin_source_operation(app, *app);
      }();
      if (!ticket) ::_exit(2);
      ScanRequest request;
      // Relies on the first disk image registered in a new app getting this id.
      request.source_id = "image-1";
      request.mode = "quick";
      auto started = start_scan_session(app, request, std::move(*ticket), {}, services);
      if (!started) ::_exit(2);
      worker.join();
      ::_exit(3);  // the exit hook never ran
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code has a meaning only after a normal exit, so a child killed by a signal fails
    // here first.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // Done in the parent after the child has ended, so no writer is left that could still change
    // the folder.
    for (const auto& e : std::filesystem::directory_iterator(cache))
      EXPECT_NE(e.path().extension(), ".kldscan") << e.path();
  }
}

// One app goes through four steps, and the session number follows them: 1 for the scan, 2 for the
// restored file, 3 for the copy saved while scanning, still 3 after the refused truncated file,
// and 4 for the reopen without the image. The steps build on each other, so their order matters.
TEST(SessionReopenFixture, RestoredMovedTruncatedAndSavedWhileScanning) {
  Folder home;
  const std::string cache = (home.path / "cache").string();
  std::filesystem::create_directories(cache);
  // A copy of the image the test may move away.
  const std::string image = (home.path / "disk.img").string();
  std::filesystem::copy_file(fixture("fat16.img"), image);
  const std::string before = sha256_of(image);
  AppState app = app_state_new();
  ASSERT_EQ(scan_image(app, image, cache).size(), 1u);
  std::string saved;
  std::uint64_t found = 0;
  {
    auto guard = lock_app(*app);
    ASSERT_TRUE(app->session_file);
    saved = *app->session_file;
    found = app->state.found;
  }
  ASSERT_GT(found, 0u);

  // Reopened with its source in place: the next session, restored.
  auto opened = reopen(app, saved);
  ASSERT_TRUE(opened) << opened.error();
  engine::ScanState s = state_of(app);
  EXPECT_EQ(s.session, 2u);
  EXPECT_EQ(s.state, "completed");
  EXPECT_EQ(s.cache_state, engine::CacheState::Restored);
  EXPECT_EQ(s.cache_status, "Restored scan cache: " + saved);
  EXPECT_EQ(s.cache_identity, engine::CacheIdentityKind::Fingerprint);
  EXPECT_EQ(s.found, found);
  EXPECT_TRUE(s.cached);
  EXPECT_FALSE(s.source_blocked);
  {
    auto guard = lock_app(*app);
    // The rows are back in the store and previews are allowed, in contrast to the offline reopen
    // at the end.
    EXPECT_EQ(app->store->size(), found);
    EXPECT_TRUE(check_preview_allowed(*app));
  }

  // A copy saved while "scanning" reopens "cancelled".
  std::string scanning_copy;
  {
    {
      auto guard = lock_app(*app);
      // No scan is running; the fields are set by hand to what the save should find in the middle
      // of one.
      app->state.state = "scanning";
      app->state.phase = "metadata";
      app->state.cache_busy = true;
    }
    auto copy = save_session_cache(app, cache, services_for(cache)->save);
    ASSERT_TRUE(copy) << copy.error();
    auto guard = lock_app(*app);
    // The save has put the new copy's path in session_file, while saved still names the first file
    // for the later steps.
    scanning_copy = *app->session_file;
  }
  ASSERT_TRUE(reopen(app, scanning_copy));
  s = state_of(app);
  EXPECT_EQ(s.session, 3u);
  // No scan exists that could go on, so the stored "scanning" comes back as "cancelled" and the
  // phase "metadata" as "finished".
  EXPECT_EQ(s.state, "cancelled");
  EXPECT_EQ(s.phase, "finished");

  // A truncated copy leaves the session as it was, marked failed.
  const std::string cut = (home.path / "cut.kldscan").string();
  std::filesystem::copy_file(saved, cut);
  // Half the size keeps the beginning of the file and loses its end, so the reopen has to notice
  // that data is missing.
  std::filesystem::resize_file(cut, std::filesystem::file_size(saved) / 2);
  auto refused = reopen(app, cut);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Could not reopen cache: ")) << refused.error();
  s = state_of(app);
  EXPECT_EQ(s.session, 3u);
  EXPECT_EQ(s.cache_state, engine::CacheState::Failed);
  EXPECT_EQ(s.cache_status, refused.error());
  {
    auto guard = lock_app(*app);
    // The rows of session 3 are still there: a refused file must not empty or replace the store.
    // The operation must be over too, or the next reopen could not claim one.
    EXPECT_EQ(app->store->size(), found);
    EXPECT_FALSE(app->source_operation);
  }

  // The image moved away: cached metadata only, previews refused.
  EXPECT_EQ(sha256_of(image), before);
  const std::string moved = (home.path / "moved.img").string();
  std::filesystem::rename(image, moved);
  auto offline = reopen(app, saved);
  ASSERT_TRUE(offline) << offline.error();
  s = state_of(app);
  EXPECT_EQ(s.session, 4u);
  EXPECT_EQ(s.cache_state, engine::CacheState::MetadataOnly);
  EXPECT_TRUE(s.source_blocked);
  EXPECT_TRUE(s.cache_status.starts_with("Cached metadata only: ")) << s.cache_status;
  EXPECT_TRUE(s.cache_status.ends_with(". Reopen the session after reconnecting the source."));
  EXPECT_EQ(s.found, found);
  {
    auto guard = lock_app(*app);
    // Offline, the store holds no rows and the count comes from live_candidate_count. Code that
    // needs the number of candidates must not take it from the store's size in this state.
    EXPECT_EQ(app->store->size(), 0u);
    EXPECT_EQ(app->live_candidate_count, found);
    auto preview = check_preview_allowed(*app);
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error(), PREVIEW_IDENTITY_REFUSAL);
  }
  // Hashed at its new path: neither the scan nor the reopens changed the image.
  EXPECT_EQ(sha256_of(moved), before);
}

}  // namespace
}  // namespace kld::app
