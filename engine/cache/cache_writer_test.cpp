/*
 * Drives write_session_cache against a real temporary folder and pins what a save leaves behind,
 * on success and on refusal. A Session holds the rows, the pointers to them and the scan state,
 * and its save passes them on with the checks that other_disk builds. A test changes one of these
 * and compares the exact refusal text, then often looks at the folder too, where a leftover
 * temporary file or a changed target would show. Hooks run just before the commit play the part of
 * another process that touches the target.
 */
#include "engine/cache/cache_writer.h"
#include "engine/output_paths/output_aliasing.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/cache/cache_loader.h"
#include "engine/cache/cache_test_support.h"
#include "engine/records/records_test_support.h"
#include "engine/sources/physical_disks.h"

namespace kld::engine {
namespace {

using namespace kld::engine::testing;
namespace fs = std::filesystem;

// Answers that the folder lies off the source's disks, so a save gets past the overlap check
// whatever disk the test runs on. The aliasing check is the real one; reserve_folder and
// before_commit stay empty, so nothing is reserved.
CacheSaveChecks other_disk() {
  CacheSaveChecks c;
  c.destination_disk = [](const SourceSpec&,
                          const std::string&) -> std::expected<bool, std::string> { return false; };
  c.output_aliasing = check_output_aliasing;
  return c;
}

// Members are initialised in the order they are declared: rows are built from spec and view from
// rows, so that order must stay. view points into rows, so a change in the vector's size needs
// view built again, while an edit inside a row does not.
struct Session {
  std::shared_ptr<const SourceSpec> spec = std::make_shared<const SourceSpec>(raw_spec());
  std::vector<kld::store::CandidateEntry> rows = rows_of(entries(3), spec);
  std::vector<const kld::store::CandidateEntry*> view = pointers(rows);
  ScanState state = [] {
    ScanState s = default_scan_state();
    s.state = "completed";
    return s;
  }();

  std::expected<SavedSessionCache, std::string> save(const std::string& folder,
                                                     std::string_view name = "s.kldscan",
                                                     const CacheSaveChecks& checks = other_disk()) {
    return write_session_cache(raw_source(), "quick", state, view, folder, name, checks);
  }
};

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // Directory iteration has no set order, so the names are sorted before they are compared with a
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CacheWrite, WritesWhatPythonAndTheLoaderRead) {
  TempDir dir;
  Session s;
  auto saved = s.save(dir / "new/sub");
  ASSERT_TRUE(saved) << saved.error();
  // Neither new nor new/sub exists before the save, which has to create both. The path reported is
  // the resolved one, hence the canonical form of the temporary folder here.
  EXPECT_EQ(saved->path, fs::canonical(dir.path()).string() + "/new/sub/s.kldscan");
  EXPECT_EQ(saved->identity, "first/last MiB identity");
  EXPECT_EQ(saved->kind, CacheIdentityKind::Fingerprint);
  EXPECT_FALSE(saved->verified_reconnect);
  EXPECT_EQ(names_in(dir / "new/sub"), std::vector<std::string>{"s.kldscan"});

  // A Python dict keeps the order of the JSON members, so list(d) pins their order in the file as
  // well as their names.
  const std::string check =
      run("python3 -c 'import json,sys\n"
          "d=json.load(open(sys.argv[1]))\n"
          "assert "
          "list(d)==[\"format\",\"version\",\"source\",\"mode\",\"state\",\"spec\",\"entries\"]\n"
          "assert d[\"format\"]==\"keldara.session\" and d[\"version\"]==1\n"
          "print(len(d[\"entries\"]), d[\"entries\"][0][\"label\"])' " +
          saved->path);
  EXPECT_EQ(check, "3 Volume\n");
  const std::string text = read_file(saved->path);
  EXPECT_EQ(text.find_first_of(" \n"),
            text.find(' ') == std::string::npos ? std::string::npos : text.find(' '));
  auto opened = open_session_cache_file(saved->path);
  ASSERT_TRUE(opened);
  auto loaded = load_session_cache(opened->file, nullptr);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->entries, 3u);
  EXPECT_EQ(loaded->header.spec, *s.spec);
}

TEST(CacheWrite, RefusalsBeforeTheFolderIsTouched) {
  TempDir dir;
  Session s;
  const std::string folder = dir / "never";
  // The first case breaks two rules at once, no rows and a bad name, and expects the text about
  // the rows: that check has to come first.
  struct Case {
    const char* what;
    std::function<void(Session&)> change;
    std::string name;
    std::string want;
  } cases[] = {
      {"no rows", [](Session& x) { x.view.clear(); }, "bad name", "No scan results to save"},
      {"bad name", [](Session&) {}, "bad name.kldscan", "Invalid cache filename"},
      {"mixed USN specs",
       [](Session& x) {
         // With usn_journal set, rows 0 and 2 keep the shared spec while row 1 gets a copy with
         // equal values. The refusal shows that the pointers count, not the contents.
         x.state.usn_journal = true;
         x.rows[1].spec = std::make_shared<const SourceSpec>(*x.spec);  // equal, not the same
       },
       "s.kldscan", "Cannot archive mixed USN source identities"},
      {"mixed RAW and VHD",
       [](Session& x) {
         auto vhd = std::make_shared<SourceSpec>(*x.spec);
         vhd->vhd = std::make_shared<const VhdDescriptor>();
         x.rows[2].spec = vhd;
       },
       "s.kldscan", "Cannot save mixed RAW and advanced image sources"},
      {"unverified VHD",
       [](Session& x) {
         auto vhd = std::make_shared<SourceSpec>(*x.spec);
         vhd->vhd = std::make_shared<const VhdDescriptor>();
         for (auto& r : x.rows) r.spec = vhd;
       },
       "s.kldscan", "Cannot save mixed or unverified image sources"},
      {"live file", [](Session& x) { x.rows[0].candidate.deleted = false; }, "s.kldscan",
       "Live file cache entry requires explicit virtual partition scope"},
  };
  for (const Case& c : cases) {
    Session x;
    c.change(x);
    // A case may have changed rows, so view is built from them again; the case without rows needs
    // its own branch, because its rows are still there. The std::string makes this a comparison of
    // text, not of addresses.
    x.view = c.what == std::string("no rows") ? std::vector<const kld::store::CandidateEntry*>{}
                                              : pointers(x.rows);
    auto r = x.save(folder, c.name);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
    EXPECT_FALSE(fs::exists(folder)) << c.what;
  }

  // The nearest existing ancestor on the source's disk: nothing is created.
  CacheSaveChecks same = other_disk();
  same.destination_disk = [](const SourceSpec&,
                             const std::string&) -> std::expected<bool, std::string> {
    return true;
  };
  EXPECT_EQ(s.save(folder, "s.kldscan", same).error(),
            "Cache not saved: storage overlaps the scan source. Choose a folder on another "
            "physical disk.");
  EXPECT_FALSE(fs::exists(folder));
}

// A refusal as the save shows it: a bare reason (an operating-system text
// among them) gains the sentence around it; a whole sentence stays as it is.
TEST(CacheWrite, RefusalText) {
  const std::string tail = ". Results remain in RAM; choose safe storage and Save session.";
  EXPECT_EQ(cache_not_saved_text("No space left on device"),
            "Cache not saved: No space left on device" + tail);
  EXPECT_EQ(cache_not_saved_text("No scan results to save"),
            "Cache not saved: No scan results to save" + tail);
  // The tail brings its own full stop, so the one that ends this reason has to go, while the one
  // inside it stays.
  EXPECT_EQ(cache_not_saved_text("Source disk identity changed. Rescan first."),
            "Cache not saved: Source disk identity changed. Rescan first" + tail);
  const std::string whole =
      "Cache not saved: storage overlaps the scan source. Choose a folder on another physical "
      "disk.";
  EXPECT_EQ(cache_not_saved_text(whole), whole);
}

TEST(CacheWrite, ExistingTargets) {
  TempDir dir;
  Session s;
  const std::string folder = dir / "c";
  fs::create_directories(folder);
  const std::string target = folder + "/s.kldscan";
  const std::string NOT_CACHE = "Existing target is not a supported scan cache";

  fs::create_directory(target);
  EXPECT_EQ(s.save(folder).error(), NOT_CACHE);
  fs::remove(target);
  write_file(target, "some notes\n");
  EXPECT_EQ(s.save(folder).error(), NOT_CACHE);
  EXPECT_EQ(read_file(target), "some notes\n");
  fs::remove(target);
  write_file(folder + "/real.kldscan", "x");
  fs::create_symlink(folder + "/real.kldscan", target);
  EXPECT_EQ(s.save(folder).error(), NOT_CACHE);
  fs::remove(target);
  fs::remove(folder + "/real.kldscan");

  // Same source and version: replaced.
  ASSERT_TRUE(s.save(folder));
  // The old view still holds a pointer to the row removed here, so it is rebuilt before the save.
  // Two entries on reading, down from three, prove that the file was replaced.
  s.rows.pop_back();
  s.view = pointers(s.rows);
  auto again = s.save(folder);
  ASSERT_TRUE(again) << again.error();
  auto opened = open_session_cache_file(target);
  ASSERT_TRUE(opened);
  EXPECT_EQ(load_session_cache(opened->file, nullptr)->entries, 2u);

  // Another fingerprint, or another version: never replaced.
  const std::string before = read_file(target);
  Session other;
  auto spec = std::make_shared<SourceSpec>(raw_spec());
  spec->fingerprint->first_mib_sha256[0] ^= 1;
  other.rows = rows_of(entries(2), spec);
  other.view = pointers(other.rows);
  EXPECT_EQ(other.save(folder).error(),
            "Cache target belongs to a different source; choose another session name");
  Session archive;
  // Same source and rows, but the USN flag asks for another cache version. The rows share one spec
  // pointer, so the save gets past the mixed-source check and is refused at the target.
  archive.state.usn_journal = true;
  EXPECT_EQ(archive.save(folder).error(),
            "Cache target belongs to a different source; choose another session name");
  EXPECT_EQ(read_file(target), before);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"s.kldscan"});
}

TEST(CacheWrite, TargetChangedBeforeTheCommit) {
  TempDir dir;
  const std::string folder = dir / "c";
  const std::string target = folder + "/s.kldscan";
  const std::string CHANGED = "Cache target changed; previous session preserved";
  Session s;
  ASSERT_TRUE(s.save(folder));
  // A trailing space leaves valid JSON but different bytes, so the refusal comes from the change
  // and not from an unreadable target.
  const std::string rewritten = read_file(target) + " ";

  CacheSaveChecks rewrite = other_disk();
  rewrite.before_commit = [&] { write_file(target, rewritten); };
  EXPECT_EQ(s.save(folder, "s.kldscan", rewrite).error(), CHANGED);
  EXPECT_EQ(read_file(target), rewritten);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"s.kldscan"});

  // A target that appears after the probe is not replaced either.
  CacheSaveChecks appear = other_disk();
  // No t.kldscan exists when the save first looks, so the commit must also notice a file where
  // there was none.
  appear.before_commit = [&] { write_file(folder + "/t.kldscan", "late"); };
  EXPECT_EQ(s.save(folder, "t.kldscan", appear).error(), CHANGED);
  EXPECT_EQ(read_file(folder + "/t.kldscan"), "late");
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"s.kldscan", "t.kldscan"}));
}

TEST(CacheWrite, RecordBudgets) {
  TempDir dir;
  const std::string folder = dir / "c";
  fs::create_directories(folder);
  // A header value past 32 MiB less 16.
  Session big_spec;
  auto spec = std::make_shared<SourceSpec>(raw_spec());
  // The string alone fills the budget; its quotes and the other members of the spec take the value
  // past it.
  spec->fingerprint_error = std::string(CACHE_HEADER_VALUE_BUDGET, 'e');
  big_spec.rows = rows_of(entries(1), spec);
  big_spec.view = pointers(big_spec.rows);
  EXPECT_EQ(big_spec.save(folder).error(), "Cache exceeds size limit");
  EXPECT_TRUE(names_in(folder).empty());

  // An entry past 8 MiB less 16.
  Session big_entry;
  // The row is edited in place, so view still points to it. It is the second of three, which puts
  // the failure among the entries and not in the header.
  big_entry.rows[1].candidate.original_path = "/" + std::string(CACHE_ENTRY_BUDGET, 'p');
  EXPECT_EQ(big_entry.save(folder).error(), "Cache exceeds size limit");
  EXPECT_TRUE(names_in(folder).empty());
}

}  // namespace
}  // namespace kld::engine
