// Deleted-record candidates, the candidate source and the file-system
// answers of NtfsUndeleteSource, on the ntfs-3g undelete fixture (copied into
// memory so a test can change bytes) and on small hand-made values.
#include "zephrin/ntfs/undelete.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include "zephrin/block/failing_range_test_support.h"
#include "zephrin/block/memory.h"
#include "zephrin/fs/candidate_source_test_support.h"
#include "zephrin/ntfs/candidate_source.h"

namespace zephrin::ntfs {
namespace {

using zephrin::fs::Extent;
using zephrin::fs::NtfsObject;

// Callers get an empty vector when the file can't be opened. The checks here are EXPECT because
// gtest's ASSERT macros work only in functions returning void, so the size assertion in the
// fixture's SetUp is what stops a test that has no image.
std::vector<std::uint8_t> fixture_bytes(const char* name) {
  const char* dir = std::getenv("KLD_FIXTURES");
  EXPECT_NE(dir, nullptr);
  std::ifstream in(std::string(dir ? dir : ".") + "/ntfs/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each call builds a separate volume and source over its own bytes, so a test can hold the
// original source and one over altered bytes side by side and check a candidate from the first
// against the second.
std::shared_ptr<NtfsUndeleteSource> source_over(std::vector<std::uint8_t> bytes) {
  auto mem = std::make_shared<const zephrin::block::MemorySource>(std::move(bytes));
  auto volume = open_ntfs_volume(mem);
  EXPECT_TRUE(volume.has_value());
  return load_ntfs_bitmap(*volume, {});
}

std::vector<RecoveryCandidate> all_candidates(const NtfsUndeleteSource& s) {
  std::vector<RecoveryCandidate> out;
  auto it = s.candidates();
  // Two layers are unwrapped here: an empty optional ends the walk, while a present one may hold
  // an error instead of a candidate. On these images an error counts as a test failure.
  while (auto c = it->next()) {
    EXPECT_TRUE(c->has_value());
    out.push_back(**c);
  }
  return out;
}

// Gives the first match as a pointer into the list, valid only while that list lives and is not
// resized, or null when no name matches. Tests that alter a candidate copy it first, so the list
// stays as it was scanned.
const RecoveryCandidate* by_name(const std::vector<RecoveryCandidate>& list, const char* name) {
  for (const auto& c : list)
    if (c.original_name == name) return &c;
  return nullptr;
}

std::vector<std::uint8_t> read_all(zephrin::fs::ByteStream& s) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(s.read_to_end(out).has_value());
  return out;
}

// The record's offset in the image: $MFT starts its data run at the boot
// sector's MFT cluster and the fixture's MFT is contiguous at its start.
std::uint64_t record_offset(const NtfsUndeleteSource& s, std::uint64_t record) {
  const auto& v = *s.volume();
  return v.boot_sector.mft_lcn * v.cluster_size() + record * v.record_size();
}

// gtest builds a new fixture object for each test, so the image is loaded and scanned again every
// time and no test sees another's changes.
class UndeleteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_ = fixture_bytes("undelete.img");
    ASSERT_GT(bytes_.size(), 1u << 20);
    // The bytes go in by value, which leaves bytes_ as the unchanged image that tests copy and
    // then cut or patch.
    source_ = source_over(bytes_);
    list_ = all_candidates(*source_);
  }
  std::vector<std::uint8_t> bytes_;
  std::shared_ptr<NtfsUndeleteSource> source_;
  std::vector<RecoveryCandidate> list_;
};

TEST_F(UndeleteFixture, ListsEveryDeletedStreamInRecordOrder) {
  std::vector<std::string> names;
  for (const auto& c : list_) {
    EXPECT_TRUE(c.deleted);
    EXPECT_EQ(c.source_id, source_->volume()->source->id());
    EXPECT_EQ(c.filesystem, zephrin::fs::FileSystemKind::Ntfs);
    names.push_back(c.original_name.value_or("?"));
  }
  // The order carries meaning: records ascend, and within one record the unnamed stream comes
  // before the named ones, so ads.txt gives three neighbouring entries. A named stream shows as
  // file name, colon, stream name.
  EXPECT_EQ(names, (std::vector<std::string>{"resident.txt", "resident.bin", "single-run.bin",
                                             "frag-0.bin", "frag-2.bin", "text.txt", "random.bin",
                                             "ads.txt", "ads.txt:big", "ads.txt:small", "note.txt",
                                             "deep.bin"}));
  // The file whose record a new file took is not offered at all.
  EXPECT_EQ(by_name(list_, "victim.txt"), nullptr);
  EXPECT_EQ(by_name(list_, "reborn.txt"), nullptr);
  // Skipping gives exactly what next() would have given.
  auto it = std::make_unique<NtfsCandidateIterator>(source_);
  // skip() returns how many of the requested candidates it could not pass over. Twelve are listed,
  // so skipping 8 leaves a shortfall of 0 and next() gives the ninth.
  EXPECT_EQ(it->skip(8), 0u);
  auto ninth = it->next();
  ASSERT_TRUE(ninth && *ninth);
  EXPECT_EQ((*ninth)->original_name, "ads.txt:big");
  // Three of the twelve are left after the ninth, so a request for 10 falls short by 7, and the
  // iterator is then at its end.
  EXPECT_EQ(it->skip(10), 7u);
  EXPECT_FALSE(it->next().has_value());
}

TEST_F(UndeleteFixture, EvidenceByLayout) {
  const auto* res = by_name(list_, "resident.txt");
  const auto* frag = by_name(list_, "frag-0.bin");
  const auto* comp = by_name(list_, "text.txt");
  const auto* note = by_name(list_, "note.txt");
  ASSERT_TRUE(res && frag && comp && note);
  EXPECT_TRUE(res->evidence.extents.resident);
  EXPECT_FALSE(res->evidence.extents.total_clusters.has_value());
  EXPECT_TRUE(res->evidence.allocation.map_available);
  // Resident data sits inside the MFT record, so there are no clusters to look up. The total of 0
  // together with map_available keeps this case apart from a volume whose bitmap could not be
  // read.
  EXPECT_EQ(res->evidence.allocation.clusters_total, 0u);
  EXPECT_EQ(frag->evidence.extents.extent_count, 30u);
  EXPECT_FALSE(frag->evidence.extents.layout_contiguous);
  EXPECT_EQ(frag->evidence.allocation.clusters_free, 60u);
  // Thirty separate extents do not lower the category here: all 60 clusters are still free, and
  // the file is rated VeryGood although its layout is not contiguous.
  EXPECT_EQ(frag->health.category, zephrin::fs::HealthCategory::VeryGood);
  EXPECT_TRUE(comp->evidence.extents.compressed);
  EXPECT_TRUE(comp->evidence.extents.lznt1_layout.has_value());
  EXPECT_EQ(note->original_path, "\\gone-dir\\note.txt");
  ASSERT_EQ(note->evidence.diagnostics.size(), 1u);
  EXPECT_EQ(note->evidence.diagnostics[0].message,
            "The original path passes through a deleted directory whose name survived");
  EXPECT_TRUE(res->timestamps.created.has_value());
  EXPECT_TRUE(res->timestamps.created_iso.has_value());
}

TEST_F(UndeleteFixture, VerifiedOpenServesTheDeletedBytes) {
  for (const auto& c : list_) {
    // The three checked entry points must agree on every listed candidate: the verified stream
    // yields exactly logical_size bytes, the plain verified open succeeds too, and refresh reports
    // the same extents as the verified layout.
    auto verified = source_->open_verified_layout(c, true);
    ASSERT_TRUE(verified) << *c.original_name << ": " << verified.error().message();
    EXPECT_EQ(read_all(*verified->stream).size(), *c.logical_size) << *c.original_name;
    EXPECT_NE(verified->candidate.health.category, zephrin::fs::HealthCategory::Unknown);
    auto plain = source_->open_verified(c);
    ASSERT_TRUE(plain);
    auto refreshed = source_->refresh(c);
    ASSERT_TRUE(refreshed) << refreshed.error().message();
    EXPECT_EQ(refreshed->extents, verified->extents);
  }
}

TEST_F(UndeleteFixture, RecordTakenByALiveFileIsRefused) {
  const RecoveryCandidate stored = *by_name(list_, "single-run.bin");
  const auto record = std::get<NtfsObject>(stored.filesystem_object).record;
  auto changed = bytes_;
  // Sets the in-use bit in the flags of the FILE record header. Offset 0x16 is well away from the
  // last two bytes of a sector, which NTFS replaces with its update sequence number, so the
  // patched record still passes that check and loads as a live one.
  changed[record_offset(*source_, record) + 0x16] |= RECORD_IN_USE;
  auto now = source_over(std::move(changed));
  EXPECT_EQ(now->open_verified(stored).error().message(), "not found: Record no longer deleted");
  EXPECT_EQ(now->open_verified_layout(stored, false).error().message(),
            "not found: Record no longer deleted");
  EXPECT_EQ(now->refresh(stored).error().message(), "not found: Record no longer deleted");
  // A lookup by object id has no stored candidate to compare with, so it reports the record as not
  // being a deleted file instead of saying that it changed.
  EXPECT_EQ(now->candidate(stored.filesystem_object).error().message(),
            fmt::format("not found: record {} is not a deleted file", record));
  // The unchecked open still reads the record's stream: only callers that
  // verified in the same operation may use it.
  EXPECT_TRUE(zephrin::fs::CandidateSourceTestAccess::open(*now, stored).has_value());
}

TEST_F(UndeleteFixture, IdentityMismatchesAreRefused) {
  RecoveryCandidate renamed = *by_name(list_, "deep.bin");
  renamed.original_name = "other.bin";
  // The same mismatch is worded differently by each entry point: open_verified names only the
  // identity, refresh also the encoding layout. Both texts are pinned here, so changing either one
  // breaks this test.
  EXPECT_EQ(source_->open_verified(renamed).error().message(), "not found: File identity changed");
  EXPECT_EQ(source_->refresh(renamed).error().message(),
            "not found: File identity or encoding layout changed");
  RecoveryCandidate reused = *by_name(list_, "deep.bin");
  // NTFS changes a record's sequence number when the record is reused, so the same record number
  // with another sequence refers to a different file, even if name and size agree.
  std::get<NtfsObject>(reused.filesystem_object).sequence += 1;
  EXPECT_EQ(source_->open_verified(reused).error().message(), "not found: File identity changed");
  RecoveryCandidate gone_stream = *by_name(list_, "ads.txt:big");
  std::get<NtfsObject>(gone_stream.filesystem_object).stream = "bigger";
  EXPECT_EQ(source_->refresh(gone_stream).error().message(), "not found: Stream missing");
  EXPECT_EQ(source_->candidate(gone_stream.filesystem_object).error().message(),
            fmt::format("not found: stream Some(\"bigger\") of record {}",
                        std::get<NtfsObject>(gone_stream.filesystem_object).record));
  // A stored LZNT1 layout that no longer matches.
  RecoveryCandidate comp = *by_name(list_, "text.txt");
  (*comp.evidence.extents.lznt1_layout)[0] ^= 1;
  // Even the unchecked open refuses this one, because compressed content gets an identity check
  // there as well. Flipping one bit of the stored digest is enough to make it differ from the
  // rebuilt one.
  EXPECT_EQ(zephrin::fs::CandidateSourceTestAccess::open(*source_, comp).error().message(),
            "not found: File identity or encoding layout changed");
  EXPECT_EQ(source_->extents(comp).error().message(),
            "not found: File identity or encoding layout changed");
  EXPECT_EQ(source_->open_verified(comp).error().message(), "not found: File identity changed");
  zephrin::fs::FileSystemObjectId fat = zephrin::fs::FatObject{4};
  EXPECT_EQ(source_->candidate(fat).error().message(), "not found: fat:4 is not an NTFS object");
  RecoveryCandidate not_ntfs = comp;
  not_ntfs.filesystem_object = fat;
  // This copy still carries the altered digest, yet the error is about the object kind: the kind
  // is tested before any layout is compared.
  EXPECT_EQ(source_->open_verified(not_ntfs).error().message(), "not found: Not an NTFS object");
}

TEST_F(UndeleteFixture, OwnerScanTellsBusyFromNoOwners) {
  const RecoveryCandidate& deleted = *by_name(list_, "single-run.bin");
  const auto deleted_extents = source_->refresh(deleted)->extents;
  // The scan answers from inside its own stop check: the lock is held.
  OwnerScanOutcome inner;
  bool asked = false;
  auto outer = source_->scan_record_owners_outcome(
      deleted_extents, deleted.filesystem_object, 1000,
      [&] {
        if (!asked) {
          asked = true;
          inner = source_->scan_record_owners_outcome(deleted_extents, deleted.filesystem_object,
                                                      1000, {}, {});
          EXPECT_FALSE(
              source_->scan_record_owners(deleted_extents, deleted.filesystem_object, 1000, {}, {})
                  .has_value());
        }
        return false;
      },
      {});
  EXPECT_EQ(inner.status, OwnerScanOutcome::Status::Busy);
  ASSERT_EQ(outer.status, OwnerScanOutcome::Status::Answered);
  // Its clusters are free: answered, and no live owner.
  EXPECT_TRUE(outer.query->owners.empty());
  // An empty owner list proves something only if the whole $MFT was indexed. The budget of 1000
  // records is enough for this image, so a single call reaches the last record.
  EXPECT_EQ(outer.query->indexed_to, source_->volume()->record_count());
  // A live file's clusters find their owner (the survivor's neighbour
  // frag-1.bin is live and non-resident).
  auto live = load_mft_file(*source_->volume(), 73);
  ASSERT_TRUE(live);
  // Record 73 is a fixed number that belongs to this image. The name is asserted first, so a
  // rebuilt fixture with another record order fails here and not in the owner comparison below.
  ASSERT_EQ(preferred_file_name(*live), "frag-1.bin");
  auto live_stream = classify_stream_encoding(*source_->volume(), *live, std::nullopt);
  auto live_extents = stream_extents(*live_stream, source_->cluster_size());
  auto owned = source_->scan_record_owners_outcome(zephrin::fs::normalize_extents(*live_extents),
                                                   deleted.filesystem_object, 1000, {}, {});
  ASSERT_EQ(owned.status, OwnerScanOutcome::Status::Answered);
  ASSERT_EQ(owned.query->owners.size(), 1u);
  EXPECT_EQ(owned.query->owners[0].name, "frag-1.bin");
}

TEST_F(UndeleteFixture, FileSystemAnswers) {
  const std::uint64_t cs = source_->cluster_size();
  EXPECT_EQ(cs, 4096u);
  EXPECT_EQ(source_->size_bytes(), source_->volume()->total_clusters() * cs);
  EXPECT_TRUE(source_->has_allocation_map());
  auto free = source_->free_extents();
  ASSERT_TRUE(free);
  std::uint64_t free_clusters = 0;
  // Free extents are made of whole clusters, so the division leaves no remainder and the sum can
  // be compared with the cluster count from cluster_usage.
  for (const Extent& e : *free) free_clusters += e.length / cs;
  const auto all = source_->cluster_usage(0, source_->size_bytes());
  EXPECT_EQ(all.free, free_clusters);
  EXPECT_EQ(all.free + all.allocated, source_->volume()->total_clusters());
  // Any cluster the range touches is counted whole. Bytes 4095 and 4096 are the last of cluster 0
  // and the first of cluster 1, so two bytes count as two clusters.
  EXPECT_EQ(source_->cluster_usage(4095, 2).free + source_->cluster_usage(4095, 2).allocated, 2u);
  EXPECT_EQ(source_->cluster_usage(0, 0), zephrin::fs::ClusterUsage{});
  // Clusters past the end of the volume are counted as unmapped, neither free nor allocated. The
  // start is cluster-aligned because size_bytes() is a whole number of clusters.
  EXPECT_EQ(source_->cluster_usage(source_->size_bytes(), 3 * cs).unmapped, 3u);
  // Slack: every live, plain, non-resident stream's tail past its size.
  auto slack = source_->slack_extents();
  ASSERT_TRUE(slack && slack->has_value());
  for (const Extent& e : **slack) {
    // A stream that fills its last cluster exactly has no tail and must not leave an empty extent
    // in the list.
    EXPECT_NE(e.length, 0u);
    // The right side is the number of clusters the extent touches: its end rounded up minus its
    // start rounded down. With 4096-byte clusters, a tail at offset 5000 of length 3192 ends at
    // 8192, giving 2 - 1 = 1. All of them must be allocated, since slack belongs to live files.
    EXPECT_EQ(source_->cluster_usage(e.offset, e.length).allocated,
              (e.offset + e.length + cs - 1) / cs - e.offset / cs);
  }
}

// --- hand-made values -------------------------------------------------------

RecoveryCandidate with_stream(std::optional<std::string> stream) {
  RecoveryCandidate c;
  // Record and sequence are the same for all of these, so only the stream name can decide the
  // order.
  c.filesystem_object = NtfsObject{40, 1, std::move(stream)};
  return c;
}

TEST(CandidateOrder, UnnamedThenBytewisePrefixFirst) {
  std::vector<RecoveryCandidate> list{with_stream("b"), with_stream(std::nullopt),
                                      with_stream("ab"), with_stream("a")};
  order_record_candidates(list);
  std::vector<std::optional<std::string>> got;
  for (const auto& c : list) got.push_back(std::get<NtfsObject>(c.filesystem_object).stream);
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{std::nullopt, "a", "ab", "b"}));
}

TEST(FreeExtents, BitmapBeyondAndAbsent) {
  NtfsBitmap b{{0b010011}, 6};
  // Bits are read from the lowest up, a set bit meaning in use: clusters 0, 1 and 4 are taken.
  // Clusters 6 and 7 lie beyond the six-bit map and count as free, so the runs are clusters 2-3
  // (offset 8192, two clusters) and 5-7 (offset 20480, three clusters).
  EXPECT_EQ(free_extents_from_bitmap(8, 4096, 0, b),
            (std::vector<Extent>{{8192, 8192}, {20480, 12288}}));
  // With no bitmap at all, the whole volume is returned as one free extent.
  EXPECT_EQ(free_extents_from_bitmap(8, 4096, 0, std::nullopt),
            (std::vector<Extent>{{0, 8 * 4096}}));
  // Whole-byte steps and bit steps give the same runs.
  NtfsBitmap wide{{0x00, 0xFF, 0x0F, 0x00}, 32};
  // Clusters 8 to 19 are in use. The second free run starts in the middle of the third byte, at
  // cluster 20, and must join the all-free fourth byte to make 12 clusters. The data offset of 100
  // is added to each start.
  EXPECT_EQ(free_extents_from_bitmap(32, 1, 100, wide), (std::vector<Extent>{{100, 8}, {120, 12}}));
  EXPECT_EQ(free_extents_from_bitmap(4, 0, 0, NtfsBitmap{{0x0F}, 4}), std::vector<Extent>{});
}

TEST(ParseReference, Table) {
  auto volume_bytes = fixture_bytes("undelete.img");
  auto s = source_over(std::move(volume_bytes));
  struct Case {
    const char* text;
    std::optional<NtfsObject> want;
  };
  // The first colon ends the record number and the rest is the stream name, further colons
  // included. No colon means no stream, while a trailing colon means a stream with an empty name,
  // and the two stay distinct. The text carries no sequence, so it is 0. A leading plus is
  // accepted, a minus is not.
  const Case cases[] = {
      {"1234", NtfsObject{1234, 0, std::nullopt}},
      {"1234:", NtfsObject{1234, 0, ""}},
      {"1234:ads:x", NtfsObject{1234, 0, "ads:x"}},
      {"+7", NtfsObject{7, 0, std::nullopt}},
      {"-7", std::nullopt},
      {"", std::nullopt},
      {":x", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = s->parse_reference(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(std::get<NtfsObject>(*got), *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(),
                fmt::format("not found: invalid NTFS candidate reference \"{}\"; expected an MFT "
                            "record number",
                            c.text));
    }
  }
}

// The record walk over a source: "N" for each record that loads, "error"
// for each error, in walk order.
std::vector<std::string> walked(zephrin::block::SharedSource source) {
  auto volume = open_ntfs_volume(std::move(source));
  EXPECT_TRUE(volume) << (volume ? "" : volume.error().message());
  std::vector<std::string> out;
  // EXPECT above doesn't leave the function, so this return keeps a volume that failed to open
  // from being dereferenced.
  if (!volume) return out;
  MftRecordWalk walk(*volume);
  while (auto r = walk.next()) {
    if (*r) {
      out.push_back(std::to_string((*r)->record_number));
    } else {
      // An error takes the place of a record and does not end the walk. Only block read errors are
      // expected here, so a record that was read but failed to parse would fail the test.
      EXPECT_EQ(r->error().kind(), NtfsError::Kind::Block) << r->error().message();
      out.push_back("error");
    }
  }
  EXPECT_TRUE(walk.exhausted());
  return out;
}

// Expects a walk without "error" entries, since std::stoull throws on them. The caller asserts
// that the whole walk has none before filtering it.
std::vector<std::string> records_below(const std::vector<std::string>& walk, std::uint64_t n) {
  std::vector<std::string> out;
  for (const auto& r : walk)
    if (std::stoull(r) < n) out.push_back(r);
  return out;
}

// A record that cannot be read is an error in its place, and the records
// around it still load; a cut inside the $MFT makes every record past the
// cut an error, and the records of an $MFT longer than the whole source,
// which the record count leaves out, one more at the end.
TEST_F(UndeleteFixture, RecordsThatCannotBeReadAreErrorsOfTheWalk) {
  auto memory = [](std::vector<std::uint8_t> b) {
    return std::make_shared<const zephrin::block::MemorySource>(std::move(b));
  };
  const std::vector<std::string> whole = walked(memory(bytes_));
  ASSERT_EQ(std::count(whole.begin(), whole.end(), "error"), 0);
  ASSERT_NE(std::find(whole.begin(), whole.end(), "70"), whole.end());

  // Only the entry for record 70 changes. Its neighbours must still load although the failing 512
  // bytes lie between them, so a batched read that fails must not cost the other records of its
  // window.
  std::vector<std::string> failing = whole;
  *std::find(failing.begin(), failing.end(), "70") = "error";
  EXPECT_EQ(walked(std::make_shared<zephrin::block::testing::FailingRange>(
                memory(bytes_), record_offset(*source_, 70), 512)),
            failing);

  const NtfsVolume& v = *source_->volume();
  const std::uint64_t declared = v.mft_reader.data_stream.length() / v.record_size();
  ASSERT_GT(declared, 72u);
  struct Cut {
    std::uint64_t first_lost;  // the first record past the cut
    std::uint64_t errors;
  };
  // The number of records that would fit in a source ending where record 64 starts, counting the
  // space in front of the $MFT as well. It is what caps the record count once the image is cut
  // there.
  const std::uint64_t held_at_64 = record_offset(*source_, 64) / v.record_size();
  ASSERT_LT(held_at_64, declared);  // a source shorter than its $MFT
  // Cut at 72, each declared record from 72 on is an error of its own. Cut at 64, the source is
  // too short for the declared $MFT: if that began 16 records into the image and declared 82,
  // held_at_64 would be 80, so records 64 to 79 give 16 errors and the two left out give one more,
  // 17 in all.
  for (const Cut c : {Cut{72, declared - 72}, Cut{64, held_at_64 - 64 + 1}}) {
    SCOPED_TRACE(c.first_lost);
    std::vector<std::uint8_t> cut(
        bytes_.begin(),
        bytes_.begin() + static_cast<std::ptrdiff_t>(record_offset(*source_, c.first_lost)));
    std::vector<std::string> want = records_below(whole, c.first_lost);
    want.insert(want.end(), c.errors, "error");
    EXPECT_EQ(walked(memory(std::move(cut))), want);
  }
}

TEST(StreamExtents, CutAtLengthAndSparse) {
  auto mem = std::make_shared<const zephrin::block::MemorySource>(std::vector<std::uint8_t>(64));
  auto two = open_nonresident_stream(
      mem, 4096, {DataRun::allocated(0, 10, 2), DataRun::allocated(2, 20, 3)}, 5000, 5000);
  // The first run holds 8192 bytes from cluster 10, more than the 5000-byte length, so the extent
  // is cut there and the second run adds nothing. The source has only 64 bytes: extents come from
  // the run list, without reading the clusters.
  EXPECT_EQ(*stream_extents(two, 4096), (std::vector<Extent>{{40960, 5000}}));
  auto holed = open_nonresident_stream(
      mem, 4096, {DataRun::hole(0, 1), DataRun::allocated(1, 7, 1)}, 5000, 5000);
  // The hole yields no extent but still uses up 4096 of the 5000 bytes, leaving 904 for the run at
  // cluster 7.
  EXPECT_EQ(*stream_extents(holed, 4096), (std::vector<Extent>{{7 * 4096, 904}}));
  EXPECT_TRUE(stream_extents(open_resident_stream({1, 2, 3}), 4096)->empty());
}

TEST(SameEncoding, Table) {
  RecoveryCandidate plain, lz;
  lz.evidence.extents.compressed = true;
  lz.evidence.extents.complete = true;
  lz.evidence.extents.lznt1_layout = zephrin::fs::LayoutDigest{1};
  EXPECT_TRUE(same_encoding(plain, plain));
  EXPECT_TRUE(same_encoding(lz, lz));
  EXPECT_FALSE(same_encoding(plain, lz));
  EXPECT_FALSE(same_encoding(lz, plain));
  RecoveryCandidate enc = plain;
  enc.evidence.extents.encrypted = true;
  EXPECT_FALSE(same_encoding(plain, enc));
  RecoveryCandidate incomplete = lz;
  incomplete.evidence.extents.complete = false;
  // A matching digest isn't enough: a layout marked incomplete on one side does not count as the
  // same encoding.
  EXPECT_FALSE(same_encoding(lz, incomplete));
}

}  // namespace
}  // namespace zephrin::ntfs
