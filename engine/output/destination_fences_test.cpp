/*
 * Checks the output fences against a made-up disk layout, so the results do not depend on the
 * machine's own disks. The fixture creates real folders in a temporary directory, and a
 * FakeDiskTopology says which disk numbers each one lies on. Sources built by image_source point
 * at that topology and start with a session check that passes, so a test changes just the part it
 * is about. The tests climb from the disks of a source, to the comparison with a destination, to
 * the acknowledgement, and end with the folders created for a row.
 */
#include "engine/output/destination_fences.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "engine/output/output_test_support.h"
#include "engine/source_records/virtual_partition.h"
#include "platform/fake_topology_test_support.h"
#include "platform/temp_dir_test_support.h"

namespace kld::engine {
namespace {

using kld::platform::testing::FakeDiskTopology;
using kld::platform::testing::TempDir;
using testing::write_text;

// Spelled out again instead of using DESTINATION_OVERLAPS_SOURCE, so that a change to the wording
// in the header fails here.
constexpr std::string_view OVERLAP =
    "Destination overlaps the source physical disk. Select another disk or explicitly "
    "acknowledge the overwrite risk.";

// The SHA-256 of a text as sha256sum prints it.
std::string sha256sum_of(const std::string& text) {
  // The text travels through a file, so names such as "a:b" or ".." need no shell quoting.
  TempDir d;
  write_text(d / "in", text);
  std::string cmd = "sha256sum '" + (d / "in") + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  // The digest is the first 64 characters of the output line; the file name after it is left
  // unread. If the command prints nothing the result is empty, and the expected folder names built
  // from it no longer match.
  std::array<char, 65> buf{};
  const std::size_t n = std::fread(buf.data(), 1, 64, p);
  ::pclose(p);
  return std::string(buf.data(), n);
}

// A source image on "disk 2", a destination folder on disks 2 and 4 and one
// on disk 5, one in memory and one without a block device.
class destination_fences : public ::testing::Test {
 protected:
  destination_fences()
      : topology(*FakeDiskTopology::parse(root.path() + "/src=2;" + root.path() + "/both=2,4;" +
                                          root.path() + "/other=5;" + root.path() + "/ram=memory;" +
                                          root.path() + "/nfs=none")) {
    // The topology only assigns disk numbers to paths; the folders must also exist, since a
    // destination that is no existing folder is refused before disks matter.
    for (const char* d : {"src", "both", "other", "ram", "nfs"})
      std::filesystem::create_directory(root / d);
    write_text(root / "src/disk.img", "image");
  }

  // `recorded` stands for the disks noted when the source was scanned. The default {2} agrees with
  // the topology's entry for src; another set plays a source that moved, and nullopt one whose
  // disks were never noted.
  OutputSource image_source(std::optional<DiskSet> recorded = DiskSet{2}) {
    OutputSource s = testing::unaliased_source(root / "src/disk.img", /*image=*/true);
    std::const_pointer_cast<SourceSpec>(s.spec)->disks = recorded;
    s.verify_session_source = [](const SourceSpec&) -> std::expected<void, std::string> {
      return {};
    };
    s.topology = &topology;
    return s;
  }

  // Must stay declared before topology: members are initialized in declaration order, and
  // topology's initializer reads root.path().
  TempDir root;
  FakeDiskTopology topology;
};

TEST_F(destination_fences, DriveAndImageIdentities) {
  // Drives are block device nodes here; a name that is none, such as another
  // system's drive form, has no disk to tell.
  for (const char* path :
       {"\\\\.\\PhysicalDrive3", "\\\\.\\physicaldrive3", "/nonexistent/drive"}) {
    OutputSource s = image_source();
    auto spec = std::make_shared<SourceSpec>();
    spec->path = path;
    s.spec = spec;
    EXPECT_FALSE(physical_disk_identity(s).has_value()) << path;
  }
  // The image file lies in src, which the topology puts on disk 2.
  EXPECT_EQ(physical_disk_identity(image_source()), DiskSet{2});

  // An image descriptor answers through its backing files, errors unchanged.
  OutputSource vhd = image_source();
  vhd.backing_disks = [](const SourceSpec&) -> std::optional<std::expected<DiskSet, std::string>> {
    return std::unexpected(std::string("Image backing identity changed during verification"));
  };
  EXPECT_EQ(physical_disk_identity(vhd).error(),
            "Image backing identity changed during verification");
  // The image file itself still lies on disk 2, so {1, 3} can only come from the backing files.
  vhd.backing_disks = [](const SourceSpec&) -> std::optional<std::expected<DiskSet, std::string>> {
    return DiskSet{1, 3};
  };
  EXPECT_EQ(physical_disk_identity(vhd), (DiskSet{1, 3}));
}

TEST_F(destination_fences, DestinationChecks) {
  write_text(root / "other/file", "x");
  // The target "gone" is never created, so this link leads nowhere, while "linked" leads to a real
  // folder on disk 5 and is accepted as a destination.
  std::filesystem::create_symlink(root / "other/gone", root / "other/dangling");
  std::filesystem::create_symlink(root / "other", root / "linked");
  struct Case {
    std::string destination;
    std::optional<DiskSet> recorded;
    std::expected<bool, std::string> want;
  };
  // One shared disk is enough for an overlap: "both" on {2, 4} meets a source on {2}, "other" on
  // {5} does not. The record is compared with the present disks as well: with {3} recorded and the
  // image now on 2, the check fails although disk 5 is neither of them.
  const Case cases[] = {
      {root / "other", DiskSet{2}, false},
      {root / "linked", DiskSet{2}, false},
      {root / "both", DiskSet{2}, true},
      {root / "src", DiskSet{2}, true},
      {root / "other/file", DiskSet{2}, std::unexpected("Select an existing destination folder")},
      {root / "other/dangling", DiskSet{2},
       std::unexpected("Select an existing destination folder")},
      {root / "other", std::nullopt,
       std::unexpected("Source disk topology was not verified at scan time. Rescan first.")},
      {root / "other", DiskSet{3}, std::unexpected("Source disk identity changed. Rescan first.")},
      // A folder in memory lies on no disk: it shares none with the source.
      {root / "ram", DiskSet{2}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_destination_disk(image_source(c.recorded), c.destination), c.want)
        << c.destination;

  // The destination on disk 5 would pass, so the error shows that a source which fails its session
  // check gets no answer about disks, and that its text comes through unchanged.
  OutputSource stale = image_source();
  stale.verify_session_source = [](const SourceSpec&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Source image changed. Start a new scan."));
  };
  EXPECT_EQ(check_destination_disk(stale, root / "other").error(),
            "Source image changed. Start a new scan.");
}

TEST_F(destination_fences, TheAcknowledgement) {
  auto vp = image_source();
  std::const_pointer_cast<SourceSpec>(vp.spec)->virtual_partition =
      std::make_shared<VirtualDescriptor>();
  struct Case {
    std::string destination;
    bool allow;
    bool virtual_partition;
    std::optional<std::string> refusal;
  };
  const std::string nfs_text =
      "Cannot identify physical disk of " + (root / "nfs") + ": file system has no block device";
  // The acknowledgement lifts both kinds of refusal, a shared disk and a disk that cannot be told,
  // but for a virtual partition it lifts neither. A virtual partition is not refused outright: on
  // "other" and "ram" it passes like any other source.
  const Case cases[] = {
      {root / "other", false, false, std::nullopt},
      {root / "both", false, false, std::string(OVERLAP)},
      {root / "both", true, false, std::nullopt},
      {root / "both", true, true, std::string(OVERLAP)},
      {root / "other", true, true, std::nullopt},
      {root / "nfs", false, false, nfs_text},
      {root / "nfs", true, false, std::nullopt},
      {root / "nfs", true, true, nfs_text},
      {root / "ram", false, false, std::nullopt},
      {root / "ram", true, false, std::nullopt},
      {root / "ram", false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = require_destination_allowed(c.virtual_partition ? vp : image_source(), c.destination,
                                         c.allow);
    if (c.refusal) {
      ASSERT_FALSE(r) << c.destination;
      EXPECT_EQ(r.error(), *c.refusal) << c.destination;
    } else {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(r) << c.destination << ": " << r.error();
    }
  }
}

TEST_F(destination_fences, FolderLevels) {
  kld::store::CandidateEntry row;
  row.row.name = "photo.jpg";
  // One level of each kind: "a:b" holds a character that gets replaced, ".." would climb out of
  // the destination and gets a substitute name, and "sub" is kept as it is, without a hash.
  row.row.folders = {"a:b", "..", "sub"};
  const std::string dest = root / "other";
  auto folder = prepare_output_directory(row, dest, /*preserve=*/true, false, image_source());
  ASSERT_TRUE(folder) << folder.error();
  // The hash is taken from the original name, not the safe one, so two originals that become the
  // same safe name still get different folders.
  const std::string want = dest + "/a_b_" + sha256sum_of("a:b").substr(0, 12) + "/recovered_" +
                           sha256sum_of("..").substr(0, 12) + "/sub";
  EXPECT_EQ(*folder, want);
  EXPECT_TRUE(std::filesystem::is_directory(want));
  // Again: the levels exist already.
  EXPECT_EQ(prepare_output_directory(row, dest, true, false, image_source()), want);
  // Without preserve a file row goes to the destination, a directory row
  // into its own folder.
  EXPECT_EQ(prepare_output_directory(row, dest, false, false, image_source()), dest);
  row.directory = true;
  row.row.name = "Holiday";
  EXPECT_EQ(prepare_output_directory(row, dest, false, false, image_source()), dest + "/Holiday");

  // Levels that are not plain folders.
  std::filesystem::create_symlink(root / "both", root / "other/jump");
  write_text(root / "other/plain", "x");
  row.directory = false;
  // "jump" leads to a folder that shares disk 2 with the source, yet the refusal names the link: a
  // link is turned down for what it is, before its target's disks are compared.
  row.row.folders = {"jump"};
  EXPECT_EQ(prepare_output_directory(row, dest, true, false, image_source()).error(),
            "Destination contains a symbolic link");
  row.row.folders = {"plain"};
  EXPECT_EQ(prepare_output_directory(row, dest, true, false, image_source()).error(),
            "Destination component is not a directory");

  // A level that lands on the source's disk is fenced after it is made.
  TempDir other_root;
  // "hot" lies inside "other" but on another disk, as a mount point would. The destination itself
  // passes the fence, so only a check of the level can catch it.
  FakeDiskTopology split_topology = *FakeDiskTopology::parse(
      root.path() + "/src=2;" + root.path() + "/other=5;" + root.path() + "/other/hot=2");
  OutputSource s = image_source();
  s.topology = &split_topology;
  row.row.folders = {"hot", "deeper"};
  EXPECT_EQ(prepare_output_directory(row, dest, true, false, s).error(), OVERLAP);
  // The fence on "hot" stops the walk before the next level is created; checking only the finished
  // path would already have put "deeper" on the source's disk.
  EXPECT_FALSE(std::filesystem::exists(dest + "/hot/deeper"));
}

}  // namespace
}  // namespace kld::engine
