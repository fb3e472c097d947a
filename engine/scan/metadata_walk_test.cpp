// The metadata walks: which entries become items and how they are prepared
// (FAT and exFAT volumes laid out by hand, the NTFS fixtures), loops, depth,
// first clusters the volume does not hold, implausible exFAT lengths, the
// path filter, the two item filters, and the run control.
#include "engine/scan/metadata_walk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "engine/scan/walks_test_support.h"
#include "engine/sources/interactive_scope.h"
#include "zephrin/block/failing_range_test_support.h"
#include "zephrin/block/slice.h"
#include "zephrin/exfat/exfat_test_support.h"
#include "zephrin/fat/fat_test_support.h"

namespace kld::engine {
namespace {

using testing::collect;
using testing::open_volume;
using testing::with_path;
using zephrin::fat::testing::mark_deleted;
using zephrin::fat::testing::named_slots;
using zephrin::fat::testing::short_slot;
using FatVolumeBuilder = zephrin::fat::testing::TestVolume;

std::vector<std::string> paths_of(const std::vector<WalkItem>& items) {
  std::vector<std::string> out;
  for (const WalkItem& i : items)
    out.push_back(i ? i->candidate.original_path.value_or("?") : "error: " + i.error().message());
  return out;
}

std::vector<std::array<std::uint8_t, 32>> deleted(std::vector<std::array<std::uint8_t, 32>> slots) {
  mark_deleted(slots);
  return slots;
}

// \Documents (live) with \Documents\DEEP, a deleted \Old stuff holding a
// deleted file and a live-looking one, a deleted and a live file in the
// root, a live file whose long name is "." and a volume label.
struct Tree {
  FatVolumeBuilder v = zephrin::fat::testing::fat16_volume(5000, 1);
  Tree() {
    v.add_root({short_slot("VOLLABEL   ", 0x08, 0, 0)});
    v.add_root(named_slots(u"Documents", "DOCUME~1   ", 0x10, 10, 0));
    v.add_root(deleted(named_slots(u"Old stuff", "OLDSTU~1   ", 0x10, 30, 0)));
    v.add_root({short_slot("ROOT    TXT", 0x20, 60, 700)});
    v.add_root(deleted(named_slots(u"Gone.txt", "GONE    TXT", 0x20, 70, 900)));
    v.add_root(named_slots(u".", "DOT~1      ", 0x20, 80, 5));
    v.chain({10});
    v.add_dir(10, v.dots(10, 0));
    v.add_dir(10, named_slots(u"Report.pdf", "REPORT  PDF", 0x20, 40, 100));
    v.add_dir(10, {short_slot("DEEP       ", 0x10, 12, 0)});
    v.add_dir(10, deleted(named_slots(u"Draft.doc", "DRAFT   DOC", 0x20, 90, 300)));
    v.chain({12});
    v.add_dir(12, v.dots(12, 10));
    v.add_dir(12, {short_slot("LEAF    TXT", 0x20, 0, 0)});
    v.add_dir(30, v.dots(30, 0));
    v.add_dir(30, deleted(named_slots(u"Letter.doc", "LETTER  DOC", 0x20, 50, 3000)));
    v.add_dir(30, {short_slot("KEPT    TXT", 0x20, 55, 10)});
  }
  SharedVolumeFileSystem volume() const { return open_volume(v.source()); }
};

TEST(MetadataWalk, FatDeletedEntriesAndDirectories) {
  Tree t;
  const auto items = collect(open_metadata_walk(t.volume(), nullptr, std::nullopt, true, false));
  EXPECT_EQ(paths_of(items),
            (std::vector<std::string>{"\\Old stuff", "\\Gone.txt", "\\Old stuff\\Letter.doc",
                                      "\\Documents\\Draft.doc"}));
  const WalkCandidate& dir = *items[0];
  EXPECT_TRUE(dir.is_directory);
  EXPECT_TRUE(dir.candidate.deleted);
  EXPECT_FALSE(dir.candidate.logical_size);
  EXPECT_EQ(dir.candidate.health, zephrin::fs::unassessed_health(DELETED_DIRECTORY_REASON));
  for (std::size_t i = 1; i < items.size(); ++i) {
    EXPECT_FALSE(items[i]->is_directory);
    EXPECT_TRUE(items[i]->candidate.evidence.metadata_only);  // fast: metadata only
  }
  // Without the fast flag deleted files get the full checks.
  const auto full = collect(open_metadata_walk(t.volume(), nullptr, std::nullopt, false, false));
  ASSERT_EQ(full.size(), 4u);
  EXPECT_FALSE(full[1]->candidate.evidence.metadata_only);
  EXPECT_TRUE(full[0]->candidate.evidence.metadata_only);  // directories stay metadata
}

TEST(MetadataWalk, FatLiveFilesOutsideDeletedDirectories) {
  Tree t;
  const auto items = collect(open_metadata_walk(t.volume(), nullptr, std::nullopt, true, true));
  EXPECT_EQ(paths_of(items),
            (std::vector<std::string>{"\\Old stuff", "\\ROOT.TXT", "\\Gone.txt", "\\.",
                                      "\\Old stuff\\Letter.doc", "\\Documents\\Report.pdf",
                                      "\\Documents\\Draft.doc", "\\Documents\\DEEP\\LEAF.TXT"}));
  const RecoveryCandidate& live = items[1]->candidate;
  EXPECT_FALSE(live.deleted);
  EXPECT_TRUE(live.evidence.metadata_only);
  EXPECT_EQ(live.evidence.allocation, zephrin::fs::AllocationEvidence{});
  EXPECT_EQ(live.health, zephrin::fs::unassessed_health(LIVE_METADATA_REASON));
  const auto& notes = live.evidence.diagnostics;
  EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                          [](const auto& d) { return d.message == INCOMPLETE_NAME_NOTE; }),
            0);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().message, LIVE_METADATA_NOTE);
  EXPECT_EQ(notes.back().severity, zephrin::fs::DiagnosticSeverity::Info);
  // KEPT.TXT is not deleted but lies in a deleted folder: not a live file.
  EXPECT_TRUE(with_path(items, "\\Old stuff\\KEPT.TXT").empty());
}

TEST(MetadataWalk, LoopsAndFirstClustersAreEnteredOnce) {
  FatVolumeBuilder v = zephrin::fat::testing::fat16_volume(5000, 1);
  v.add_root(deleted({short_slot("A          ", 0x10, 10, 0)}));
  v.add_root(deleted({short_slot("Z0         ", 0x10, 0, 0)}));
  v.add_root(deleted({short_slot("Z1         ", 0x10, 1, 0)}));
  v.add_root(deleted({short_slot("ZX         ", 0x10, 5002, 0)}));
  v.add_root(deleted({short_slot("C          ", 0x10, 20, 0)}));
  v.add_root(deleted({short_slot("D          ", 0x10, 20, 0)}));
  v.add_dir(10, deleted({short_slot("B          ", 0x10, 10, 0)}));  // back to A
  v.add_dir(10, deleted({short_slot("IN-A    TXT", 0x20, 100, 10)}));
  v.add_dir(20, deleted({short_slot("IN-C    TXT", 0x20, 101, 10)}));
  const auto items =
      collect(open_metadata_walk(open_volume(v.source()), nullptr, std::nullopt, true, false));
  // D shares C's cluster, B loops back to A: each cluster is read once, and
  // the directories that point at clusters the volume lacks are listed only.
  EXPECT_EQ(paths_of(items),
            (std::vector<std::string>{"\\?", "\\?0", "\\?1", "\\?X", "\\?", "\\?", "\\?\\?N-C.TXT",
                                      "\\?\\?", "\\?\\?N-A.TXT"}));
  for (std::size_t i : {0, 1, 2, 3, 4, 5, 7}) EXPECT_TRUE(items[i]->is_directory) << i;
}

TEST(MetadataWalk, Depth128IsListedNotEntered) {
  // D1 .. D131, D(k) at cluster 10 + k holding a file F(k) and D(k+1).
  FatVolumeBuilder v = zephrin::fat::testing::fat16_volume(5000, 1);
  v.add_root({short_slot("D1         ", 0x10, 11, 0)});
  for (std::uint32_t k = 1; k <= 131; ++k) {
    v.chain({10 + k});
    v.add_dir(10 + k, {short_slot(fmt::format("F{:<10}", k), 0x20, 0, 0),
                       short_slot(fmt::format("D{:<10}", k + 1), 0x10, 11 + k, 0)});
  }
  const auto items =
      collect(open_metadata_walk(open_volume(v.source()), nullptr, std::nullopt, true, true));
  ASSERT_EQ(items.size(), 128u);  // F1 (depth 1) .. F128 (depth 128)
  const std::string& deepest = *items.back()->candidate.original_path;
  EXPECT_EQ(std::count(deepest.begin(), deepest.end(), '\\'), 129);
  EXPECT_TRUE(deepest.ends_with("\\D128\\F128"));
}

TEST(MetadataWalk, UnreadableDirectoriesAreErrorItems) {
  Tree t;
  t.v.source()->fail_range(t.v.cluster_offset(10), 512);
  const auto items = collect(open_metadata_walk(t.volume(), nullptr, std::nullopt, true, false));
  ASSERT_EQ(items.size(), 4u);
  EXPECT_FALSE(items[3]);  // \Documents, after the deleted folder
  EXPECT_EQ(items[3].error().kind(), FsError::Kind::Block);
  // The root unread: one error item and the end.
  t.v.source()->fail_range(t.v.root_offset(), 32);
  const auto root = collect(open_metadata_walk(t.volume(), nullptr, std::nullopt, true, false));
  ASSERT_EQ(root.size(), 1u);
  EXPECT_FALSE(root[0]);
}

TEST(MetadataWalk, PathFilterAndItemFilters) {
  Tree t;
  const auto docs = collect(
      open_metadata_walk(t.volume(), nullptr, std::vector<std::string>{"Documents"}, true, true));
  EXPECT_EQ(paths_of(docs),
            (std::vector<std::string>{"\\Documents\\Report.pdf", "\\Documents\\Draft.doc",
                                      "\\Documents\\DEEP\\LEAF.TXT"}));
  const auto files =
      collect(file_only_walk(open_metadata_walk(t.volume(), nullptr, std::nullopt, true, false)));
  EXPECT_EQ(files.size(), 3u);
  const auto dirs = collect(
      directory_only_walk(open_metadata_walk(t.volume(), nullptr, std::nullopt, true, false)));
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0]->candidate.original_path, "\\Old stuff");

  // Error items pass both filters and count when skipping.
  t.v.source()->fail_range(t.v.cluster_offset(10), 512);
  const auto errors = collect(
      directory_only_walk(open_metadata_walk(t.volume(), nullptr, std::nullopt, true, false)));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_FALSE(errors[1]);
  auto walk = open_metadata_walk(t.volume(), nullptr, std::nullopt, true, false);
  auto third = walk->nth(3);
  ASSERT_TRUE(third);
  EXPECT_FALSE(*third);
  EXPECT_FALSE(walk->next());
  EXPECT_EQ(open_metadata_walk(t.volume(), nullptr, std::nullopt, true, false)->skip(10), 4u);
}

TEST(MetadataWalk, ExFatLengthsChecksumsAndDeletedDirectories) {
  using zephrin::exfat::testing::FileSpec;
  zephrin::exfat::testing::TestVolume t(64);
  FileSpec big(u"big.bin", 20, 4096ull * 1000);  // more clusters than the volume has
  big.deleted = true;
  t.add_file(zephrin::exfat::testing::TestVolume::ROOT, big);
  FileSpec small(u"small.bin", 21, 100);
  small.deleted = true;
  t.add_file(zephrin::exfat::testing::TestVolume::ROOT, small);
  FileSpec dir(u"old", 30, 4096);
  dir.attributes = zephrin::exfat::ATTR_DIRECTORY;
  dir.deleted = true;
  t.add_file(zephrin::exfat::testing::TestVolume::ROOT, dir);
  FileSpec inner(u"inner.txt", 31, 10);
  inner.deleted = true;
  t.add_file(30, inner);
  FileSpec live(u"live.txt", 22, 10);
  t.add_file(zephrin::exfat::testing::TestVolume::ROOT, live);
  FileSpec damaged(u"damaged.txt", 23, 10);
  const std::uint64_t at = t.add_file(zephrin::exfat::testing::TestVolume::ROOT, damaged);
  t.bytes[at + 2] ^= 0xFF;  // its set checksum no longer matches
  const auto items =
      collect(open_metadata_walk(open_volume(t.source()), nullptr, std::nullopt, false, true));
  ASSERT_EQ(items.size(), 5u);
  ASSERT_FALSE(items[0]);
  EXPECT_EQ(items[0].error().message(),
            "malformed exFAT file length: Invalid file length in \\big.bin");
  EXPECT_EQ(items[1]->candidate.original_path, "\\small.bin");
  EXPECT_TRUE(items[2]->is_directory);
  EXPECT_FALSE(items[2]->candidate.logical_size);
  EXPECT_EQ(items[2]->candidate.health, zephrin::fs::unassessed_health(DELETED_DIRECTORY_REASON));
  EXPECT_EQ(items[3]->candidate.original_path, "\\live.txt");  // not \damaged.txt
  EXPECT_FALSE(items[3]->candidate.deleted);
  EXPECT_EQ(items[4]->candidate.original_path, "\\old\\inner.txt");
}

TEST(MetadataWalk, RunControlEndsWithoutAnErrorItem) {
  Tree t;
  auto control = ScanControl::create();
  auto walk = open_metadata_walk(t.volume(), control, std::nullopt, true, true);
  ASSERT_TRUE(walk->next());
  control->request_stop();
  EXPECT_FALSE(walk->next());
  EXPECT_FALSE(walk->next());

  // A pause holds the walk until the control runs again.
  auto paused = ScanControl::create();
  ASSERT_TRUE(paused->pause());
  auto held = open_metadata_walk(t.volume(), paused, std::nullopt, true, true);
  auto first = std::async(std::launch::async, [&] { return held->next(); });
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_TRUE(paused->resume());
  auto item = first.get();
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->candidate.original_path, "\\Old stuff");

  // Inside an interactive scope that has ended the walk stops at once, and
  // a pause does not hold a live scope.
  auto fg = ScanControl::create();
  auto token = std::make_shared<std::atomic<bool>>(true);
  begin_interactive_scope(fg, FOREGROUND_LANE_BUDGET, token);
  EXPECT_TRUE(collect(open_metadata_walk(t.volume(), fg, std::nullopt, true, true)).empty());
  token->store(false);
  ASSERT_TRUE(fg->pause());
  EXPECT_EQ(collect(open_metadata_walk(t.volume(), fg, std::nullopt, true, true)).size(), 8u);
  end_interactive_scope();
}

TEST(MetadataWalk, NtfsRecordRules) {
  auto volume = open_volume(testing::open_fixture("ntfs", "undelete.img"));
  ASSERT_TRUE(volume);
  const auto items = collect(open_metadata_walk(volume, nullptr, std::nullopt, true, true));
  ASSERT_FALSE(items.empty());
  for (const WalkItem& i : items) {
    ASSERT_TRUE(i);  // every record of the intact $MFT reads
    const RecoveryCandidate& c = i->candidate;
    const auto& id = std::get<zephrin::fs::NtfsObject>(c.filesystem_object);
    if (!c.deleted) {
      EXPECT_GE(id.record, 16u);
      EXPECT_FALSE(id.stream);
      EXPECT_FALSE(c.original_path->starts_with("\\$Extend\\"));
      EXPECT_FALSE(c.path_uncertain);
      EXPECT_EQ(c.health, zephrin::fs::unassessed_health(LIVE_METADATA_REASON));
    }
  }
  const auto dir = with_path(items, "\\gone-dir");
  ASSERT_EQ(dir.size(), 1u);
  EXPECT_TRUE(dir[0]->is_directory);
  EXPECT_FALSE(dir[0]->candidate.logical_size);
  EXPECT_EQ(with_path(items, "\\keep\\survivor.txt").size(), 1u);
  EXPECT_FALSE(with_path(items, "\\keep\\survivor.txt")[0]->candidate.deleted);
  EXPECT_EQ(with_path(items, "\\keep\\single-run.bin").size(), 1u);
  EXPECT_TRUE(with_path(items, "\\keep\\single-run.bin")[0]->candidate.deleted);
  // Without live files only deleted ones come, and a filter keeps one folder.
  const auto deleted_only = collect(open_metadata_walk(volume, nullptr, std::nullopt, true, false));
  for (const WalkItem& i : deleted_only) EXPECT_TRUE(i->candidate.deleted);
  const auto gone = collect(
      open_metadata_walk(volume, nullptr, std::vector<std::string>{"gone-dir"}, true, false));
  ASSERT_FALSE(gone.empty());
  for (const WalkItem& i : gone)
    EXPECT_TRUE(
        path_starts_with(*i->candidate.original_path, std::vector<std::string>{"gone-dir"}, 1))
        << *i->candidate.original_path;
  auto hinted = open_metadata_walk(volume, nullptr, std::nullopt, true, false);
  EXPECT_FALSE(hinted->size_hint().upper);
  while (hinted->next()) {
  }
  EXPECT_EQ(hinted->size_hint().upper, 0u);
}

// An MFT record that cannot be read is an error item where its candidates
// would be: cut inside the $MFT, the records before the cut keep their rows
// and each record after it is an error item; a record that fails to read in
// the middle costs only its own rows.
TEST(MetadataWalk, NtfsRecordsThatCannotBeReadAreErrorItems) {
  const auto image = testing::open_fixture("ntfs", "undelete.img");
  ASSERT_TRUE(image);
  const auto whole =
      collect(open_metadata_walk(open_volume(image), nullptr, std::nullopt, true, false));
  const auto record_of = [](const WalkItem& i) {
    return std::get<zephrin::fs::NtfsObject>(i->candidate.filesystem_object).record;
  };
  const auto volume = open_volume(image);
  ASSERT_TRUE(volume);
  const auto& ntfs = *volume->ntfs->volume();
  const auto offset_of = [&](std::uint64_t record) {
    return ntfs.boot_sector.mft_lcn * ntfs.cluster_size() + record * ntfs.record_size();
  };
  // Record 72 holds the fourth deleted file; 70 the second.
  const std::uint64_t records = ntfs.mft_reader.data_stream.length() / ntfs.record_size();
  auto cut = zephrin::block::new_slice_source(image, 0, offset_of(72));
  ASSERT_TRUE(cut);
  const auto short_items =
      collect(open_metadata_walk(open_volume(*cut), nullptr, std::nullopt, true, false));
  std::vector<std::string> want;
  for (const WalkItem& i : whole)
    if (record_of(i) < 72) want.push_back(*i->candidate.original_path);
  ASSERT_EQ(want.size(), 5u);
  want.insert(want.end(), records - 72, "error: read out of bounds");
  std::vector<std::string> got = paths_of(short_items);
  for (std::string& p : got)
    if (p.starts_with("error: read out of bounds")) p = "error: read out of bounds";
  EXPECT_EQ(got, want);

  const auto failing = collect(
      open_metadata_walk(open_volume(std::make_shared<zephrin::block::testing::FailingRange>(
                             image, offset_of(70), 512)),
                         nullptr, std::nullopt, true, false));
  ASSERT_EQ(failing.size(), whole.size());
  for (std::size_t k = 0; k < whole.size(); ++k) {
    SCOPED_TRACE(k);
    if (record_of(whole[k]) == 70) {
      ASSERT_FALSE(failing[k]);
      EXPECT_EQ(failing[k].error().kind(), FsError::Kind::Block);
    } else {
      ASSERT_TRUE(failing[k]);
      EXPECT_EQ(failing[k]->candidate.filesystem_object, whole[k]->candidate.filesystem_object);
    }
  }
}

}  // namespace
}  // namespace kld::engine
