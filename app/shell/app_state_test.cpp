/*
 * Tests the shared record through its lock: what a failed holder leaves behind, which marks count
 * as busy, and how a waiting publisher and a command take turns. The setup and close hooks run
 * against a headless host that records the events sent to it. Where the lock may be held by the
 * test itself, the close check runs on a thread of its own. The settings tests work in temporary
 * folders, and the last one changes the process environment and puts it back.
 */
#include "app/shell/app_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "app/shell/app_lifecycle.h"
#include "app/shell/settings_file.h"
#include "platform/temp_dir_test_support.h"

namespace kld::app {
namespace {

using kld::platform::testing::TempDir;
using Event = HeadlessShellHost::Event;

// A holder that fails while it holds the lock, on its own thread.
void fail_while_holding(const AppState& app) {
  // The guard lives inside the try block, so it is destroyed by the unwinding exception, which is
  // what poisons the lock. The catch is needed because an exception leaving a thread function ends
  // the process. Joining makes sure the lock is poisoned before the caller goes on.
  std::thread([&] {
    try {
      auto guard = lock_app(*app);
      ASSERT_TRUE(guard);
      app->state.phase = "half-written";
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }).join();
}

// Joined before returning, so the local result can be captured by reference.
bool close_busy_from_other_thread(const AppState& app) {
  bool busy = false;
  std::thread([&] { busy = busy_for_close(*app); }).join();
  return busy;
}

TEST(AppState, AThrowingHolderLeavesTheSessionUnavailableForGood) {
  AppState app = app_state_new();
  fail_while_holding(app);
  // The second round shows that a refused lock does not clear the poisoning.
  for (int i = 0; i < 2; ++i) {
    auto guard = lock_app(*app);
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error(), "Session unavailable");
  }
  HeadlessShellHost host;
  for (int i = 0; i < 2; ++i) {
    WindowEvent close{WindowEvent::Kind::CloseRequested};
    on_close_requested(host, app, close);
    EXPECT_TRUE(close.close_prevented);
  }
  EXPECT_EQ(host.events(),
            (std::vector<Event>{{"kld-close-requested", "true"}, {"kld-close-requested", "true"}}));
  // Setup skips its work on the poisoned record.
  TempDir data;
  // Setup returns at the failed lock, before it looks for a folder, so no "sessions" directory may
  // appear.
  setup_app(host, app, data.path());
  EXPECT_FALSE(app->default_cache_folder);
  EXPECT_FALSE(std::filesystem::exists(data / "sessions"));
}

TEST(AppState, AnIdleCloseRequestIsRefusedAndAnswersFalse) {
  AppState app = app_state_new();
  HeadlessShellHost host;
  WindowEvent other{WindowEvent::Kind::Other};
  on_close_requested(host, app, other);
  EXPECT_FALSE(other.close_prevented);
  EXPECT_TRUE(host.events().empty());
  WindowEvent close{WindowEvent::Kind::CloseRequested};
  on_close_requested(host, app, close);
  EXPECT_TRUE(close.close_prevented);
  EXPECT_EQ(host.events(), (std::vector<Event>{{"kld-close-requested", "false"}}));
  EXPECT_TRUE(host.has_main_window());
}

TEST(AppState, EachBusyMarkMakesTheCloseHookBusy) {
  // A new record is made for each case, so marks cannot add up. The lambdas capture nothing and
  // therefore convert to plain function pointers.
  struct Case {
    const char* what;
    void (*mark)(AppStateInner&);
  };
  const Case cases[] = {
      {"scan running", [](AppStateInner& a) { a.scan_control = engine::ScanControl::create(); }},
      {"candidate batch", [](AppStateInner& a) { a.candidate_work = true; }},
      {"cache busy", [](AppStateInner& a) { a.state.cache_busy = true; }},
      {"interactive read", [](AppStateInner& a) { a.candidate_reads = 1; }},
  };
  for (const auto& c : cases) {
    AppState app = app_state_new();
    // Shows that the record starts idle, so the later true can come only from the mark.
    EXPECT_FALSE(close_busy_from_other_thread(app)) << c.what;
    c.mark(*app);
    EXPECT_TRUE(app_busy(*app)) << c.what;
    EXPECT_TRUE(close_busy_from_other_thread(app)) << c.what;
  }
  // A source operation alone is not in the busy test (its claim sets
  // cache_busy), nor a preview request slot.
  AppState app = app_state_new();
  // Filled directly instead of through begin_source_operation, so cache_busy stays false.
  app->source_operation = engine::ScanControl::create();
  EXPECT_FALSE(app_busy(*app));
}

TEST(AppState, ACloseRequestWhileACommandHoldsTheLockIsBusy) {
  AppState app = app_state_new();
  auto guard = lock_app(*app);
  ASSERT_TRUE(guard);
  // Nothing in the record is marked busy; the true comes from the failed try_lock alone.
  EXPECT_TRUE(close_busy_from_other_thread(app));
}

TEST(AppState, AScanPublishingWhileACommandHoldsTheLockWaits) {
  AppState app = app_state_new();
  // The base-class pointer shares ownership and the mutex with the record, so publisher and
  // command compete for one lock.
  std::shared_ptr<engine::LiveScanSession> live = app;  // what the scan publisher is given
  engine::ScanProgressSink sink(live, 0, engine::ScanControl::create());
  std::atomic<bool> started{false};
  std::thread publisher;
  {
    auto guard = lock_app(*app);
    ASSERT_TRUE(guard);
    publisher = std::thread([&] {
      // Set before the publishing call, so it proves only that the thread runs, not that it
      // already waits. The result is the same either way, as the guard is held until the block
      // ends.
      started = true;
      engine::publish_scan_phase(sink, "walking", "from the scan", 1, 0);
    });
    while (!started) std::this_thread::yield();
    // Written while the publisher is already trying: it must come after us.
    app->state.phase = "command";
    app->state.message = "from the command";
  }
  // Must stay outside the block above: joining with the guard still held would wait forever for a
  // thread that needs that lock.
  publisher.join();
  auto guard = lock_app(*app);
  ASSERT_TRUE(guard);
  EXPECT_EQ(app->state.phase, "walking");
  EXPECT_EQ(app->state.message, "from the scan");
}

TEST(AppState, SetupFillsTheCacheFoldersFromTheSettingsFile) {
  TempDir data;
  AppState app = app_state_new();
  HeadlessShellHost host;
  host.set_main_window(false);
  setup_app(host, app, data / "keldara");
  // canonical throws when the path does not exist, so this also shows that setup created the
  // folder.
  const std::string sessions = std::filesystem::canonical(data / "keldara/sessions").string();
  EXPECT_EQ(host.styled(), 0);
  EXPECT_EQ(app->default_cache_folder, sessions);
  EXPECT_EQ(app->cache_folder, sessions);
  // A new record starts with autosave off, so the true comes from the loaded defaults, with no
  // settings file present yet.
  EXPECT_TRUE(app->autosave);
  EXPECT_EQ(app->warning, "");
  struct stat st {};
  ASSERT_EQ(::stat(sessions.c_str(), &st), 0);
  // The mask removes the file-type bits; what remains must give access to the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A stored choice is taken as it is.
  std::ofstream(sessions + "/keldara.json") << R"({"folder":"/srv/cache","autosave":false})";
  // A fresh record, so the values checked below cannot be left over from the first setup.
  AppState again = app_state_new();
  HeadlessShellHost windowed;
  setup_app(windowed, again, data / "keldara");
  EXPECT_EQ(windowed.styled(), 1);
  EXPECT_EQ(again->cache_folder, "/srv/cache");
  EXPECT_FALSE(again->autosave);
}

TEST(AppState, AnUnresolvableDataFolderBecomesTheSettingsWarning) {
  TempDir data;
  // A regular file stands where a parent directory is needed, so creating the folder fails
  // whatever rights the test runs with.
  std::ofstream(data / "file") << "x";
  AppState app = app_state_new();
  HeadlessShellHost host;
  setup_app(host, app, data / "file/keldara");
  EXPECT_EQ(app->warning,
            "Cannot resolve default user cache directory; choose a cache folder before saving.");
  EXPECT_FALSE(app->default_cache_folder);
  EXPECT_FALSE(app->cache_folder);
  EXPECT_FALSE(app->autosave);
}

TEST(AppState, TheDataFolderFollowsTheUserEnvironment) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  // Copied at once because setenv may invalidate the pointers from getenv; later they are only
  // compared with null.
  const std::string saved_xdg = old_xdg ? old_xdg : "";
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_DATA_HOME", "/data/x", 1);
  EXPECT_EQ(local_data_folder(), "/data/x/keldara");
  ::setenv("XDG_DATA_HOME", "relative/x", 1);  // not absolute: ignored
  EXPECT_EQ(local_data_folder(), "/home/someone/.local/share/keldara");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(local_data_folder(), "/home/someone/.local/share/keldara");
  // If the variable was not set at the start, nothing is needed here, since the unsetenv above has
  // already removed it.
  if (old_xdg) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace kld::app
