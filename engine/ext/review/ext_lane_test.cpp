// EXT work in the lane on copies of real images: the ordinary-image rule,
// the partition choice, every change between registration and inspection
// (touch, a late byte with its time put back, a file moved over), the lane's
// own time limit and the stop checks.
#include "engine/ext/review/ext_lane.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/ext/review/ext_evidence_scan.h"
#include "engine/ext/review/ext_lane_test_support.h"
#include "engine/ext/review/ext_scan_document.h"
#include "engine/ext/volume/ext_test_support.h"
#include "engine/scan/interactive_lane.h"
#include "engine/sources/raw_image_lock.h"
#include "engine/sources/source_open.h"
#include "zephrin/block/fingerprint.h"

namespace kld::engine::ext {
namespace {

using testing::ExtLaneImage;
using testing::fixture_path;
using zephrin::volume::PartitionEntry;
using zephrin::volume::PartitionType;

// The offset follows from the index, entry 5 lying at 5 MiB, so a found offset shows which index
// was picked.
PartitionEntry entry(std::uint32_t index, PartitionType type) {
  PartitionEntry e;
  e.index = index;
  e.partition_type = type;
  e.offset = index * 1'048'576ull;
  return e;
}

// Indexes 1 to 4 exist in the list but are extended containers or the protective entry, so they
// must answer like 7 and 0, which have no entry at all.
TEST(ExtLane, FindPartitionEntry) {
  const std::vector<PartitionEntry> entries = {
      entry(1, PartitionType::mbr(0x05)), entry(2, PartitionType::mbr(0x0F)),
      entry(3, PartitionType::mbr(0x85)), entry(4, PartitionType::mbr(0xEE)),
      entry(5, PartitionType::mbr(0x83)), entry(6, PartitionType::gpt(kld::base::Uuid{})),
      entry(5, PartitionType::mbr(0x0C))};
  struct Case {
    std::uint32_t index;
    std::optional<std::uint64_t> offset;
  };
  const std::vector<Case> cases = {{1, std::nullopt}, {2, std::nullopt},     {3, std::nullopt},
                                   {4, std::nullopt}, {5, 5 * 1'048'576ull}, {6, 6 * 1'048'576ull},
                                   {7, std::nullopt}, {0, std::nullopt}};
  for (const Case& c : cases) {
    const auto found = find_partition_entry(entries, c.index);
    // Comparing presence first makes it valid to read the expected offset below whenever something
    // was found.
    ASSERT_EQ(found.has_value(), c.offset.has_value()) << c.index;
    if (found) {
      EXPECT_EQ(found->offset, *c.offset) << c.index;
    }
  }
}

// Sets a file's access and modification times back to what they were.
void restore_times(const std::string& path, const struct stat& st) {
  // The access time comes first and the modification time second, as utimensat expects. Both keep
  // their nanoseconds; a time cut to seconds could trip the modification time test and hide the
  // check a case is after.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // A failed assert leaves only this helper; the calling change goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Each change is built to pass the earlier checks and be caught by one later one, which is why
// every case expects a different text.
TEST_F(ExtLaneImage, ChangesBetweenRegistrationAndInspection) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> change;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const std::string&) {}, "ok:0"},
      {"touched",
       [](const std::string& p) {
         // Only the time moves; size, identity and content stay, so the first comparison must
         // answer.
         const auto t = std::filesystem::last_write_time(p);
         std::filesystem::last_write_time(p, t + std::chrono::seconds(5));
       },
       std::string(EXT_IMAGE_CHANGED)},
      {"last MiB byte, time put back",
       [](const std::string& p) {
         struct stat st {};
         // The times are taken before the write, as these are the ones the record holds.
         ASSERT_EQ(::stat(p.c_str(), &st), 0);
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         // Overwrites one byte 100 bytes before the end. The size stays the same and the byte lies
         // in the last MiB, which the fingerprint covers.
         f.seekp(st.st_size - 100);
         f.put('\x5a');
         // Closing writes out the buffered byte, which sets a new modification time. It must come
         // before restore_times, or the late write would undo the restored time.
         f.close();
         restore_times(p, st);
       },
       std::string(EXT_IMAGE_FINGERPRINT_CHANGED)},
      {"another file moved over, same size and time",
       [this](const std::string& p) {
         struct stat st {};
         ASSERT_EQ(::stat(p.c_str(), &st), 0);
         // The second file comes from the same fixture, so size and content agree and only the
         // file identity can tell the two apart.
         const std::string other = copy("census-clean.img", "other.img");
         restore_times(other, st);
         // The rename stays within one directory, so the moved file keeps its own inode and the
         // time just set.
         std::filesystem::rename(other, p);
       },
       std::string(EXT_IMAGE_IDENTITY_CHANGED)},
  };
  for (const Case& c : cases) {
    // A fresh copy and a fresh record for each case keep earlier changes out of it.
    const std::string path = copy("census-clean.img");
    const SourceSpec spec = registered(path);
    c.change(path);
    EXPECT_EQ(inspect(spec), c.result) << c.what;
  }
}

TEST_F(ExtLaneImage, PartitionSelection) {
  const SourceSpec spec = registered(copy("mbr-ext4.img"));
  // Seen as a whole, this image begins with a partition table and not with an EXT volume, so the
  // index builder refuses it.
  EXPECT_EQ(inspect(spec), "No EXT superblock in selected RAW view");
  // The base in the answer is the partition's byte offset, 1 MiB.
  EXPECT_EQ(inspect(spec, 1), "ok:1048576");
  EXPECT_EQ(inspect(spec, 9), EXT_PARTITION_UNAVAILABLE);
  // Selecting 0 differs from selecting nothing: it is looked up in the table and not found.
  EXPECT_EQ(inspect(spec, 0), EXT_PARTITION_UNAVAILABLE);
}

TEST_F(ExtLaneImage, OrdinaryRawImageRule) {
  const SourceSpec plain = registered(copy("census-clean.img"));
  // A device is told by what it is, wherever its name lies.
  const std::string block_node = plain.path + ".block";
  // Making a block node needs the privilege to create devices; without it the test ends here.
  ASSERT_EQ(::mknod(block_node.c_str(), S_IFBLK | 0600, makedev(7, 253)), 0);
  // The unchanged record must pass first, so that each refusal below is due to its single change.
  EXPECT_TRUE(is_ordinary_raw_image(plain));
  struct Case {
    const char* what;
    std::function<void(SourceSpec&)> change;
  };
  const std::vector<Case> cases = {
      {"a volume", [](SourceSpec& s) { s.volume = true; }},
      {"a device", [](SourceSpec& s) { s.image = false; }},
      {"a block device", [&](SourceSpec& s) { s.path = block_node; }},
      {"a device node", [](SourceSpec& s) { s.path = "/dev/null"; }},
      {"a mapped acquisition", [](SourceSpec& s) { s.mapped_acquisition_digest = Digest32{}; }},
  };
  for (const Case& c : cases) {
    SourceSpec spec = plain;
    c.change(spec);
    EXPECT_FALSE(is_ordinary_raw_image(spec)) << c.what;
    // The entry point must give the same answer as the rule, before any of the file checks can
    // reply with another text.
    EXPECT_EQ(inspect(spec), EXT_ORDINARY_RAW_REQUIRED) << c.what;
  }
}

TEST_F(ExtLaneImage, LaneTimeLimitWinsOverTheStepsStop) {
  const SourceSpec spec = registered(copy("census-clean.img"));
  const auto control = ScanControl::create();
  // Only the time is shortened; bytes and reads keep their usual limits, so nothing else can end
  // the lane.
  const LaneBudget short_lane{EXT_LANE_BUDGET.max_bytes, EXT_LANE_BUDGET.max_reads,
                              std::chrono::milliseconds(1)};
  auto r = run_preview_lane(control, short_lane, nullptr, [&] {
    // The deadline passes before the step asks its first stop check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return inspect_ext_metadata(control, control, spec, std::nullopt);
  });
  ASSERT_FALSE(r);
  // Whatever stop text the step returned, the lane's own time text must be the one the caller
  // gets.
  EXPECT_EQ(r.error(), PREVIEW_TIME_EXCEEDED);
  // A read budget the EXT code runs out of answers its own stop text.
  const LaneBudget few{EXT_LANE_BUDGET.max_bytes, 3, EXT_LANE_BUDGET.time_limit};
  auto f = run_preview_lane(control, few, nullptr, [&] {
    return inspect_ext_metadata(control, control, spec, std::nullopt);
  });
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), EXT_STOP_TEXT);
}

// Runs outside a lane, so the two controls alone decide. A paused or cancelled caller must stop
// the step but leave the image check untouched.
TEST(ExtLane, StopChecks) {
  struct Case {
    const char* what;
    std::function<void(ScanControl& lane, ScanControl& caller)> set;
    bool image_stop, step_stop;
  };
  const std::vector<Case> cases = {
      {"both running", [](ScanControl&, ScanControl&) {}, false, false},
      {"lane cancelled", [](ScanControl& l, ScanControl&) { l.request_stop(); }, true, true},
      {"caller paused", [](ScanControl&, ScanControl& c) { c.pause(); }, false, true},
      {"caller cancelled", [](ScanControl&, ScanControl& c) { c.request_stop(); }, false, true},
  };
  for (const Case& c : cases) {
    // New controls for each case, because a pause or stop request would otherwise last into the
    // next one.
    auto lane = ScanControl::create();
    auto caller = ScanControl::create();
    c.set(*lane, *caller);
    EXPECT_EQ(ext_image_stop_check(*lane), c.image_stop) << c.what;
    EXPECT_EQ(ext_step_stop_check(*lane, *caller), c.step_stop) << c.what;
  }
}

}  // namespace
}  // namespace kld::engine::ext
