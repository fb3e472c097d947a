// Output paths held from "/" down to their parent, and the disks an output
// folder or a cache folder lives on.
#include "engine/output_paths/output_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine/output_paths/output_disk.h"
#include "engine/sources/source_file_test_support.h"
#include "platform/fake_topology_test_support.h"

namespace kld::engine {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using kld::platform::testing::FakeDiskTopology;

TEST(OutputPath, NameRulesOfEachUse) {
  ScratchDir d;
  fs::create_directories(d / "out");
  using U = OutputPathUse;
  const std::string ext180(180, 'e');
  std::string astral;  // 90 characters above U+FFFF: 180 UTF-16 units
  // Each turn adds one character of 4 bytes and 2 units, so the string is 360 bytes long but
  // exactly at the limit; a count of bytes would refuse it.
  for (int i = 0; i < 90; ++i) astral += "\xF0\x9F\x98\x80";
  struct Case {
    std::string path;
    U use;
    std::string want;
  };
  // The length limit is met exactly and then passed by one: 180 units are accepted and 181 are
  // not, while a RAW source may have the same 181. The suffix is matched in either case and may be
  // the whole name. CON, a reserved name on Windows, passes under all three uses, and ".." is
  // refused rather than resolved.
  for (const Case& c : {
           Case{"/", U::AcquisitionImage, "Select a regular image backing file"},
           Case{d / "out/disk.KLD.IMG", U::AcquisitionImage, "ok"},
           Case{d / "out/.kld.img", U::AcquisitionImage, "ok"},
           Case{d / "out/disk.img", U::AcquisitionImage,
                "Choose a new acquisition filename ending in .kld.img"},
           Case{d / "out/disk.img", U::AcquisitionRawSource, "ok"},
           Case{d / ("out/" + ext180), U::ExtOutput, "ok"},
           Case{d / ("out/" + ext180 + "e"), U::ExtOutput, "EXT output name too long"},
           Case{d / ("out/" + astral), U::ExtOutput, "ok"},
           Case{d / ("out/" + astral + "e"), U::ExtOutput, "EXT output name too long"},
           Case{d / ("out/" + ext180 + "e"), U::AcquisitionRawSource, "ok"},
           Case{d / "out/CON.bin", U::ExtOutput, "ok"},
           Case{d / "out/CON.kld.img", U::AcquisitionImage, "ok"},
           Case{d / "out/CON.bin", U::AcquisitionRawSource, "ok"},
           Case{d / "out/../out/x.bin", U::ExtOutput, "Unsafe split RAW path component"},
       })
    EXPECT_EQ(outcome(check_output_path(c.path, c.use, nullptr)), c.want) << c.path;
}

TEST(OutputPath, EveryFolderIsHeldAndTheFileLeftAlone) {
  ScratchDir d;
  fs::create_directories(d / "out/deeper");
  // Leads to a real folder, so the refusal below is about the link and not about a missing target.
  fs::create_directory_symlink(d / "out", d / "link");
  d.file("out/file", 1);
  // The file's own name is not looked at: a FIFO there stays unopened.
  ASSERT_EQ(::mkfifo((d / "out/deeper/x.kld.img").c_str(), 0600), 0);
  // The doubled slash and the "." vanish in the canonical form, so the parent path below is the
  // plain one.
  auto plan =
      check_output_path(d / "out//deeper/./x.kld.img", OutputPathUse::AcquisitionImage, nullptr);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->parent_path, d / "out/deeper");
  EXPECT_EQ(plan->file_name, "x.kld.img");
  // One handle for each component of the parent and one for "/": a parent such as
  // "/tmp/x/out/deeper" gives 4 + 1 = 5.
  EXPECT_EQ(plan->directories.size(),
            check_canonical_path(d / "out/deeper")->components.size() + 1);

  const std::string not_plain =
      "Split RAW requires regular files and non-reparse directory components";
  // A link to a folder and a plain file used as a folder are refused with the same text.
  EXPECT_EQ(outcome(check_output_path(d / "link/x.bin", OutputPathUse::ExtOutput, nullptr)),
            not_plain);
  EXPECT_EQ(outcome(check_output_path(d / "out/file/x.bin", OutputPathUse::ExtOutput, nullptr)),
            not_plain);
  // The walk stops at the first folder that is absent, so the text names "missing" and not "more".
  EXPECT_EQ(
      outcome(check_output_path(d / "out/missing/more/x.bin", OutputPathUse::ExtOutput, nullptr)),
      "Cannot open split RAW directory " + (d / "out/missing") +
          ": No such file or directory (os error 2)");
  // The hook is set before the call and the path is otherwise acceptable, so only the cancellation
  // can refuse it.
  zephrin::block::FlagCancelHook cancel;
  cancel.cancel();
  EXPECT_EQ(outcome(check_output_path(d / "out/x.bin", OutputPathUse::ExtOutput, &cancel)),
            "Source verification cancelled");
}

// A lock that records the disks it was asked for.
struct RecordingLock {
  // Not owned. The call operator is const and the lock may be copied, so the record is kept
  // outside it.
  std::vector<DiskSet>* asked;
  std::expected<std::string, std::string> operator()(const DiskSet& disks) const {
    asked->push_back(disks);
    return std::string("reserved");
  }
};

TEST(OutputPathFolderDisk, AMissingFolderIsJudgedByItsNearestAncestor) {
  ScratchDir d;
  std::vector<DiskSet> asked;
  // Neither "new" nor "deeper" exists, so the climb ends at the scratch folder, whose disks are
  // expected below.
  auto r = output_folder_disk(d / "new/deeper", RecordingLock{&asked});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], lsblk_disks_of(d.path()));
  EXPECT_FALSE(asked[0].empty());

  // A folder on "another disk" by the fake topology.
  fs::create_directories(d / "second");
  auto fake = FakeDiskTopology::parse(d / "second" + "=77,78;" + d / "ram" + "=memory");
  // Must exist before the query on "ram/x"; otherwise the climb would go past it and judge the
  // scratch folder instead.
  fs::create_directories(d / "ram");
  asked.clear();
  EXPECT_TRUE(output_folder_disk(d / "second/a/b", RecordingLock{&asked}, *fake));
  // Both disks arrive in a single call, as one set.
  EXPECT_EQ(asked, (std::vector<DiskSet>{{77, 78}}));

  // A folder in memory lies on no disk: a valid output with nothing to
  // reserve, so the lock is not asked.
  asked.clear();
  for (const std::string& folder : {std::string("/dev/shm/kld-out"), d / "ram/x"}) {
    auto in_memory = output_folder_disk(folder, RecordingLock{&asked}, *fake);
    ASSERT_TRUE(in_memory) << folder << ": " << in_memory.error();
    // The empty string is the default-constructed reservation; had the lock been called, it would
    // have answered "reserved".
    EXPECT_EQ(*in_memory, "") << folder;
    EXPECT_EQ(output_folder_disk_set(folder, *fake), DiskSet{}) << folder;
  }
  EXPECT_TRUE(asked.empty());
  // "/proc" exists but has no block device behind it. That is an error, unlike the empty set a
  // folder in memory gives.
  EXPECT_EQ(outcome(output_folder_disk_set("/proc/kld-out")),
            "Cannot identify physical disk of /proc: file system has no block device");
  // A relative path runs out of parents: "kld-no-such-folder/out" leads to "kld-no-such-folder"
  // and then to nothing. The empty path has no parent at all.
  for (const char* nowhere : {"", "kld-no-such-folder/out"})
    EXPECT_EQ(outcome(output_folder_disk_set(nowhere)), "Output folder is unavailable") << nowhere;
  // The length of 6 keeps the NUL and the "x" in the view. "/tmp" itself exists, so the refusal
  // can only come from the test for a NUL.
  EXPECT_EQ(outcome(output_folder_disk_set(std::string_view("/tmp\0x", 6))),
            "Output folder is unavailable");
}

TEST(OutputPathFolderDisk, TheCacheFolderMustBeOffTheSourceDisks) {
  ScratchDir d;
  fs::create_directories(d / "second");
  auto fake = FakeDiskTopology::parse(d / "second" + "=77");
  const DiskSet source = lsblk_disks_of(d.path());
  // An empty source set would overlap nothing, and the refusals below would have no meaning.
  ASSERT_FALSE(source.empty());
  const std::string overlap =
      "Configured cache overlaps the source physical disk. Choose a different disk in Settings.";
  // "cache" does not exist, so the scratch folder is judged, which lies on the source's own disks.
  EXPECT_EQ(outcome(check_cache_location(source, d / "cache/sessions", *fake)), overlap);
  EXPECT_EQ(outcome(check_cache_location(source, d / "second/sessions", *fake)), "ok");
  // The same folder as in the line before, now with its disk 77 as the source: the answer depends
  // on both sets.
  EXPECT_EQ(outcome(check_cache_location({77}, d / "second/sessions", *fake)), overlap);
  EXPECT_EQ(outcome(check_cache_location(source, "/dev/shm/sessions", *fake)), "ok");
  // An empty setting is an error of its own, not a folder without disks.
  EXPECT_EQ(outcome(check_cache_location(source, "", *fake)), "Cache path unavailable");
  EXPECT_EQ(outcome(check_cache_location(source, "/proc/x", *fake)),
            "Cannot identify physical disk of /proc: file system has no block device");
}

}  // namespace
}  // namespace kld::engine
