// Bitmap queries, FAT chains, directory reading, cluster plans and extents,
// and the bounds held against crafted on-disk lengths.
#include "zephrin/exfat/chain.h"

#include <gtest/gtest.h>

#include <mutex>

#include "zephrin/exfat/directory.h"
#include "zephrin/exfat/exfat_test_support.h"
#include "zephrin/exfat/volume.h"
#include "zephrin/exfat/walk.h"

namespace zephrin::exfat {
namespace {

using testing::FileSpec;
using testing::TestVolume;
using zephrin::fs::Extent;

// Records every read and fails those that touch a given byte range.
class RecordingSource final : public zephrin::block::BlockSource {
 public:
  // Wraps an in-memory image so that a test can see which reads the directory code issues and can
  // make a chosen range unreadable.
  explicit RecordingSource(std::vector<std::uint8_t> bytes) : inner_(std::move(bytes)) {}
  kld::base::Uuid id() const override { return inner_.id(); }
  std::uint64_t len() const override { return inner_.len(); }
  const zephrin::block::BlockGeometry& geometry() const override { return inner_.geometry(); }
  std::string description() const override { return "recording"; }
  zephrin::block::BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> buf) const override {
    std::lock_guard lock(mutex_);
    // Recorded before the range check, so failed reads are listed as well.
    reads_.push_back({offset, buf.size()});
    // Both ranges are half open and a read fails if they share a byte. At the start both bounds
    // are 0, so no read fails until fail_range is called.
    if (offset < bad_end_ && offset + buf.size() > bad_start_) {
      return std::unexpected(zephrin::block::BlockError::io({5, "Input/output error"}));
    }
    return inner_.read_at(offset, buf);
  }
  void fail_range(std::uint64_t start, std::uint64_t end) { bad_start_ = start, bad_end_ = end; }
  std::vector<Extent> take_reads() const {
    std::lock_guard lock(mutex_);
    // Hands over the list and leaves an empty one, so the next call sees only the reads made in
    // between. The list is mutable because read_at is const.
    return std::exchange(reads_, {});
  }

 private:
  zephrin::block::MemorySource inner_;
  std::uint64_t bad_start_ = 0, bad_end_ = 0;
  mutable std::mutex mutex_;
  mutable std::vector<Extent> reads_;
};

SharedExFatVolume open(const TestVolume& t) {
  auto v = open_exfat_volume(t.source());
  EXPECT_TRUE(v) << v.error().message();
  return *v;
}

// Builds an entry directly in memory, so the plan and extent functions can be given values without
// a directory entry set on disk. Flags 3 mean one run, flags 1 mean the FAT.
ExFatFileEntry file_entry(std::uint32_t first, std::uint64_t length, bool no_fat_chain) {
  ExFatFileEntry e;
  e.first_cluster = first;
  e.data_length = length;
  e.valid_data_length = length;
  e.secondary_flags = no_fat_chain ? 3 : 1;
  return e;
}

// The volume has 64 clusters, numbered 2 to 65, and uses 2 to 4 itself. Numbers on either side of
// that range are unknown, not free.
TEST(ExFatBitmap, StatesAndCounts) {
  TestVolume t;
  t.alloc(5);
  t.alloc(6);
  const auto v = open(t);
  EXPECT_EQ(exfat_cluster_state(*v, 0), ClusterState::Unknown);
  EXPECT_EQ(exfat_cluster_state(*v, 1), ClusterState::Unknown);
  EXPECT_EQ(exfat_cluster_state(*v, 2), ClusterState::Allocated);
  EXPECT_EQ(exfat_cluster_state(*v, 7), ClusterState::Free);
  EXPECT_EQ(exfat_cluster_state(*v, 65), ClusterState::Free);
  EXPECT_EQ(exfat_cluster_state(*v, 66), ClusterState::Unknown);
  // From cluster 0 for 5: 0 and 1 unknown, 2-4 by their bits.
  EXPECT_EQ(count_exfat_clusters(*v->bitmap, 0, 5), (ClusterCounts{0, 3, 2}));
  // The counts are free, allocated and unknown. Over the whole heap, clusters 2 to 6 are allocated
  // and 59 remain.
  EXPECT_EQ(count_exfat_clusters(*v->bitmap, 2, 64), (ClusterCounts{59, 5, 0}));
  // Clusters 60 to 65 are free, and 66 to 69 lie beyond the bitmap.
  EXPECT_EQ(count_exfat_clusters(*v->bitmap, 60, 10), (ClusterCounts{6, 0, 4}));
  EXPECT_EQ(count_exfat_clusters(*v->bitmap, 100, 3), (ClusterCounts{0, 0, 3}));
  // The end of this range does not fit in 64 bits and must not wrap. Clusters 5 and 6 are
  // allocated, 7 to 65 are free, and the rest of the count is unknown.
  EXPECT_EQ(count_exfat_clusters(*v->bitmap, 5, UINT64_MAX),
            (ClusterCounts{59, 2, UINT64_MAX - 61}));
}

// Clusters 2 to 4, 9 and 20 to 65 are in use, which leaves the two gaps 5 to 8 and 10 to 19.
TEST(ExFatBitmap, FreeExtents) {
  TestVolume t;
  t.alloc(9);
  for (std::uint32_t c = 20; c < 66; ++c) t.alloc(c);
  const auto v = open(t);
  const std::uint64_t cs = 4096;
  EXPECT_EQ(exfat_free_extents(*v),
            (std::vector<Extent>{{t.cluster_offset(5), 4 * cs}, {t.cluster_offset(10), 10 * cs}}));

  ExFatVolume full = *v;
  std::fill(full.bitmap->bytes.begin(), full.bitmap->bytes.end(), 0xFF);
  EXPECT_TRUE(exfat_free_extents(full).empty());
  ExFatVolume none = *v;
  none.bitmap.reset();
  EXPECT_EQ(exfat_free_extents(none), (std::vector<Extent>{{t.heap, 64 * cs}}));
  // A free run at the end of a short bitmap joins the clusters beyond it.
  ExFatVolume shortmap = *v;
  // Two bytes describe clusters 2 to 17, lowest bit first. The first twelve bits are set, so 14 to
  // 17 are free, and with 18 to 65 they make one run of 52 clusters.
  shortmap.bitmap->bytes = {0xFF, 0x0F};
  EXPECT_EQ(exfat_free_extents(shortmap), (std::vector<Extent>{{t.cluster_offset(14), 52 * cs}}));
}

// Each kind of broken chain has its own message, which names the cluster at fault and not the one
// the chain began with.
TEST(ExFatChain, FollowsAndFails) {
  TestVolume t(200);
  t.chain({10, 11, 15, 12});
  // Clusters 20 and 21 point at each other.
  t.fat(20, 21);
  t.fat(21, 20);
  t.fat(30, 0);
  t.fat(31, 0xFFFFFFF7);
  // The bad mark belongs to 31 and is met only on the way from 32.
  t.fat(32, 31);
  t.fat(40, 1);
  const auto v = open(t);
  EXPECT_EQ(follow_exfat_chain(*v, 10, 100), (std::vector<std::uint32_t>{10, 11, 15, 12}));
  // Stopping at the limit is not an error, although the chain goes on to cluster 12.
  EXPECT_EQ(follow_exfat_chain(*v, 10, 3), (std::vector<std::uint32_t>{10, 11, 15}));
  struct Case {
    std::uint32_t first;
    const char* error;
  };
  // Clusters 0 and 202 fail before the FAT is read; this heap ends at cluster 201.
  for (const Case c :
       {Case{20, "chain loops at cluster 20"},
        Case{30, "cluster 30 has a free FAT entry inside a chain"},
        Case{32, "cluster 31 is marked bad"}, Case{40, "cluster 1 outside the heap"},
        Case{0, "cluster 0 outside the heap"}, Case{202, "cluster 202 outside the heap"}}) {
    auto r = follow_exfat_chain(*v, c.first, 100);
    ASSERT_FALSE(r) << c.first;
    EXPECT_EQ(r.error().message(), std::string("malformed exFAT structure: ") + c.error);
  }
  ExFatVolume cut = *v;
  // The links of 10 and 11 can still be read and lead to 15, which no longer has an entry.
  cut.fat.bytes.resize(4 * 12);  // entries 0-11
  auto r = follow_exfat_chain(cut, 10, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "malformed exFAT structure: FAT truncated");
}

// Nonzero bytes hold no end entry, so a directory filled with them is read on to its last cluster.
std::vector<std::uint8_t> filler(std::size_t n) { return std::vector<std::uint8_t>(n, 0xA0); }

// Neighbouring clusters of a directory are read in one request, and parsing stops at an end entry.
// The recorded reads show both.
TEST(ExFatDirectoryRead, BatchesRunsOfClusters) {
  TestVolume t;
  t.chain({5, 6, 7, 9});
  for (std::uint32_t c : {5, 6, 7, 9}) t.put(t.cluster_offset(c), filler(4096));
  // Two 32-byte entries into the cluster, so the entry's offset is not simply the start of a
  // cluster.
  const std::uint64_t in9 = t.cluster_offset(9) + 64;
  t.put(in9, testing::file_set({u"late", 30, 1}));
  auto source = std::make_shared<RecordingSource>(t.bytes);
  auto opened = open_exfat_volume(source);
  ASSERT_TRUE(opened);
  // Drops the reads made while the volume was opened.
  source->take_reads();
  auto dir = read_exfat_directory(**opened, 5, false, std::nullopt);
  ASSERT_TRUE(dir) << dir.error().message();
  // The link from 7 to 9 leaves a gap, so there is one read of 12288 bytes for 5 to 7 and a second
  // one for 9.
  EXPECT_EQ(source->take_reads(),
            (std::vector<Extent>{{t.cluster_offset(5), 3 * 4096}, {t.cluster_offset(9), 4096}}));
  ASSERT_EQ(dir->files.size(), 1u);
  EXPECT_EQ(dir->files[0].entry_offset, in9);

  // An end entry in cluster 6 stops the reading after the first batch.
  std::vector<std::uint8_t> end(32, 0);
  t.put(t.cluster_offset(6) + 128, end);
  source = std::make_shared<RecordingSource>(t.bytes);
  opened = open_exfat_volume(source);
  source->take_reads();
  dir = read_exfat_directory(**opened, 5, false, std::nullopt);
  ASSERT_TRUE(dir);
  // Cluster 7 was still read, as it belongs to the same batch as the end entry, but cluster 9 was
  // not.
  EXPECT_EQ(source->take_reads(), (std::vector<Extent>{{t.cluster_offset(5), 3 * 4096}}));
  EXPECT_TRUE(dir->files.empty());
}

// Damage to a directory's chain or sectors should cost only the part that it hits, and should not
// cost the entries that come before an end entry.
TEST(ExFatDirectoryRead, BrokenChainsAndBadSectors) {
  TestVolume t;
  t.fat(5, 0);  // the chain fails after its first cluster
  const std::uint64_t a = t.add_file(5, {u"first", 30, 1});
  // Lies right behind the directory but is not linked to it, so it must not turn up in the result.
  t.put(t.cluster_offset(6), testing::file_set({u"second", 31, 1}));
  auto v = open(t);
  auto dir = read_exfat_directory(*v, 5, false, std::nullopt);
  ASSERT_TRUE(dir);
  ASSERT_EQ(dir->files.size(), 1u);
  EXPECT_EQ(dir->files[0].entry_offset, a);

  // A bad sector in the last of three clusters: the batch falls back to
  // single clusters and fails only when that one cannot be read either.
  TestVolume u;
  u.chain({5, 6, 7});
  for (std::uint32_t c : {5, 6, 7}) u.put(u.cluster_offset(c), filler(4096));
  auto source = std::make_shared<RecordingSource>(u.bytes);
  // Only 512 bytes inside cluster 7 fail, which is enough to fail both the read of the whole batch
  // and the read of that cluster alone.
  source->fail_range(u.cluster_offset(7) + 512, u.cluster_offset(7) + 1024);
  auto opened = open_exfat_volume(source);
  ASSERT_TRUE(opened);
  auto failed = read_exfat_directory(**opened, 5, false, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ExFatError::Kind::Block);
  // With an end entry in cluster 6 the bad cluster 7 is not needed any more, so the same fault no
  // longer fails the directory.
  u.put(u.cluster_offset(6), std::vector<std::uint8_t>(32, 0));
  source = std::make_shared<RecordingSource>(u.bytes);
  source->fail_range(u.cluster_offset(7) + 512, u.cluster_offset(7) + 1024);
  opened = open_exfat_volume(source);
  EXPECT_TRUE(read_exfat_directory(**opened, 5, false, std::nullopt));

  // No FAT chain: the run the length needs, kept inside the heap.
  TestVolume w;
  w.put(w.cluster_offset(64), filler(4096));
  w.put(w.cluster_offset(65), testing::file_set({u"edge", 30, 1}));
  v = open(w);
  // The length asks for five clusters from 64, but the heap ends at 65. The file found in 65 shows
  // that the run is cut and not refused.
  dir = read_exfat_directory(*v, 64, true, 5 * 4096);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->files.size(), 1u);
  // Cluster 1 is outside the heap, so no cluster is left to read, which is an error and not an
  // empty directory.
  auto empty = read_exfat_directory(*v, 1, true, 4096);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "malformed exFAT structure: empty directory chain");
}

// Compares a chain that holds with ones that are gone. from_metadata and heuristic tell the two
// apart, and complete says only whether enough clusters were found.
TEST(ExFatPlan, ChainsAndReconstruction) {
  TestVolume t(200);
  t.alloc(101);
  t.chain({50, 51, 60});
  const auto v = open(t);
  // The chain gives exactly the clusters needed.
  auto chained = exfat_cluster_chain(*v, file_entry(50, 3 * 4096 - 10, false));
  ASSERT_TRUE(chained);
  EXPECT_EQ(chained->chosen, (std::vector<std::uint32_t>{50, 51, 60}));
  EXPECT_EQ(chained->fragments, 2u);
  EXPECT_TRUE(chained->from_metadata);
  EXPECT_TRUE(chained->complete);
  EXPECT_FALSE(chained->heuristic);

  // A deleted file of 10,000 bytes at cluster 100 whose chain is gone, with
  // cluster 101 allocated to another file.
  auto plan = exfat_cluster_chain(*v, file_entry(100, 10'000, false));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->chosen, (std::vector<std::uint32_t>{100, 102, 103}));
  EXPECT_EQ(plan->skipped, (std::vector<std::uint32_t>{101}));
  // visited stops at the three clusters the length needs, so 103 is chosen but does not appear
  // here.
  EXPECT_EQ(plan->visited, (std::vector<std::uint32_t>{100, 101, 102}));
  EXPECT_EQ(plan->fragments, 2u);
  EXPECT_TRUE(plan->heuristic);
  EXPECT_FALSE(plan->from_metadata);
  EXPECT_TRUE(plan->complete);

  ExFatVolume no_bitmap = *v;
  no_bitmap.bitmap.reset();
  plan = exfat_cluster_chain(no_bitmap, file_entry(100, 10'000, false));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->chosen, (std::vector<std::uint32_t>{100, 101, 102}));
  EXPECT_TRUE(plan->skipped.empty());
  EXPECT_EQ(plan->fragments, 1u);
  // Still a guess, even though nothing was skipped: the run rests on no chain and no bitmap.
  EXPECT_TRUE(plan->heuristic);
  EXPECT_TRUE(plan->complete);

  // Reconstruction that reaches the end of the heap.
  plan = exfat_cluster_chain(*v, file_entry(199, 5 * 4096, false));
  ASSERT_TRUE(plan);
  // The search stops at the last cluster and does not wrap round to the start of the heap.
  EXPECT_EQ(plan->chosen, (std::vector<std::uint32_t>{199, 200, 201}));
  EXPECT_FALSE(plan->complete);
}

// For a file without a FAT chain the run follows from the entry alone; no chain is written to the
// FAT in this test.
TEST(ExFatPlan, NoFatChainAndEmptyFiles) {
  TestVolume t(200);
  const auto v = open(t);
  auto run = exfat_cluster_chain(*v, file_entry(20, 3 * 4096, true));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->chosen, (std::vector<std::uint32_t>{20, 21, 22}));
  EXPECT_EQ(run->visited, run->chosen);
  EXPECT_EQ(run->fragments, 1u);
  EXPECT_TRUE(run->from_metadata && run->complete);
  EXPECT_EQ(exfat_contiguous_extent(*v, file_entry(20, 3 * 4096, true)),
            (Extent{t.cluster_offset(20), 3 * 4096}));
  // The same clusters and length, but without the flag the entry does not promise a single run.
  EXPECT_EQ(exfat_contiguous_extent(*v, file_entry(20, 3 * 4096, false)), std::nullopt);

  // A run that would pass the end of the heap.
  const auto past = file_entry(199, 5 * 4096, true);
  // The two functions differ here: the extent is refused as a whole, while the plan below keeps
  // the three clusters that exist and reports itself incomplete.
  EXPECT_EQ(exfat_contiguous_extent(*v, past), std::nullopt);
  run = exfat_cluster_chain(*v, past);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->chosen, (std::vector<std::uint32_t>{199, 200, 201}));
  EXPECT_FALSE(run->complete);

  // A first cluster of 0 is in order as long as the length is 0; with one byte it becomes the
  // first error case below.
  auto empty = exfat_cluster_chain(*v, file_entry(0, 0, false));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->chosen.empty());
  EXPECT_EQ(empty->fragments, 0u);
  EXPECT_TRUE(empty->from_metadata && empty->complete);

  struct Case {
    ExFatFileEntry entry;
    const char* error;
  };
  // Clusters 1 and 202 are the nearest numbers on either side of the heap, which runs from 2 to
  // 201. Both fail whether or not the entry has a FAT chain flag.
  const Case cases[] = {
      {file_entry(0, 1, false),
       "the first cluster is zero although the file is 1 bytes long; the driver cleared the start "
       "of the file on deletion"},
      {file_entry(1, 10, true), "first cluster 1 outside the heap"},
      {file_entry(202, 10, false), "first cluster 202 outside the heap"},
  };
  for (const Case& c : cases) {
    auto r = exfat_cluster_chain(*v, c.entry);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("malformed exFAT structure: ") + c.error);
  }
}

TEST(ExFatExtents, FromClustersAndFiles) {
  TestVolume t(200);
  t.chain({10, 11, 15});
  const auto v = open(t);
  // The byte count runs out in the third cluster, so 16 is left unused. Clusters 10 and 11 merge
  // into 8192 bytes, and 15 gives the last 100.
  auto e = exfat_extents_from_clusters(*v, {10, 11, 15, 16}, 2 * 4096 + 100);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (std::vector<Extent>{{t.cluster_offset(10), 8192}, {t.cluster_offset(15), 100}}));
  // The good first cluster is not returned on its own; one cluster outside the heap fails the
  // whole call.
  auto bad = exfat_extents_from_clusters(*v, {10, 300}, 3 * 4096);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "malformed exFAT structure: cluster 300 is outside the heap");

  auto layout = exfat_file_extents(*v, file_entry(10, 2 * 4096 + 100, false));
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->logical_length, 2 * 4096 + 100u);
  EXPECT_EQ(layout->extents->size(), 2u);
  // A reconstruction cut by the heap end: the logical length shrinks too.
  layout = exfat_file_extents(*v, file_entry(200, 5 * 4096, false));
  ASSERT_TRUE(layout);
  // Only clusters 200 and 201 are left, so two of the five clusters asked for are covered.
  EXPECT_EQ(*layout->extents, (std::vector<Extent>{{t.cluster_offset(200), 2 * 4096}}));
  EXPECT_EQ(layout->logical_length, 2 * 4096u);
}

// A crafted volume: the boot sector claims four billion clusters, the image
// holds 64, and entries claim lengths of 2^62 and 2^63 bytes. Every list
// stays within the clusters that lie in the source.
TEST(ExFatBounds, CraftedLengthsAllocateOnlyWhatTheSourceHolds) {
  TestVolume t;
  t.boot_cluster_count = 0xFFFFFFF0;
  // Counted in sectors, eight to a cluster, and computed in 64 bits because the product does not
  // fit in 32.
  t.volume_length = std::uint64_t{0xFFFFFFF0} * 8 + t.heap_sector;
  t.finish();
  FileSpec dir{u"huge-dir", 5, std::uint64_t{1} << 63};
  dir.attributes = ATTR_DIRECTORY;
  t.add_file(TestVolume::ROOT, dir);
  // Placed in cluster 5, the first cluster of the huge directory.
  t.add_file(5, {u"inside", 6, 10});
  FileSpec gone{u"gone.bin", 7, std::uint64_t{1} << 62};
  gone.deleted = true;
  gone.flags = 1;
  t.add_file(TestVolume::ROOT, gone);
  const auto v = open(t);
  // The claimed cluster count does not matter here: the image ends after 64 clusters, so the first
  // number that cannot be read is 66.
  EXPECT_EQ(v->readable_cluster_end(), 66u);

  // A length of 2^63 bytes would be 2^51 clusters. The read has to stay within the image and still
  // find the one file inside.
  auto read = read_exfat_directory(*v, 5, true, std::uint64_t{1} << 63);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->files.size(), 1u);
  EXPECT_EQ(read->files[0].name, "inside");

  for (const bool no_fat_chain : {true, false}) {
    auto plan = exfat_cluster_chain(*v, file_entry(7, std::uint64_t{1} << 62, no_fat_chain));
    ASSERT_TRUE(plan);
    // From cluster 7 to 65 there are 59 clusters, whether the run is counted or the chain is
    // reconstructed.
    EXPECT_LE(plan->chosen.size(), 59u);
    EXPECT_LE(plan->visited.size(), 59u);
    EXPECT_FALSE(plan->complete);
  }
  const auto walk = walk_exfat_tree(*v);
  // The two root entries and the file in the huge directory; the latter comes after both of them.
  ASSERT_EQ(walk.size(), 3u);
  EXPECT_EQ(walk[2].path, "\\huge-dir\\inside");
}

}  // namespace
}  // namespace zephrin::exfat
