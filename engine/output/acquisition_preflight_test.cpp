/*
 * Runs the preflight checks against zero-filled memory sources, folders on the real file system
 * and a faked disk topology. Disk numbers can thus be chosen freely, while links, locks and name
 * lookups behave as the system makes them. Expected texts are mostly compared with the header's
 * constants, so a case fails if the right refusal comes from the wrong check.
 */
#include "engine/output/acquisition_preflight.h"

#include <gtest/gtest.h>

#include "engine/output/acquisition_test_support.h"
#include "zephrin/block/failing_range_test_support.h"
#include "zephrin/block/memory.h"

namespace kld::engine {
namespace {

using testing::AcquisitionFolders;
using zephrin::block::MemorySource;
using zephrin::block::testing::FailingRange;

// All bytes are equal, so samples of one length share one digest; the offsets are what tell them
// apart in these tests.
std::shared_ptr<const MemorySource> zeros(std::uint64_t length) {
  return std::make_shared<MemorySource>(std::vector<std::uint8_t>(length));
}

// Counted in sectors of 512 bytes so that the cases read as small numbers; the loop multiplies
// them out.
struct SampleCase {
  std::uint64_t sectors;
  std::uint32_t sample_sectors;
  std::vector<std::uint64_t> at;  // sector offsets
};

TEST(acquisition_samples, TakesUpToFiveEquallyLongSpreadSamples) {
  // For 500 sectors a fifth is 100. For 1024 a fifth would be 204, which the byte limit cuts to
  // 128, and the offsets are 896 * i / 4. For 2 the five offsets fall together into two. For 7 the
  // products 6 * i / 4 are rounded down, hence the uneven steps.
  const SampleCase cases[] = {
      {500, 100, {0, 100, 200, 300, 400}},
      {1024, 128, {0, 224, 448, 672, 896}},
      {2, 1, {0, 1}},
      {7, 1, {0, 1, 3, 4, 6}},
  };
  for (const SampleCase& c : cases) {
    auto source = zeros(c.sectors * 512);
    auto samples = select_identity_samples(*source, ScanControl::create());
    ASSERT_TRUE(samples) << c.sectors << ": " << samples.error();
    // Stops the test on a wrong count, since the loop below indexes the samples by the expected
    // list.
    ASSERT_EQ(samples->size(), c.at.size()) << c.sectors;
    for (std::size_t i = 0; i < c.at.size(); ++i) {
      EXPECT_EQ((*samples)[i].offset, c.at[i] * 512) << c.sectors;
      EXPECT_EQ((*samples)[i].len, c.sample_sectors * 512) << c.sectors;
      const std::vector<std::uint8_t> z(c.sample_sectors * 512);
      EXPECT_EQ((*samples)[i].digest, kld::base::sha256(z));
    }
  }
}

TEST(acquisition_samples, RefusesASourceTooSmallOrTooUnreadable) {
  // One sector is the shortest sample, and two must fit, so 512 bytes cannot be enough.
  auto one = select_identity_samples(*zeros(512), ScanControl::create());
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), SOURCE_TOO_SMALL_TEXT);

  // Unreadable samples are skipped; two readable ones are enough.
  auto holes = std::make_shared<FailingRange>(zeros(500 * 512), 0, 300 * 512);
  // The samples would start at sectors 0, 100, 200, 300 and 400. The first three fall in the
  // failing range, so the first one kept is at 300.
  auto two = select_identity_samples(*holes, ScanControl::create());
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].offset, 300u * 512);

  // Now only the sample at sector 400 can be read, one short of the two required.
  auto mostly = std::make_shared<FailingRange>(zeros(500 * 512), 0, 400 * 512);
  auto few = select_identity_samples(*mostly, ScanControl::create());
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error(), TOO_FEW_SAMPLES_TEXT);
}

// Takes a string piece because the names below repeat characters of several bytes, which the fill
// constructor of std::string cannot do.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// A source folder that went away while held reads as the source becoming
// unavailable, with the system's text after it; other refusals keep theirs.
TEST(acquisition_source, AFolderThatWentAwayIsTheSourceUnavailable) {
  using kld::platform::IoError;
  struct Case {
    BackingError error;
    std::string text;
  };
  // ENOTCONN and ENODEV count as gone, the second also when wrapped in an OpenDirectory error with
  // a path. ENOSPC is a system error that does not, and the last case is built without any system
  // error.
  const Case cases[] = {
      {BackingError::system(IoError::from_errno(ENOTCONN)),
       "Acquisition source unavailable: " + IoError::from_errno(ENOTCONN).with_code()},
      {BackingError(BackingError::Kind::OpenDirectory, IoError::from_errno(ENODEV), "/media/x"),
       "Acquisition source unavailable: " +
           BackingError(BackingError::Kind::OpenDirectory, IoError::from_errno(ENODEV), "/media/x")
               .message()},
      {BackingError::system(IoError::from_errno(ENOSPC)),
       BackingError::system(IoError::from_errno(ENOSPC)).message()},
      {BackingError(BackingError::Kind::ParentPathChanged), "Split RAW parent path changed"},
  };
  for (const Case& c : cases) EXPECT_EQ(acquisition_source_error_text(c.error), c.text);
  // 107 is ENOTCONN on Linux. The table above builds its expected text with the same library, so
  // this line pins the number itself.
  EXPECT_NE(BackingError::system(IoError::from_errno(ENOTCONN)).message().find("os error 107"),
            std::string::npos);
}

TEST(acquisition_names, TheImageNameLeavesRoomForTheMapName) {
  AcquisitionFolders f;
  struct Case {
    std::string name;
    bool accepted;
  };
  // The four-byte character counts as two units and the three-byte one as one unit, so bytes and
  // units part. 61 of the former make 130 units but 252 bytes: the byte count alone refuses it.
  const Case cases[] = {
      {repeat("a", 240) + ".kld.img", true},                 // 248 units
      {repeat("a", 241) + ".kld.img", false},                // 249 units
      {repeat("\xF0\x9F\x98\x80", 60) + ".kld.img", true},   // 120 + 8 units, 248 bytes
      {repeat("\xF0\x9F\x98\x80", 61) + ".kld.img", false},  // 252 bytes
      // 98 units, but 278 bytes: the map name would pass NAME_MAX.
      {repeat("\xE2\x82\xAC", 90) + ".kld.img", false},
      {repeat("\xE2\x82\xAC", 80) + ".kld.img", true},  // 248 bytes
  };
  for (const Case& c : cases) {
    auto out =
        validate_acquisition_filename(f.image_path(c.name), ScanControl::create(), f.topology());
    if (c.accepted) {
      ASSERT_TRUE(out) << c.name.size() << ": " << out.error();
      EXPECT_EQ(out->image_name, c.name);
      EXPECT_EQ(out->map_name(), c.name + ".kldmap");
      EXPECT_EQ(out->topology.disks, DiskSet{testing::DESTINATION_DISK});
    } else {
      ASSERT_FALSE(out) << c.name.size();
      EXPECT_EQ(out.error(), NAME_TOO_LONG_TEXT) << c.name.size();
    }
  }
  // Two units for the first character and one each for the other two make 4. The literal is split
  // because a following "a" would otherwise be read as part of the hex escape.
  EXPECT_EQ(utf16_units("\xF0\x9F\x98\x80"
                        "a\xC3\xA9"),
            4u);
}

TEST(acquisition_names, RefusesANameThatIsNotANewImageName) {
  AcquisitionFolders f;
  // The bare suffix has no name in front of it, and the last name is that of a map, which must not
  // be taken as an image. All three give the same text.
  for (const char* name : {"disk.img", ".kld.img", "disk.kld.img.kldmap"}) {
    auto out =
        validate_acquisition_filename(f.image_path(name), ScanControl::create(), f.topology());
    ASSERT_FALSE(out) << name;
    EXPECT_EQ(out.error(), "Choose a new acquisition filename ending in .kld.img") << name;
  }
}

TEST(acquisition_destination, MustLieOnAnotherPhysicalDisk) {
  AcquisitionFolders f;
  f.write_source(64 * 512);
  auto spec = f.source_spec();
  ASSERT_TRUE(spec) << spec.error();
  using Entry = kld::platform::testing::FakeDiskTopology::Entry;
  struct Case {
    const char* what;
    Entry destination;
    std::string expected;  // empty: accepted
  };
  // One shared disk is enough to refuse, even if the destination also lies on another. Memory has
  // no disks at all and must not pass as different.
  const Case cases[] = {
      {"another disk", {f.destination_dir(), Entry::Answer::Disks, {9}}, ""},
      {"the source's disk",
       {f.destination_dir(), Entry::Answer::Disks, {testing::SOURCE_DISK}},
       std::string(DIFFERENT_DISK_TEXT)},
      {"one disk shared",
       {f.destination_dir(), Entry::Answer::Disks, {3, testing::SOURCE_DISK}},
       std::string(DIFFERENT_DISK_TEXT)},
      {"memory",
       {f.destination_dir(), Entry::Answer::Memory, {}},
       std::string(DIFFERENT_DISK_TEXT)},
  };
  for (const Case& c : cases) {
    // Built anew for each case: the source keeps its disk and only the destination's answer
    // changes.
    kld::platform::testing::FakeDiskTopology topology(
        {{f.source_dir(), Entry::Answer::Disks, {testing::SOURCE_DISK}}, c.destination});
    auto check = check_acquisition_destination_disk(*spec, f.image_path(), false,
                                                    ScanControl::create(), topology);
    if (c.expected.empty()) {
      ASSERT_TRUE(check) << c.what << ": " << check.error();
      EXPECT_EQ(check->source_disks, DiskSet{testing::SOURCE_DISK});
      // Free space comes from the real file system behind the folder, not from the fake topology,
      // so no exact number can be expected.
      EXPECT_GT(check->free_bytes, 0u);
    } else {
      ASSERT_FALSE(check) << c.what;
      EXPECT_EQ(check.error(), c.expected) << c.what;
    }
  }
}

TEST(acquisition_destination, AnExistingImageOrMapIsRefusedUnlessResuming) {
  for (const char* present : {"disk.kld.img", "disk.kld.img.kldmap"}) {
    // Fresh folders in each round ensure that only one of the two files is present, which shows
    // that either alone is refused.
    AcquisitionFolders f;
    f.write_source(64 * 512);
    auto spec = f.source_spec();
    ASSERT_TRUE(spec) << spec.error();
    testing::write_file(f.destination_dir() + "/" + present, {1, 2, 3});
    auto check = check_acquisition_destination_disk(*spec, f.image_path(), false,
                                                    ScanControl::create(), f.topology());
    ASSERT_FALSE(check) << present;
    EXPECT_EQ(check.error(), EXISTING_ACQUISITION_TEXT) << present;
    // The same leftover file is still there; only the resume argument differs.
    EXPECT_TRUE(check_acquisition_destination_disk(*spec, f.image_path(), true,
                                                   ScanControl::create(), f.topology()));
  }
}

TEST(acquisition_files, OpensOnlyPlainSingleLinkFilesUnderTheOutputDirectory) {
  AcquisitionFolders f;
  auto out = validate_acquisition_filename(f.image_path(), ScanControl::create(), f.topology());
  ASSERT_TRUE(out) << out.error();
  // The result must stay open: its exclusive lock is what refuses the next open.
  auto made = open_acquisition_file(*out, AcquisitionFileKind::Image, true, true, f.topology());
  ASSERT_TRUE(made) << made.error();
  // Written, the file is shared with nobody.
  auto second = open_acquisition_file(*out, AcquisitionFileKind::Image, false, false, f.topology());
  // flock locks belong to the open file, not the process, so a second open conflicts even within
  // this test.
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().starts_with("Cannot open acquisition disk.kld.img: "))
      << second.error();
  // Created new only once.
  auto again = open_acquisition_file(*out, AcquisitionFileKind::Image, true, true, f.topology());
  ASSERT_FALSE(again);
  // The exact text shows that the name was refused by the open itself, before the lock still held
  // by the first file came into play.
  EXPECT_EQ(again.error(), "Cannot open acquisition disk.kld.img: File exists");
  const Digest32 identity = made->identity;
  // Closing releases the exclusive lock, so the read-only open below can take its shared one.
  made->fd.reset();
  auto reread = open_acquisition_file(*out, AcquisitionFileKind::Image, false, false, f.topology());
  ASSERT_TRUE(reread) << reread.error();
  // The digest must survive closing and reopening in another mode, or a later run could not
  // recognise its own file.
  EXPECT_EQ(reread->identity, identity);
  reread->fd.reset();

  // A second link, a final symbolic link, a directory.
  ASSERT_EQ(::link(f.image_path().c_str(), (f.destination_dir() + "/other").c_str()), 0);
  // The name is still right, but the file now has two links, and single_link_file_id refuses that.
  auto linked = open_acquisition_file(*out, AcquisitionFileKind::Image, false, false, f.topology());
  EXPECT_FALSE(linked);
  // The target exists and is a regular file, so the refusal must come from not following the link.
  ASSERT_EQ(::symlink("other", (f.image_path() + ".kldmap").c_str()), 0);
  auto through_link =
      open_acquisition_file(*out, AcquisitionFileKind::Map, false, false, f.topology());
  ASSERT_FALSE(through_link);
  EXPECT_TRUE(through_link.error().starts_with("Cannot open acquisition disk.kld.img.kldmap: "));
  ::unlink((f.image_path() + ".kldmap").c_str());
  ASSERT_EQ(::mkdir((f.image_path() + ".kldmap").c_str(), 0700), 0);
  // A directory can be opened for reading, so the open succeeds and the refusal comes from the
  // file kind check, as the exact text below shows.
  auto directory =
      open_acquisition_file(*out, AcquisitionFileKind::Map, false, false, f.topology());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "Acquisition disk.kld.img.kldmap is not a regular file");
}

}  // namespace
}  // namespace kld::engine
