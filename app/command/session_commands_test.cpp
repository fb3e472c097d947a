/*
 * Drives the session commands through a dispatcher over real temporary folders whose disk numbers
 * are faked, and checks both the reply text and the state left behind. SessionFolders lays out the
 * folders and the topology, and SessionHarness adds an application state holding a finished
 * three-row session of the image. The tests change that state directly under its lock, release the
 * lock, and then call a command, because the commands take the same lock themselves. Refusals
 * matter as much as successes here: they must leave the settings, the session and the busy flag as
 * they should be for the next command.
 */
#include "app/command/session_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/command/result_commands_test_support.h"
#include "app/payloads/settings_replies.h"
#include "app/shell/settings_file.h"
#include "engine/cache/cache_test_support.h"
#include "engine/sources/source_open.h"
#include "platform/fake_topology_test_support.h"
#include "platform/temp_dir_test_support.h"

namespace kld::app {
namespace {

namespace fs = std::filesystem;
using kld::platform::testing::FakeDiskTopology;
using kld::platform::testing::TempDir;
using testing::CommandHarness;
using testing::ok_text;

// A finished session of an image in src/ (disk 41), its cache folder on
// disk 42, the default folder on disk 43; "beside" shares the image's disk.
struct SessionFolders {
  // The members initialise from top to bottom and later ones are built from earlier ones, so root
  // has to stay first and topology last.
  TempDir root;
  std::string src = root / "src";
  std::string image = src + "/disk.img";
  std::string beside = src + "/beside";
  std::string cache = root / "cache";
  std::string other = root / "other";
  std::string defaults = root / "default";
  // "beside" has no entry of its own; it lies under src and so takes number 41 from it.
  FakeDiskTopology topology =
      *FakeDiskTopology::parse(src + "=41;" + cache + "=42;" + other + "=44;" + defaults + "=43");
  // The folders have to exist before the image can be written into src.
  SessionFolders() {
    for (const auto& d : {src, beside, cache, other, defaults}) fs::create_directories(d);
    std::ofstream(image) << std::string(4096, 'x');
  }
};

// SessionFolders comes first among the bases so that the topology already exists when its address
// goes to CommandHarness, and is destroyed only after it.
struct SessionHarness : SessionFolders, CommandHarness {
  SessionHarness() : CommandHarness(&topology) {
    wire_session_commands(dispatcher);
    auto opened = engine::open_raw_image_file(image);
    EXPECT_TRUE(opened) << opened.error();
    auto spec = std::move(*opened);
    // Set by hand to match the image's number in the fake topology; the checks against the
    // source's disk compare with this.
    spec.disks = engine::DiskSet{41};
    auto shared = std::make_shared<const engine::SourceSpec>(spec);
    // All three rows share one spec, and the first row's spec is what set_cache_settings takes as
    // the source.
    set_rows(engine::testing::rows_of(engine::testing::entries(3), shared));
    auto guard = app->mutex.lock();
    app->state.source = engine::testing::raw_source();
    app->cache_folder = cache;
    app->default_cache_folder = defaults;
    // A fixed name makes the saved path predictable: the cache folder followed by
    // "/bound.kldscan".
    app->session_cache_name = "bound.kldscan";
  }
  // Takes the lock itself, so the tests call it with no guard of their own alive. Its text is the
  // reply expected from the settings commands.
  std::string cache_view() {
    auto guard = app->mutex.lock();
    return *encode_cache_settings(cache_settings_view(*app));
  }
};

TEST(SessionCmd, SaveListDeleteAndThePathOfTheSave) {
  SessionHarness h;
  const std::string bound = h.cache + "/bound.kldscan";
  struct Step {
    std::string what;
    std::function<void(AppStateInner&)> setup;
    std::string command;
    std::string args;
    std::string reply;
  };
  const auto none = [](AppStateInner&) {};
  // The steps share one harness and depend on their order: the scan started in the second is
  // removed in the third, and the file saved there is the one that the later path, listing and
  // deletion steps ask about.
  const std::vector<Step> steps = {
      {"nothing saved yet", none, "session_cache_path", R"({"session":1})", "null"},
      {"a running scan", [](AppStateInner& a) { a.scan_control = new_scan_control(); },
       "save_session", "{}", "error: Stop the scan and wait for other operations before saving"},
      {"saved", [](AppStateInner& a) { a.scan_control.reset(); }, "save_session", "{}",
       "\"Cache saved: " + bound + " \u00b7 "},
      {"its path", none, "session_cache_path", R"({"session":1})", "\"" + bound + "\""},
      {"an earlier session", none, "session_cache_path", R"({"session":0})",
       "error: Scan session changed"},
      {"listed as current", none, "list_saved_sessions", "{}", ""},
      {"the current file is kept", none, "delete_saved_session", R"({"path":")" + bound + R"("})",
       "error: The current session cannot be deleted"},
      {"a paused scan", [](AppStateInner& a) { a.state.state = "paused"; }, "delete_saved_session",
       R"({"path":")" + bound + R"("})", "error: Wait for the current operation to finish"},
      {"no cache folder",
       [](AppStateInner& a) {
         a.state.state = "completed";
         a.cache_folder.reset();
       },
       "list_saved_sessions", "{}", "error: Cache storage unavailable"},
  };
  for (const Step& st : steps) {
    {
      // The guard must end with this block, since the command called next takes the same lock.
      auto guard = h.app->mutex.lock();
      st.setup(*h.app);
    }
    const CommandReply r = h.call(st.command, st.args);
    // Three ways to compare: a saved reply by its beginning only, since more text follows the
    // separator; an empty expectation stands for the listing, searched for the file and its
    // current mark; anything else must match exactly.
    if (st.reply.starts_with("\"Cache saved")) {
      EXPECT_EQ(ok_text(r).rfind(st.reply, 0), 0u) << ok_text(r);
    } else if (st.reply.empty()) {
      ASSERT_TRUE(r.ok) << st.what << ": " << r.text;
      EXPECT_NE(r.text.find(R"("name":"bound.kldscan")"), std::string::npos) << r.text;
      EXPECT_NE(r.text.find(R"("current":true)"), std::string::npos) << r.text;
    } else {
      EXPECT_EQ(ok_text(r), st.reply) << st.what;
    }
    auto guard = h.app->mutex.lock();
    // Checked after refusals as well as successes, because a flag left up would make later steps
    // fail as busy.
    EXPECT_FALSE(h.app->state.cache_busy) << st.what;
  }
  // Both attempts to delete the file were refused, so it must still be there.
  EXPECT_TRUE(fs::exists(bound));
}

// The session holds its source's disk: a save or a deletion in a folder on
// that disk is refused as overlapping the source, never as if another
// program held the disk; a folder off it is reserved and written.
TEST(SessionCmd, FoldersOnTheSessionsOwnDiskAreRefusedAsOverlappingTheSource) {
  SessionHarness h;
  const std::vector<std::uint32_t> source_disk{41};
  {
    // A lease on disk 41, moved into the state so that it stays held for the rest of the test.
    auto lease = engine::lock_physical_disk(source_disk, nullptr);
    ASSERT_TRUE(lease) << lease.error().message();
    auto guard = h.app->mutex.lock();
    h.app->source_lease = std::move(*lease);
  }
  const std::string overlap =
      "Cache not saved: storage overlaps the scan source. Choose a folder on another physical "
      "disk.";
  const std::string folder_arg = R"({"folder":")" + h.beside + R"("})";
  EXPECT_EQ(ok_text(h.call("save_session", folder_arg)), "error: " + overlap);
  {
    auto guard = h.app->mutex.lock();
    // The refusal is also kept as the cache status, in the same words but without the "error: "
    // prefix.
    EXPECT_EQ(h.app->state.cache_status, overlap);
    // With the configured folder itself on disk 41, a save that names no folder has to meet the
    // same refusal.
    h.app->cache_folder = h.beside;
  }
  EXPECT_EQ(ok_text(h.call("save_session", "{}")), "error: " + overlap);
  // No old.kldscan was ever created, so this reply also shows that the overlap is found before the
  // file is looked for.
  EXPECT_EQ(
      ok_text(h.call("delete_saved_session", R"({"path":")" + h.beside + R"(/old.kldscan"})")),
      "error: Configured cache overlaps the source physical disk. Choose a different disk "
      "in Settings.");
  // The refused saves must leave nothing behind in the folder.
  EXPECT_TRUE(fs::is_empty(h.beside));
  // This folder is on disk 44, so the save succeeds even while the session holds disk 41.
  const CommandReply saved = h.call("save_session", R"({"folder":")" + h.other + R"("})");
  EXPECT_EQ(ok_text(saved).rfind("\"Cache saved: " + h.other + "/", 0), 0u) << ok_text(saved);
}

TEST(SessionCmd, MappedSessionsAreNotSavedAndOpeningHostileFilesChangesNothing) {
  SessionHarness h;
  {
    auto spec = engine::testing::raw_spec();
    spec.path = h.image;
    // Only the digest is set, not the map, so the refusal has to come from that half of the check.
    spec.mapped_acquisition_digest = engine::Digest32{};
    h.set_rows(engine::testing::rows_of(engine::testing::entries(1),
                                        std::make_shared<const engine::SourceSpec>(spec)));
  }
  EXPECT_EQ(ok_text(h.call("save_session", R"({"folder":null})")),
            "error: Mapped acquisition sessions are not cacheable; retain the image and map.");
  // Opening a FIFO for reading normally blocks until a writer appears, so a reopen that did not
  // expect one would hang here rather than fail.
  ASSERT_EQ(::mkfifo((h.root / "fifo.kldscan").c_str(), 0600), 0);
  fs::create_directory(h.root / "dir.kldscan");
  fs::create_symlink(h.image, h.root / "link.kldscan");
  // Nested arrays cut off in the middle, so the text is not complete JSON.
  std::ofstream(h.root / "hostile.kldscan") << "{\"version\":1,\"state\":[[[[[[";
  for (const std::string name : {"fifo", "dir", "link", "hostile", "missing"}) {
    // The division binds tighter than the additions, so the file's path is joined first and then
    // placed between the JSON pieces. "missing" is the one name never created.
    const CommandReply r =
        h.call("open_session", R"({"path":")" + h.root / (name + ".kldscan") + R"("})");
    EXPECT_FALSE(r.ok) << name << ": " << r.text;
    EXPECT_EQ(r.text.rfind("Could not reopen cache: ", 0), 0u) << name << ": " << r.text;
    auto guard = h.app->mutex.lock();
    // Session 1 is still the open one, and the empty source_operation shows that the claim was
    // given back after the failure.
    EXPECT_EQ(h.app->state.session, 1u) << name;
    EXPECT_FALSE(h.app->source_operation) << name;
    EXPECT_FALSE(h.app->state.cache_busy) << name;
  }
}

TEST(CacheSettingsCmd, RefusalsLeaveTheSettingsAndAcceptedOnesApply) {
  struct Case {
    std::string what;
    std::function<void(SessionHarness&)> setup;
    std::function<std::string(SessionHarness&)> folder;  // JSON value
    std::string reply;                                   // "" means the new view with that folder
  };
  // Turns a path into a JSON string by adding quotes alone, which suffices for paths without
  // characters that need escaping.
  const auto q = [](std::string p) { return "\"" + p + "\""; };
  const std::vector<Case> cases = {
      {"a scan runs", [](SessionHarness& h) { h.app->scan_control = new_scan_control(); },
       [&](SessionHarness& h) { return q(h.other); },
       "error: Stop or finish pending operations before changing cache storage"},
      {"a preview reads", [](SessionHarness& h) { h.app->candidate_reads = 1; },
       [&](SessionHarness& h) { return q(h.other); },
       "error: Stop or finish pending operations before changing cache storage"},
      {"no default folder", [](SessionHarness& h) { h.app->default_cache_folder.reset(); },
       [&](SessionHarness& h) { return q(h.other); },
       "error: Cannot resolve default user cache directory"},
      {"a folder that does not exist",
       {},
       [&](SessionHarness& h) { return q(h.root / "nope"); },
       "error: No such file or directory (os error 2)"},
      {"a file",
       {},
       [&](SessionHarness& h) { return q(h.image); },
       "error: Select an existing folder"},
      {"beside the image",
       {},
       [&](SessionHarness& h) { return q(h.beside); },
       "error: Cache folder is on the source physical disk"},
  };
  for (const Case& c : cases) {
    // Each case gets its own harness, so a scan or a missing default folder set up for one cannot
    // cause the refusal in the next.
    SessionHarness h;
    // Cases written with {} hold an empty std::function, and calling that would throw.
    if (c.setup) {
      auto guard = h.app->mutex.lock();
      c.setup(h);
    }
    // Comparing the encoded view before and after catches a change to any setting it shows, not
    // just the folder.
    const std::string before = h.cache_view();
    EXPECT_EQ(ok_text(h.call("set_cache_settings",
                             R"({"folder":)" + c.folder(h) + R"(,"autosave":false})")),
              c.reply)
        << c.what;
    EXPECT_EQ(h.cache_view(), before) << c.what;
    auto guard = h.app->mutex.lock();
    EXPECT_EQ(h.app->state.cache_busy, false) << c.what;
  }

  // Accepted: applied and written into the default folder's settings file.
  SessionHarness h;
  // The trailing "/." must be resolved away: the state and the file are both expected to hold the
  // plain folder.
  const CommandReply ok =
      h.call("set_cache_settings", R"({"folder":")" + h.other + R"(/.","autosave":true})");
  ASSERT_TRUE(ok.ok) << ok.text;
  EXPECT_EQ(ok.text, h.cache_view());
  // Read from the default folder, not the chosen one: the settings file stays there wherever the
  // cache goes.
  EXPECT_EQ(load_settings_file(h.defaults).settings, (Settings{h.other, true}));
  {
    auto guard = h.app->mutex.lock();
    EXPECT_EQ(h.app->cache_folder, h.other);
    EXPECT_EQ(h.app->warning, "");
  }
  // The settings path made a folder: applied for this run only (root
  // ignores modes, a folder in the way it does not).
  fs::remove(h.defaults + "/keldara.json");
  fs::create_directory(h.defaults + "/keldara.json");
  // A null folder selects the default one, so the new cache folder is also where the settings
  // write fails. The command must still succeed and carry the warning.
  const CommandReply warned = h.call("set_cache_settings", R"({"folder":null,"autosave":false})");
  ASSERT_TRUE(warned.ok) << warned.text;
  EXPECT_NE(warned.text.find("\"folder\":\"" + h.defaults + "\""), std::string::npos)
      << warned.text;
  EXPECT_NE(warned.text.find("\"warning\":\"Settings applied for this run only; could not "
                             "persist safely: Unsafe settings target\""),
            std::string::npos)
      << warned.text;
  EXPECT_EQ(ok_text(h.call("cache_settings", "{}")), h.cache_view());
}

}  // namespace
}  // namespace kld::app
