/*
 * Checks the settings file against real temporary folders: what loading accepts, what saving
 * writes or refuses, what the view shows, and when persisting is refused because of a disk. Files,
 * links and FIFOs are made on the spot, partly by shell commands, so the system calls under test
 * meet real file types. Disks are the exception: a fake topology names the disk of the folder,
 * while the locks on it are real and live in a temporary runtime folder. Each test makes its own
 * folders, and the table tests make one for each row.
 */
#include "app/shell/settings_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/fake_topology_test_support.h"
#include "platform/temp_dir_test_support.h"

namespace kld::app {
namespace {

namespace fs = std::filesystem;
using kld::platform::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

void write_file(const std::string& path, const std::string& text) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement and
  // can be read at once.
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a shell command; its exit status.
int sh(const std::string& command) { return std::system(command.c_str()); }

std::string warning_for(std::string_view e) {
  return "Could not read cache settings: " + std::string(e) + ". Using default user cache folder.";
}

// `text` padded with spaces to `size` bytes.
std::string padded(std::string text, std::size_t size) {
  // resize pads here because the sizes used are larger than the text. The spaces land after the
  // closing brace, where JSON allows white space, so size is the one thing that differs between
  // the two limit cases.
  text.resize(size, ' ');
  return text;
}

TEST(SettingsFile, ReadsWhatTheFormatAllowsAndFallsBackOnEverythingElse) {
  struct Case {
    const char* what;
    std::string text;
    Settings want;      // folder "" stands for the default folder
    std::string error;  // "" when read without warning; else a part of {e}
  };
  // The two padded rows stand on either side of MAX_SETTINGS_BYTES: 65,536 bytes are still parsed,
  // 65,537 are refused by size. In the failing rows the wanted autosave is true although most of
  // their texts say false, which shows that no part of a refused file is kept.
  const Case cases[] = {
      {"compact", R"({"folder":"/srv/c","autosave":false})", {"/srv/c", false}, ""},
      {"exactly the limit",
       padded(R"({"folder":"/srv/c","autosave":false})", 65'536),
       {"/srv/c", false},
       ""},
      {"one byte over",
       padded(R"({"folder":"/srv/c","autosave":false})", 65'537),
       {"", true},
       "Settings file too large"},
      {"relative folder",
       R"({"folder":"srv/c","autosave":false})",
       {"", true},
       "Cache path must be absolute"},
      {"reordered with an extra key",
       "{ \"autosave\" : false,\n\"folder\":\"/srv/c\", \"x\":[1,{}]}",
       {"/srv/c", false},
       ""},
      {"two-element array", R"(["/srv/c",false])", {"/srv/c", false}, ""},
      {"three-element array",
       R"(["/srv/c",false,1])",
       {"", true},
       "struct Settings with 2 elements"},
      {"folder alone", R"({"folder":"/srv/c"})", {"", true}, "missing field `autosave`"},
      {"repeated key",
       R"({"folder":"/a","folder":"/b","autosave":true})",
       {"", true},
       "duplicate field `folder`"},
      {"trailing text", R"({"folder":"/srv/c","autosave":false} x)", {"", true}, "trailing"},
      {"wrong type", R"("folder")", {"", true}, "struct Settings"},
      {"not json", "\xff\xfe", {"", true}, "line 1"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "keldara.json", c.text);
    const LoadedSettings got = load_settings_file(dir.path());
    // The default folder is the temporary one, whose name is not known when the table is written,
    // so an empty folder in a row is replaced here.
    const Settings want{c.want.folder.empty() ? dir.path() : c.want.folder, c.want.autosave};
    EXPECT_EQ(got.settings, want) << c.what;
    if (c.error.empty()) {
      EXPECT_EQ(got.warning, "") << c.what;
    } else {
      EXPECT_THAT(got.warning, StartsWith("Could not read cache settings: ")) << c.what;
      // Matches just a part of the reason, because the JSON reader's messages may carry more than
      // the table names, such as a position.
      EXPECT_THAT(got.warning, HasSubstr(c.error)) << c.what;
      EXPECT_THAT(got.warning, ::testing::EndsWith(". Using default user cache folder.")) << c.what;
    }
  }
}

TEST(SettingsFile, AMissingFileGivesTheDefaultsWithoutAWarning) {
  TempDir dir;
  const LoadedSettings got = load_settings_file(dir.path());
  EXPECT_EQ(got.settings, (Settings{dir.path(), true}));
  EXPECT_EQ(got.warning, "");
}

TEST(SettingsFile, AFifoInPlaceOfTheFileIsNotWaitedOn) {
  TempDir dir;
  // The FIFO has no writer, so a blocking open for reading would wait forever and hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "keldara.json").c_str(), 0600), 0);
  const LoadedSettings got = load_settings_file(dir.path());
  EXPECT_EQ(got.settings, (Settings{dir.path(), true}));
  EXPECT_EQ(got.warning, warning_for("Settings target is a special file"));
}

TEST(SettingsFile, SavesTheCompactObjectAtomicallyAndReadsItBack) {
  TempDir dir;
  // Quotes and a backslash need escaping in JSON, so the round trip fails if either writer or
  // reader treats them as plain characters.
  const Settings settings{"/srv/cache \"quoted\" \\ here", false};
  ASSERT_TRUE(save_settings_file(dir.path(), settings));
  EXPECT_EQ(load_settings_file(dir.path()).settings, settings);
  EXPECT_EQ(load_settings_file(dir.path()).warning, "");

  // Byte for byte what printf writes, and what python's json reads.
  const Settings plain{"/srv/cache", true};
  // Saves over the file from the first save, so replacing an existing regular file is covered as
  // well.
  ASSERT_TRUE(save_settings_file(dir.path(), plain));
  write_file(dir / "expected", R"({"folder":"/srv/cache","autosave":true})");
  EXPECT_EQ(sh("cmp -s " + dir / "keldara.json" + " " + dir / "expected"), 0);
  ASSERT_TRUE(save_settings_file(dir.path(), settings));
  // A second, independent reader checks the escaping, since a mistake shared by this program's
  // writer and reader would cancel out in the round trip. The list(d) comparison also fixes the
  // key order, which comparing dictionaries ignores.
  const std::string py =
      "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
      "sys.exit(0 if d == {\"folder\": sys.argv[2], \"autosave\": False} "
      "and list(d) == [\"folder\", \"autosave\"] else 1)' " +
      dir / "keldara.json" + " '/srv/cache \"quoted\" \\ here'";
  EXPECT_EQ(sh(py), 0);
  // The comparison file has to go first: the listing below must hold the settings file alone,
  // which proves that no temporary file was left by the three saves.
  fs::remove(dir / "expected");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"keldara.json"});
  struct stat st {};
  ASSERT_EQ(::stat((dir / "keldara.json").c_str(), &st), 0);
  // The mode comes from the temporary file, which replaced the target by rename.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SettingsFile, RefusesToWriteThroughLinksDirectoriesAndSpecialFiles) {
  struct Case {
    const char* what;
    std::string make;  // shell command run in the folder
    const char* error;
  };
  // Both dangling rows are needed. The folder elsewhere does not exist, so writing through that
  // link would fail anyway; planted could really be created, and would then show up as a second
  // entry in the count below.
  const Case cases[] = {
      {"link to a file", "echo old > real && ln -s real keldara.json", "Unsafe settings target"},
      {"dangling link", "ln -s elsewhere/new.json keldara.json", "Unsafe settings target"},
      {"dangling link to a creatable name", "ln -s planted keldara.json", "Unsafe settings target"},
      {"directory", "mkdir keldara.json", "Unsafe settings target"},
      {"fifo", "mkfifo keldara.json", "Settings target is a special file"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_EQ(sh("cd " + dir.path() + " && " + c.make), 0) << c.what;
    auto saved = save_settings_file(dir.path(), Settings{"/srv/c", true});
    ASSERT_FALSE(saved) << c.what;
    EXPECT_EQ(saved.error(), c.error) << c.what;
    // Nothing written anywhere: no new name in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    // exists() follows links and is asked about real, which just the first row makes. That row
    // therefore has two entries, the link and its target; the others have one.
    EXPECT_EQ(entries, fs::exists(dir / "real") ? 2u : 1u) << c.what;
    if (fs::exists(dir / "real")) {
      // echo ends its text with a newline, so an untouched target reads as "old\n".
      EXPECT_EQ(read_file(dir / "real"), "old\n");
    }
  }
}

TEST(SettingsFile, TheViewShowsTheRecordsFoldersAndFiles) {
  AppState app = app_state_new();
  // A new record has no folders or files: the two folders become empty strings, while session_file
  // and last_saved stay unset.
  CacheSettings empty = cache_settings_view(*app);
  EXPECT_EQ(empty.folder, "");
  EXPECT_EQ(empty.default_folder, "");
  EXPECT_FALSE(empty.autosave);
  EXPECT_FALSE(empty.session_file);
  EXPECT_FALSE(empty.last_saved);
  // The byte FF is not valid UTF-8. The view must show it as U+FFFD, the bytes EF BF BD, both in
  // the folder and in the session file path built from it.
  app->cache_folder = "/srv/c\xff";
  app->default_cache_folder = "/home/u/.local/share/keldara/sessions";
  app->autosave = true;
  app->session_cache_name = "scan-x.kldscan";
  app->session_file = "/srv/c/last.kldscan";
  // Differs from session_file on purpose: the view's last_saved must be /srv/c/last.kldscan, so
  // this value must not appear.
  app->last_saved = "/srv/c/opened.kldscan";
  app->warning = "w";
  CacheSettings view = cache_settings_view(*app);
  EXPECT_EQ(view.folder, "/srv/c\xEF\xBF\xBD");
  EXPECT_EQ(view.session_file, "/srv/c\xEF\xBF\xBD/scan-x.kldscan");
  EXPECT_EQ(view.last_saved, "/srv/c/last.kldscan");
  EXPECT_TRUE(view.autosave);
  EXPECT_EQ(view.warning, "w");
  EXPECT_EQ(settings_not_persisted_warning("disk full"),
            "Settings applied for this run only; could not persist safely: disk full");
}

TEST(SettingsFile, PersistingReservesTheFoldersDiskAndKeepsOffTheSource) {
  TempDir dir;
  TempDir locks;
  // The lock folder goes with this test: the next case in the same process
  // finds the runtime folder it started with.
  struct RuntimeDir {
    // Empty means the variable was not set, which the destructor restores by unsetting it rather
    // than by setting an empty value.
    std::optional<std::string> saved;
    RuntimeDir() {
      if (const char* v = ::getenv("XDG_RUNTIME_DIR")) saved = v;
    }
    // Runs before locks is destroyed, since locals go in reverse order, so the variable does not
    // point at a removed folder.
    ~RuntimeDir() {
      if (saved)
        ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
      else
        ::unsetenv("XDG_RUNTIME_DIR");
    }
  } runtime_dir;
  ::setenv("XDG_RUNTIME_DIR", locks.path().c_str(), 1);
  // Puts the folder on disk 4242, the number that the locks taken below use as well.
  const kld::platform::testing::FakeDiskTopology topology(
      {{dir.path(), kld::platform::testing::FakeDiskTopology::Entry::Answer::Disks, {4242}}});
  const Settings settings{"/srv/c", false};
  const engine::SourceSpec spec;
  // Builds a destination check with a fixed answer, which is captured by value because the
  // argument is gone once answer returns.
  auto answer = [](std::expected<bool, std::string> a) {
    return [a](const engine::SourceSpec&, const std::string&) { return a; };
  };

  auto on_source =
      persist_cache_settings(&spec, dir.path(), nullptr, nullptr, settings, answer(true), topology);
  ASSERT_FALSE(on_source);
  // The file is named, not the default folder: the user may have chosen
  // another cache folder.
  EXPECT_EQ(on_source.error(), "Settings file is on the source disk");
  // A check that cannot tell counts as a refusal, and its text comes back unchanged.
  auto unknown = persist_cache_settings(&spec, dir.path(), nullptr, nullptr, settings,
                                        answer(std::unexpected(std::string("no disks"))), topology);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "no disks");
  EXPECT_FALSE(fs::exists(dir / "keldara.json"));

  // The disk held elsewhere refuses; held by the chosen folder's
  // reservation, it is shared; held by the session's source lease (a
  // session without rows to ask), it is the source's disk.
  {
    const std::vector<std::uint32_t> disk = {4242};
    // Held to the end of this block. The three calls below differ in what they are told about this
    // one lock: nothing, that it is the source's lease, or that it is the reservation to share.
    auto held = engine::lock_physical_disk(disk, nullptr);
    ASSERT_TRUE(held);
    auto taken = persist_cache_settings(&spec, dir.path(), nullptr, nullptr, settings,
                                        answer(false), topology);
    ASSERT_FALSE(taken);
    // Named by the kernel's alias form: no device has these numbers.
    EXPECT_THAT(taken.error(), StartsWith("Physical disk /dev/block/0:4242 is reserved"));
    EXPECT_FALSE(fs::exists(dir / "keldara.json"));
    auto source = persist_cache_settings(nullptr, dir.path(), nullptr, &*held, settings,
                                         answer(false), topology);
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error(), "Settings file is on the source disk");
    EXPECT_FALSE(fs::exists(dir / "keldara.json"));
    ASSERT_TRUE(persist_cache_settings(&spec, dir.path(), &*held, nullptr, settings, answer(false),
                                       topology));
  }
  EXPECT_EQ(load_settings_file(dir.path()).settings, settings);
  // No session: nothing to keep off.
  ASSERT_TRUE(persist_cache_settings(nullptr, dir.path(), nullptr, nullptr,
                                     Settings{"/srv/d", true}, answer(true), topology));
  EXPECT_EQ(load_settings_file(dir.path()).settings, (Settings{"/srv/d", true}));
}

}  // namespace
}  // namespace kld::app
