/*
 * Runs the link, folder and close commands through a command harness and checks both the reply
 * text and the effect behind it. A fake xdg-open found through PATH records its arguments in a
 * file, so a launch that nobody waits for can still be observed. The folder checks mostly call
 * open_cache_folder directly with a recording callback, then once through the command. The close
 * test sets one busy condition at a time in the shared state, then closes an idle app and looks at
 * what was released.
 */
#include "app/command/shell_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/command/result_commands_test_support.h"
#include "platform/temp_dir_test_support.h"

namespace kld::app {
namespace {

namespace fs = std::filesystem;
using kld::platform::testing::TempDir;
using testing::CommandHarness;
using testing::ok_text;

// PATH points at a folder with a fake xdg-open that writes its one argument
// (and how many it got) into a file; restored afterwards.
struct FakeDesktop {
  // Declared first because record is built from it. Being first, it is also destroyed last, after
  // the destructor body has put PATH back.
  TempDir dir;
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::string record = dir / "opened";
  explicit FakeDesktop(bool with_opener = true) {
    if (with_opener) {
      const std::string script = dir / "xdg-open";
      // The script writes a .tmp file and renames it, so opened(), which polls for the final name,
      // cannot read a half-written record.
      std::ofstream(script) << "#!/bin/sh\nprintf '%s %s' \"$#\" \"$1\" > " << record << ".tmp\n"
                            << "mv " << record << ".tmp " << record << "\n";
      // A PATH search takes executable files, so the script needs its execute bit.
      fs::permissions(script, fs::perms::owner_all);
    }
    ::setenv("PATH", (dir.path() + ":/usr/bin:/bin").c_str(), 1);
    // PATH shrinks to the empty temporary folder alone, otherwise a real xdg-open in /usr/bin
    // could be found.
    if (!with_opener) ::setenv("PATH", dir.path().c_str(), 1);
  }
  ~FakeDesktop() { ::setenv("PATH", saved.c_str(), 1); }
  // What the opener was given, once it has run (up to 10 s).
  std::string opened() const {
    // On timeout the loop simply ends, the stream below fails to open and the result is empty, so
    // the caller's comparison fails instead of hanging.
    for (int i = 0; i < 1000 && !fs::exists(record); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(record);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

struct ShellHarness : CommandHarness {
  ShellHarness() { wire_shell_commands(dispatcher); }
};

TEST(ShellCmd, ProjectLinksOpenThroughTheDesktopWithoutAShell) {
  ShellHarness h;
  // The capital W is enough to be refused. No fake desktop exists yet, so a launch here would hit
  // the real PATH.
  EXPECT_EQ(ok_text(h.call("open_project_link", R"({"kind":"Website"})")),
            "error: Unknown project link");
  {
    FakeDesktop desktop;
    EXPECT_EQ(ok_text(h.call("open_project_link", R"({"kind":"paypal"})")), "null");
    // The leading "1" is the script's argument count: the address arrived whole, not split into
    // words.
    EXPECT_EQ(desktop.opened(), "1 " + std::string(*project_link_address("paypal")));
  }
  for (const char* kind : {"website", "download", "products", "paypal"})
    EXPECT_TRUE(project_link_address(kind)) << kind;
  // An address that is known still fails when no opener is found, and the system's text reaches
  // the reply.
  FakeDesktop none(false);
  EXPECT_EQ(ok_text(h.call("open_project_link", R"({"kind":"website"})")),
            "error: No such file or directory (os error 2)");
}

// The About dialog shows the front end's deployment table; the program opens
// those addresses, each as python3's json reads it from that table.
TEST(ShellCmd, ProjectLinksAreTheAboutDialogsAddresses) {
  ShellHarness h;
  for (const char* kind : {"website", "download", "products", "paypal"}) {
    const std::string command = std::string("python3 -c 'import json, sys; print(json.load(open(") +
                                "sys.argv[1]))[\"links\"][sys.argv[2]], end=\"\")' '" +
                                KLD_DEPLOYMENT_JSON + "' " + kind;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string shown;
    char buffer[256];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      shown.append(buffer, n);
    // A missing key or unreadable table makes python3 exit with a non-zero status, which stops the
    // test before a partial text is compared.
    ASSERT_EQ(::pclose(pipe), 0) << kind;
    ASSERT_FALSE(shown.empty()) << kind;
    EXPECT_EQ(project_link_address(kind).value_or(""), shown) << kind;
    FakeDesktop desktop;
    EXPECT_EQ(ok_text(h.call("open_project_link", std::string(R"({"kind":")") + kind + "\"}")),
              "null");
    EXPECT_EQ(desktop.opened(), "1 " + shown) << kind;
  }
}

TEST(ShellCmd, CacheFolderChecksTheFileAndItsFolder) {
  TempDir root;
  const std::string sessions = root / "sessions";
  // Creates the sessions folder as well; d.kldscan has the right ending but is a folder.
  fs::create_directories(sessions + "/d.kldscan");
  std::ofstream(sessions + "/a.KLDSCAN") << "x";
  std::ofstream(sessions + "/a.kldscan.bak") << "x";
  std::ofstream(sessions + "/.kldscan") << "x";
  std::ofstream(sessions + "/b.kldscan") << "x";
  fs::create_symlink(sessions + "/b.kldscan", sessions + "/link.kldscan");
  fs::create_directory_symlink(sessions, root / "alias");
  struct Case {
    std::string path;
    std::string reply;  // "" means opened
  };
  // The ending matches in either case, but a bare ".kldscan", a relative path, a folder and a link
  // are refused. The alias row names a real file through a linked folder, so it passes the file
  // check and fails the folder check.
  const std::vector<Case> cases = {
      {sessions + "/a.KLDSCAN", ""},
      {"sessions/b.kldscan", std::string(SAVED_SESSION_UNAVAILABLE)},
      {sessions + "/a.kldscan.bak", std::string(SAVED_SESSION_UNAVAILABLE)},
      {sessions + "/.kldscan", std::string(SAVED_SESSION_UNAVAILABLE)},
      {sessions + "/gone.kldscan", std::string(SAVED_SESSION_UNAVAILABLE)},
      {sessions + "/d.kldscan", std::string(SAVED_SESSION_UNAVAILABLE)},
      {sessions + "/link.kldscan", std::string(SAVED_SESSION_UNAVAILABLE)},
      {root / "alias/b.kldscan", std::string(CACHE_FOLDER_UNAVAILABLE)},
  };
  for (const Case& c : cases) {
    std::vector<std::string> opened;
    auto r = open_cache_folder(c.path, [&](const std::string& folder) {
      opened.push_back(folder);
      return std::expected<void, std::string>();
    });
    EXPECT_EQ(r ? std::string() : r.error(), c.reply) << c.path;
    // A refused path must leave the list empty: the opener may not run before both checks have
    // passed.
    EXPECT_EQ(opened,
              c.reply.empty() ? std::vector<std::string>{sessions} : std::vector<std::string>{})
        << c.path;
  }
  // The opener's own text "no desktop" is replaced by the fixed message.
  auto refused = open_cache_folder(sessions + "/b.kldscan", [](const std::string&) {
    return std::expected<void, std::string>(std::unexpected(std::string("no desktop")));
  });
  EXPECT_EQ(refused.error(), COULD_NOT_OPEN_CACHE_FOLDER);

  // Through the command: the session's own saved file.
  ShellHarness h;
  EXPECT_EQ(ok_text(h.call("open_session_cache_location", R"({"session":1})")),
            "error: No saved session file");
  h.app->session_file = sessions + "/b.kldscan";
  // A file is now set, so the refusal comes from the stale session number 0 alone.
  EXPECT_EQ(ok_text(h.call("open_session_cache_location", R"({"session":0})")),
            "error: Scan session changed");
  FakeDesktop desktop;
  EXPECT_EQ(ok_text(h.call("open_session_cache_location", R"({"session":1})")), "null");
  EXPECT_EQ(desktop.opened(), "1 " + sessions);
}

TEST(ShellCmd, CloseWhenIdleOnlyWhenNothingRuns) {
  struct Case {
    std::string what;
    std::function<void(AppStateInner&)> busy;
  };
  const std::vector<Case> cases = {
      {"a preview holds a read", [](AppStateInner& a) { a.candidate_reads = 1; }},
      {"a scan runs", [](AppStateInner& a) { a.scan_control = new_scan_control(); }},
      {"a recovery runs", [](AppStateInner& a) { a.candidate_work = true; }},
      {"a cache save runs", [](AppStateInner& a) { a.state.cache_busy = true; }},
  };
  for (const Case& c : cases) {
    ShellHarness h;
    {
      // The lock ends with this block, so the command runs without the test holding it.
      auto guard = h.app->mutex.lock();
      c.busy(*h.app);
    }
    EXPECT_EQ(ok_text(h.call("close_when_idle", "{}")), "false") << c.what;
    EXPECT_TRUE(h.host.has_main_window()) << c.what;
    EXPECT_EQ(h.display->removed, 0) << c.what;
  }
  ShellHarness h;
  // A row and a lease are put in place so the checks below can see that closing drops both.
  h.set_rows({testing::file_entry(1, "a.txt")});
  h.app->source_lease = engine::DiskReservation{};
  EXPECT_EQ(ok_text(h.call("close_when_idle", "{}")), "true");
  EXPECT_FALSE(h.host.has_main_window());
  EXPECT_EQ(h.display->removed, 1);
  {
    auto guard = h.app->mutex.lock();
    EXPECT_EQ(h.app->store->size(), 0u);
    EXPECT_FALSE(h.app->source_lease);
    EXPECT_TRUE(h.app->state.cache_busy);  // nothing new starts while closing
  }
  // The first close left cache_busy set, and that flag alone is enough to refuse, as the last busy
  // case shows.
  EXPECT_EQ(ok_text(h.call("close_when_idle", "{}")), "false");
}

}  // namespace
}  // namespace kld::app
