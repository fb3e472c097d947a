// Rebuilding a reopened session's entries on the volumes of the real reopen
// fixture (sfdisk, mkfs.fat and mtools, mkntfs and ntfs-3g), with mmls for
// the partition starts and icat for a deleted file's content.
#include "engine/cache/cache_revalidate.h"

#include <gtest/gtest.h>

#include <set>

#include "base/digest.h"
#include "base/hex.h"
#include "engine/cache/cache_reopen_test_support.h"
#include "engine/cache/cache_reverify.h"
#include "engine/sources/image_session.h"
#include "engine/sources/prepare_source.h"
#include "engine/store/candidate_row.h"

namespace kld::engine {
namespace {

using namespace testing;
using zephrin::fs::CarvedObject;

const std::string& image() { return reopen_image(); }
const SavedScan& saved() { return saved_reopen_scan(); }

// Gives back the detail itself when the notice is missing, so a failed comparison with "yes"
// prints the text that was found.
std::string ends_with_notice(const std::string& detail) {
  const std::string notice = CACHED_METADATA_NOTICE;
  return detail.size() >= notice.size() && detail.ends_with(notice) ? "yes" : detail;
}

// Runs the full reopen with the session's own disks as the reservation, then compares every
// rebuilt row with the one the scan produced, in the same order.
TEST(Revalidate, UnchangedSessionRebuildsEveryRowOnItsVolume) {
  const SavedScan& s = saved();
  ASSERT_FALSE(s.entries.empty());
  ASSERT_TRUE(s.spec.disks);
  const auto digest = [] {
    return command_output("sha256sum " + shell_quote(image()) + " | cut -c1-64").value_or("");
  };
  // Hashed before and after the reopen: equal digests show that the image was not changed by it.
  const std::string before = digest();
  const ReopenedCache cache{1, s.spec, s.entries.size(), pass_over(s.entries)};
  auto rows = check_reopened_source(cache, *s.spec.disks, ScanControl::create(), session_probes());
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), s.rows.size());
  EXPECT_EQ(digest(), before);
  // A failed hash command yields an empty string on both sides, which would compare equal; the
  // length of 64 hex digits rules that out.
  EXPECT_EQ(before.size(), 64u);

  // The set drops duplicates and sorts ascending, so its text can be compared with the partition
  // starts as mmls lists them.
  std::set<std::uint64_t> bases;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const store::CandidateEntry& got = (*rows)[i];
    const store::CandidateEntry& was = s.rows[i];
    EXPECT_EQ(got.candidate, was.candidate) << i;
    EXPECT_EQ(got.label, was.label);
    EXPECT_EQ(got.base, was.base);
    EXPECT_EQ(got.directory, was.directory);
    EXPECT_TRUE(got.provider) << i;
    EXPECT_EQ(ends_with_notice(got.row.detail), "yes");
    // The notice is the only difference allowed, so the rest of the row can be compared whole.
    store::CandidateRow expected = was.row;
    expected.detail += CACHED_METADATA_NOTICE;
    EXPECT_EQ(got.row, expected) << got.row.name;
    bases.insert(got.base);
  }
  // Every partition holding a file system, as mmls places it; the extended
  // container gives none.
  auto starts = command_output("mmls " + shell_quote(image()) +
                               " | awk '/FAT16|NTFS/ { printf \"%d \", $3 * 512 }'");
  ASSERT_TRUE(starts);
  std::string ours;
  // Written as awk prints it, each number followed by a space: a partition at sector 2048 gives
  // "1048576 " on both sides.
  for (std::uint64_t b : bases) ours += std::to_string(b) + " ";
  EXPECT_EQ(ours, *starts);
}

// Checks content rather than metadata: the deleted file is read through the rebuilt row's provider
// and compared with what icat extracts for the same NTFS record.
TEST(Revalidate, RebuiltDeletedNtfsFileReadsAsIcatDoes) {
  const SavedScan& s = saved();
  const ReopenedCache cache{1, s.spec, s.entries.size(), pass_over(s.entries)};
  auto rows = check_reopened_source(cache, *s.spec.disks, ScanControl::create(), session_probes());
  ASSERT_TRUE(rows) << rows.error();
  int compared = 0;
  for (const store::CandidateEntry& row : *rows) {
    const auto* ntfs = std::get_if<zephrin::fs::NtfsObject>(&row.candidate.filesystem_object);
    if (!ntfs || row.directory || row.candidate.original_name != "old.txt") continue;
    auto stream = row.provider->open_verified(row.candidate);
    ASSERT_TRUE(stream);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE((*stream)->read_to_end(bytes));
    // icat takes the partition offset in sectors, hence the base in bytes divided by 512.
    auto oracle =
        command_output("icat -o " + std::to_string(row.base / 512) + " " + shell_quote(image()) +
                       " " + std::to_string(ntfs->record) + " | sha256sum | cut -c1-64");
    ASSERT_TRUE(oracle);
    EXPECT_EQ(kld::base::sha256_hex(bytes), *oracle);
    EXPECT_EQ(bytes.size(), 5000u);
    ++compared;
  }
  // Without this count the test would pass if the filter above matched no row at all.
  EXPECT_EQ(compared, 1);
}

// The context of one pass over the views of `path`'s source.
struct Pass {
  explicit Pass(const std::string& path, std::shared_ptr<SourceSpec> spec)
      : reader(*open_source_reader(*open_raw_image_file(path))) {
    views = build_volume_views(reader, detect_filesystem_kind(*reader), false, session_probes());
    ctx.spec = std::move(spec);
    // The context points into this object's own `views`, so a Pass must stay where it was built;
    // in a copy the pointer would still lead to the first object.
    ctx.volumes = &views;
  }
  zephrin::block::SharedSource reader;
  VolumeViews views;
  RevalidationContext ctx;
};

// An entry with just what the volume and extent checks read, plus a carved type; `directory` is
// left for the caller to set.
Entry carved_at(std::string label, std::uint64_t base, std::uint64_t offset,
                std::optional<std::uint64_t> size) {
  Entry e;
  e.candidate.filesystem_object = CarvedObject{offset, "jpeg", "jpg"};
  e.candidate.logical_size = size;
  e.label = std::move(label);
  e.base = base;
  return e;
}

// Table of container checks on one small image. Each case expects either "ok" and one row, or an
// exact refusal and no row.
TEST(Revalidate, ContainerVolumesMustStillHoldTheEntry) {
  ScratchDir dir;
  const std::string small = dir.file("small.img", 10'000);
  // A container session: its volume is the container's logical bytes.
  auto container = std::make_shared<SourceSpec>();
  // An empty descriptor is enough, because the rebuild only asks whether `vhd` is set.
  container->vhd = std::make_shared<VhdDescriptor>();
  auto split = std::make_shared<SourceSpec>();
  // A split source is not counted as a container, so its entries skip the extent check and a lost
  // volume is noticed only when a provider is opened.
  split->split = std::make_shared<SplitDescriptor>();
  struct Case {
    const char* name;
    std::shared_ptr<SourceSpec> spec;
    Entry entry;
    std::string expected;
  };
  // 100 bytes at offset 0 would fit, so the refusal can only come from the directory flag.
  Entry directory = carved_at("RAW source", 0, 0, 100);
  directory.directory = true;
  // The image has 10,000 bytes: 4096 + 4096 = 8192 fits, 5904 + 4096 ends exactly at the end and
  // 8192 + 4096 = 12,288 runs past it. Unchecked, UINT64_MAX - 10 + 4096 would wrap to 4085 and
  // look as if it fitted.
  const Case cases[] = {
      {"fits", container, carved_at("RAW source", 0, 4096, 4096), "ok"},
      {"ends at the end", container, carved_at("RAW source", 0, 5904, 4096), "ok"},
      {"past the end", container, carved_at("RAW source", 0, 8192, 4096), CONTAINER_EXTENT_EXCEEDS},
      {"no size", container, carved_at("RAW source", 0, 0, std::nullopt), CONTAINER_EXTENT_EXCEEDS},
      {"size 0", container, carved_at("RAW source", 0, 0, 0), CONTAINER_EXTENT_EXCEEDS},
      {"wraps", container, carved_at("RAW source", 0, UINT64_MAX - 10, 4096),
       CONTAINER_EXTENT_EXCEEDS},
      {"carved directory", container, directory, CONTAINER_EXTENT_EXCEEDS},
      {"partition gone", container, carved_at("Partition 2", 1'048'576, 0, 1),
       CONTAINER_PARTITION_GONE},
      {"volume at another base", container, carved_at("RAW source", 512, 0, 1),
       CONTAINER_PARTITION_GONE},
      {"split RAW finds it gone later", split, carved_at("Partition 2", 1'048'576, 0, 1),
       CACHED_PARTITION_GONE},
      {"split RAW extent not a container's", split, carved_at("RAW source", 0, 8192, 4096), "ok"},
  };
  // A new Pass for each case starts with no rows and no providers, so no case can lean on what
  // another one opened.
  for (const Case& c : cases) {
    Pass pass(small, c.spec);
    EXPECT_EQ(outcome(revalidate_cached_entries(pass.ctx, c.entry)), c.expected) << c.name;
    EXPECT_EQ(pass.ctx.rows.size(), c.expected == "ok" ? 1u : 0u) << c.name;
  }
}

// Damages one NTFS volume in a copy of the image: its metadata entries must be refused, while
// carved entries on the same volume still get a provider.
TEST(Revalidate, VolumeWithoutItsFileSystemKeepsOnlyCarvedEntries) {
  const SavedScan& s = saved();
  ScratchDir dir;
  const std::string copy = dir / "copy.img";
  ASSERT_TRUE(run("cp " + shell_quote(image()) + " " + shell_quote(copy)));
  const Entry* ntfs_file = nullptr;
  // There is no break, so the last deleted NTFS file is the one used; its base also decides which
  // sector of the copy is zeroed.
  for (const Entry& e : s.entries)
    if (e.candidate.filesystem == zephrin::fs::FileSystemKind::Ntfs && !e.directory &&
        e.candidate.deleted)
      ntfs_file = &e;
  ASSERT_NE(ntfs_file, nullptr);
  // The NTFS boot sector and its backup zeroed.
  ASSERT_TRUE(run("dd if=/dev/zero of=" + shell_quote(copy) +
                  " bs=512 count=1 conv=notrunc seek=" + std::to_string(ntfs_file->base / 512)));
  auto spec = std::make_shared<SourceSpec>(s.spec);
  Pass pass(copy, spec);
  // This refusal, and not the one for a lost partition, shows that the volume itself was still
  // found in the partition table.
  EXPECT_EQ(outcome(revalidate_cached_entries(pass.ctx, *ntfs_file)), CACHED_FILESYSTEM_UNREADABLE);
  const Entry carved = carved_at(ntfs_file->label, ntfs_file->base, 4096, 512);
  EXPECT_EQ(outcome(revalidate_cached_entries(pass.ctx, carved)), "ok");
  // The second call finds the provider that the first one stored under the same key, which the
  // pointer comparison below relies on.
  EXPECT_EQ(outcome(revalidate_cached_entries(pass.ctx, carved)), "ok");
  ASSERT_EQ(pass.ctx.rows.size(), 2u);
  // One carving source for the volume, shared by its rows.
  EXPECT_EQ(pass.ctx.rows[0].provider, pass.ctx.rows[1].provider);
  EXPECT_EQ(ends_with_notice(pass.ctx.rows[0].row.detail), "yes");
}

TEST(Revalidate, AGivenUpEntryBuildsTheSameRowAsACopiedOne) {
  // The pass hands each entry over, so its members move into the row; the
  // row must be the one a copy of the entry gives, photo included.
  const SavedScan& s = saved();
  auto spec = std::make_shared<SourceSpec>(s.spec);
  Pass copied(image(), spec), taken(image(), spec);
  // Each `e` is a copy, because the saved scan is shared between tests and must keep its members
  // when `e` is moved from.
  for (Entry e : s.entries) {
    e.photo = PhotoMetadata{};
    e.photo->status = "read";
    e.photo->make = "Maker of a camera with a long name";
    // Copied before the move: `e` can no longer serve as the reference afterwards, so the checks
    // below compare with `kept`.
    const Entry kept = e;
    ASSERT_EQ(outcome(revalidate_cached_entries(copied.ctx, kept)), "ok");
    ASSERT_EQ(outcome(revalidate_cached_entries(taken.ctx, std::move(e))), "ok");
    const store::CandidateEntry& a = copied.ctx.rows.back();
    const store::CandidateEntry& b = taken.ctx.rows.back();
    EXPECT_EQ(b.row, a.row) << kept.label;
    EXPECT_EQ(b.candidate, kept.candidate);
    EXPECT_EQ(b.label, kept.label);
    // Has to stop the test here, since the next line dereferences the photo. The rows hold photos
    // by pointer, so the values are compared and not the addresses.
    ASSERT_TRUE(b.row.photo);
    EXPECT_EQ(*b.row.photo, *kept.photo);
  }
  EXPECT_EQ(taken.ctx.rows.size(), s.entries.size());
}

TEST(Revalidate, OneFileSystemPerVolumeAndACancelEndsThePass) {
  const SavedScan& s = saved();
  auto spec = std::make_shared<SourceSpec>(s.spec);
  Pass pass(image(), spec);
  // All entries go through one context, as in a real pass, so the maps fill up across entries.
  for (const Entry& e : s.entries) ASSERT_EQ(outcome(revalidate_cached_entries(pass.ctx, e)), "ok");
  // Distinct pairs of label and base among the entries that are not directories. Ten files on one
  // partition count once, and the context must hold exactly as many file systems.
  std::set<VolumeKey> volumes;
  for (const Entry& e : s.entries)
    if (!e.directory) volumes.insert(VolumeKey{e.label, e.base});
  EXPECT_EQ(pass.ctx.filesystems.size(), volumes.size());

  Pass cancelled(image(), spec);
  cancelled.ctx.control = ScanControl::create();
  // Stopped before the first entry: the rebuild checks the control before anything else, so no
  // volume is opened and no row is added.
  cancelled.ctx.control->request_stop();
  EXPECT_EQ(outcome(revalidate_cached_entries(cancelled.ctx, s.entries.front())),
            "Source verification cancelled");
  EXPECT_TRUE(cancelled.ctx.rows.empty());
  EXPECT_EQ(outcome(check_optional_cancel(nullptr)), "ok");
}

// Wraps the image in a fixed VHD, scans it as a container, then reopens that session from entries
// made out of the scanned rows.
TEST(Revalidate, ContainerSessionRebuildsOnTheImagesVolumes) {
  ScratchDir dir;
  const std::string vhd = dir / "reopen.vhd";
  ASSERT_TRUE(run("qemu-img convert -f raw -O vpc -o subformat=fixed " + shell_quote(image()) +
                  " " + shell_quote(vhd)));
  const ScanControlPtr control = ScanControl::create();
  auto backing = open_vhd_backing_file(vhd, control);
  ASSERT_TRUE(backing) << backing.error();
  // Copied out before `backing` is moved into the registration; the same set later serves as the
  // reservation of each reopen.
  const DiskSet disks = backing->stamp.disks;
  auto registered = prepare_vhd_source(std::move(*backing), disks, control);
  ASSERT_TRUE(registered) << registered.error();

  RecordingSink sink;
  ScanEnvironment env;
  env.probes = session_probes();
  auto scanned = run_scan(*registered, ScanMode{ScanModeCode::Quick, 0}, default_scan_settings(),
                          control, sink, env);
  ASSERT_TRUE(scanned) << scanned.error();
  // The container must show the same number of rows as the bare image did.
  ASSERT_EQ(sink.rows.size(), saved().rows.size());
  // As a saved cache holds it: the session flag is never stored.
  SourceSpec stored = *sink.rows.front().spec;
  // Cleared here, so finding it true on the rebuilt rows proves that the reopen set it.
  stored.vhd_reconnect_verified = false;
  std::vector<Entry> entries;
  for (const auto& row : sink.rows) entries.push_back(entry_of(row));

  const auto reopen = [&](std::vector<Entry> list) {
    // Braced initialisers are evaluated left to right, so the size is read before the list is
    // moved from.
    const ReopenedCache cache{2, stored, list.size(), pass_over(std::move(list))};
    return check_reopened_source(cache, disks, ScanControl::create(), session_probes());
  };
  auto rows = reopen(entries);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), entries.size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ((*rows)[i].row.id, sink.rows[i].row.id);
    EXPECT_EQ(ends_with_notice((*rows)[i].row.detail), "yes");
    EXPECT_TRUE((*rows)[i].spec->vhd_reconnect_verified);
  }

  // Entries that name no volume of the image, or reach past theirs.
  std::vector<Entry> gone = entries;
  // Only the last entry is altered: the ones before it still rebuild, yet the whole reopen has to
  // fail. The base becomes 67584 * 512 = 34,603,008.
  gone.back().label = "Partition 3";
  gone.back().base = 67584ull * 512;
  EXPECT_EQ(outcome(reopen(gone)), CONTAINER_PARTITION_GONE);
  std::vector<Entry> past = entries;
  const Entry& last = entries.back();
  // The volume exists, but the extent starts at 16 MiB (16,777,216), beyond its end, so the extent
  // check refuses it rather than the volume lookup.
  past.push_back(carved_at(last.label, last.base, 16ull << 20, 4096));
  EXPECT_EQ(outcome(reopen(past)), CONTAINER_EXTENT_EXCEEDS);
}

}  // namespace
}  // namespace kld::engine
