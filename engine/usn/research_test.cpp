/*
 * Checks research_selected_file on a volume built in memory and a scripted walk. Research::run
 * opens a ListWalk over prepared items in place of a disk walk and keeps the path filter it was
 * given. Candidates come from the same builder that the research uses, so an unedited entry and
 * candidate agree. The refusal cases then disturb that agreement one condition at a time and
 * compare the exact error text.
 */
#include "engine/usn/research.h"

#include <gtest/gtest.h>

#include "engine/sources/interactive_scope.h"
#include "zephrin/block/memory.h"
#include "zephrin/fat/candidates.h"

namespace kld::engine {
namespace {

namespace fat = zephrin::fat;
namespace fs = zephrin::fs;

constexpr std::uint64_t DATA_OFFSET = 1 << 20;
constexpr std::uint32_t CLUSTER = 4096;

// A FAT32 volume whose table is all zeros, so every cluster reads as free, which the accepting
// tests need for the first cluster.
fat::FatVolume fat32_volume(std::uint32_t clusters) {
  fat::FatVolume v;
  v.boot.fat_type = fat::FatType::Fat32;
  v.boot.cluster_count = clusters;
  v.boot.cluster_size = CLUSTER;
  v.boot.sectors_per_cluster = 8;
  v.boot.bytes_per_sector = 512;
  v.boot.data_offset = DATA_OFFSET;
  v.table.fat_type = fat::FatType::Fat32;
  v.table.cluster_count = clusters;
  // Entries take four bytes and cluster numbers start at 2, hence the two extra: 60,000 clusters
  // need 240,008 bytes.
  v.table.bytes.assign((std::size_t{clusters} + 2) * 4, 0);
  v.source = std::make_shared<zephrin::block::MemorySource>(std::vector<std::uint8_t>(4096, 0));
  return v;
}

// By default an entry that the research accepts on a small volume: deleted, an ordinary file, and
// 20,000 bytes long, which needs five clusters of 4096.
fat::FatWalkEntry deleted_entry(std::uint32_t first_cluster = 300, std::uint32_t size = 20000) {
  fat::FatWalkEntry w;
  w.entry.short_name = "?MG.JPG";
  w.entry.long_name = "img.jpg";
  w.entry.entry_offset = 0x123440;
  w.entry.first_cluster = first_cluster;
  // Kept in step with the cluster number: 300 gives 0, 70,000 gives 1.
  w.entry.high_word = static_cast<std::uint16_t>(first_cluster >> 16);
  w.entry.size = size;
  w.entry.deleted = true;
  w.entry.attributes = 0x20;
  w.path = "\\photos\\trip\\img.jpg";
  return w;
}

// Walk items handed out in order; remembers the filter it was opened with.
class ListWalk final : public FatPathWalk {
 public:
  explicit ListWalk(std::vector<std::expected<fat::FatWalkEntry, std::string>> items)
      : items_(std::move(items)) {}
  std::optional<std::expected<fat::FatWalkEntry, std::string>> next() override {
    // Once the list is used up, further calls keep returning nullopt.
    if (at_ == items_.size()) return std::nullopt;
    return items_[at_++];
  }

 private:
  std::vector<std::expected<fat::FatWalkEntry, std::string>> items_;
  std::size_t at_ = 0;
};

// Set `items` before run(). `filter` is written when the walk is opened, so it stays empty if the
// research refuses earlier.
struct Research {
  std::vector<std::expected<fat::FatWalkEntry, std::string>> items;
  std::vector<std::string> filter{};

  std::expected<ResearchResult, std::string> run(const fat::FatVolume* volume,
                                                 const fs::RecoveryCandidate& candidate) {
    return research_selected_file(
        volume, candidate, nullptr,
        [&](const fat::FatVolume&, const std::vector<std::string>& f, const ScanControl*) {
          filter = f;
          // The walk gets its own copy of the items, which leaves this object ready for another
          // run.
          return std::make_unique<ListWalk>(items);
        });
  }
};

fs::RecoveryCandidate candidate_of(const fat::FatVolume& v, const fat::FatWalkEntry& w) {
  // Default settings are enough here, because the research takes source_id from the candidate when
  // it rebuilds it.
  return fat::fat_metadata_candidate(v, {}, w);
}

TEST(SelectedFileResearch, FindsTheEntryOnItsParentPath) {
  const fat::FatVolume v = fat32_volume(60'000);
  fat::FatWalkEntry other = deleted_entry();
  // The same name and path at another offset, placed first: a match by name would stop at the
  // wrong entry.
  other.entry.entry_offset = 0x100000;
  Research r{{other, deleted_entry()}};
  const auto got = r.run(&v, candidate_of(v, deleted_entry()));
  ASSERT_TRUE(got) << got.error();
  // The data area begins with cluster 2, so cluster 300 lies 298 clusters in: 1,048,576 + 298 *
  // 4096 = 2,269,184.
  EXPECT_EQ(got->first_cluster_offset, DATA_OFFSET + 298u * CLUSTER);
  EXPECT_EQ(got->size, 20000u);
  // The file's own name is not part of the filter.
  EXPECT_EQ(r.filter, (std::vector<std::string>{"photos", "trip"}));
}

// The entry is the same in all four rounds and its high word is 0; the volume's cluster count
// alone moves the answer, between 65,535 and 65,536.
TEST(SelectedFileResearch, ZeroHighWordNeedsASmallVolume) {
  for (auto [clusters, accepted] :
       {std::pair{60'000u, true}, {65'535u, true}, {65'536u, false}, {70'000u, false}}) {
    const fat::FatVolume v = fat32_volume(clusters);
    Research r{{deleted_entry()}};
    const auto got = r.run(&v, candidate_of(v, deleted_entry()));
    EXPECT_EQ(got.has_value(), accepted) << clusters;
    if (!accepted) {
      EXPECT_EQ(got.error(), "Deleted entry or first cluster is not sufficiently established");
    }
  }
  // A recorded high word is trusted on a large volume.
  const fat::FatVolume big = fat32_volume(140'000);
  // 70,000 is 0x11170, so the high word holds 1 and the size of the volume no longer matters.
  Research r{{deleted_entry(70'000)}};
  EXPECT_TRUE(r.run(&big, candidate_of(big, deleted_entry(70'000))));
}

TEST(SelectedFileResearch, Refusals) {
  const fat::FatVolume v = fat32_volume(60'000);
  const fat::FatWalkEntry good = deleted_entry();
  const fs::RecoveryCandidate base = candidate_of(v, good);
  // One refusal: `edit` changes the candidate, the walk items or the volume, `no_volume` passes a
  // null volume instead, and `text` is the whole error expected.
  struct Case {
    const char* what;
    std::function<void(fs::RecoveryCandidate&,
                       std::vector<std::expected<fat::FatWalkEntry, std::string>>&,
                       fat::FatVolume&)>
        edit;
    std::string text;
    bool no_volume = false;
  };
  using Items = std::vector<std::expected<fat::FatWalkEntry, std::string>>;
  const std::string established = "Deleted entry or first cluster is not sufficiently established";
  const std::string continuation = "Known chain, changed first cluster or no missing continuation";
  std::vector<Case> cases = {
      {"not FAT", [](auto&, auto&, auto&) {},
       "R09.1 selected-file research currently supports deleted FAT entries only", true},
      {"an NTFS candidate",
       [](fs::RecoveryCandidate& c, auto&, auto&) {
         // The volume is still FAT here; the kind of object in the candidate is what refuses.
         c.filesystem_object = fs::NtfsObject{70, 2, {}};
       },
       "R09.1 selected-file research currently supports deleted FAT entries only"},
      {"an exFAT candidate",
       [](fs::RecoveryCandidate& c, auto&, auto&) {
         // Carries the same offset as the good entry, so just the object's type tells them apart.
         c.filesystem_object = fs::ExFatObject{0x123440};
       },
       "R09.1 selected-file research currently supports deleted FAT entries only"},
      {"uncertain path", [](fs::RecoveryCandidate& c, auto&, auto&) { c.path_uncertain = true; },
       "Deleted file identity is uncertain"},
      {"not deleted", [](fs::RecoveryCandidate& c, auto&, auto&) { c.deleted = false; },
       "Deleted file identity is uncertain"},
      {"no path", [](fs::RecoveryCandidate& c, auto&, auto&) { c.original_path.reset(); },
       "Original parent unavailable"},
      {"walk ends first", [](auto&, Items& items, auto&) { items.clear(); },
       "Selected deleted FAT entry unavailable within metadata lookup budget"},
      {"beyond the item budget",
       [](auto&, Items& items, auto&) {
         fat::FatWalkEntry other = deleted_entry();
         other.entry.entry_offset = 7;
         // Fills the budget of 65,536 items with entries that do not match. The good one comes as
         // item 65,537 and is not looked at.
         Items many(RESEARCH_WALK_ITEMS, other);
         many.push_back(deleted_entry());
         items = many;
       },
       "Selected deleted FAT entry unavailable within metadata lookup budget"},
      {"an unreadable directory",
       [](auto&, Items& items, auto&) {
         // Put before the good entry: an error item ends the research even though the match would
         // come next.
         items.insert(items.begin(), std::unexpected(std::string("Invalid directory in \\photos")));
       },
       "Invalid directory in \\photos"},
      {"a directory", [](auto&, Items& items, auto&) { items[0]->entry.attributes = 0x10; },
       established},
      {"a volume label", [](auto&, Items& items, auto&) { items[0]->entry.attributes = 0x08; },
       established},
      {"live", [](auto&, Items& items, auto&) { items[0]->entry.deleted = false; }, established},
      {"under a deleted directory",
       [](auto&, Items& items, auto&) { items[0]->in_deleted_directory = true; }, established},
      {"off the parent path",
       [](auto&, Items& items, auto&) { items[0]->path = "\\photos\\img.jpg"; }, established},
      {"another size", [](fs::RecoveryCandidate& c, auto&, auto&) { c.logical_size = 1; },
       "Selected metadata identity changed"},
      {"another name", [](fs::RecoveryCandidate& c, auto&, auto&) { c.original_name = "x.jpg"; },
       "Selected metadata identity changed"},
      {"first cluster outside the volume",
       [](fs::RecoveryCandidate& c, Items& items, auto&) {
         // 60,000 clusters are numbered 2 to 60,001, so 60,002 is the first one outside. The
         // candidate is rebuilt from the edited entry so that the two agree and the range is what
         // refuses.
         items[0] = deleted_entry(60'002);
         c = candidate_of(fat32_volume(60'000), *items[0]);
       },
       "invalid cluster chain: cluster 60002 is outside the volume"},
      {"first cluster in use",
       [](auto&, auto&, fat::FatVolume& vol) {
         // Entry 300 starts at byte 1200 of the table. 0x0FFFFFFF marks the end of a chain, so the
         // cluster is in use.
         kld::base::put_le(std::span(vol.table.bytes), 300 * 4, std::uint32_t{0x0FFFFFFF});
       },
       continuation},
      {"one cluster only",
       [](fs::RecoveryCandidate& c, Items& items, auto&) {
         // Exactly one cluster long, the largest size that is still refused. Rebuilding the
         // candidate keeps the sizes equal, or the identity check would answer first.
         items[0] = deleted_entry(300, CLUSTER);
         c = candidate_of(fat32_volume(60'000), *items[0]);
       },
       continuation},
      {"another layout start",
       [](fs::RecoveryCandidate& c, auto&, auto&) {
         // This is the offset of cluster 2, while the entry starts at cluster 300.
         c.evidence.extents.layout_start = DATA_OFFSET;
       },
       continuation},
  };
  // Every case starts from a fresh volume, candidate and item list, so no edit reaches the next
  // one. The edit has to run before Research copies the items.
  for (Case& c : cases) {
    fat::FatVolume vol = fat32_volume(60'000);
    fs::RecoveryCandidate cand = base;
    Items items{good};
    c.edit(cand, items, vol);
    Research r{items};
    const auto got = r.run(c.no_volume ? nullptr : &vol, cand);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.text) << c.what;
  }
}

TEST(SelectedFileResearch, AnEndedInteractiveScopeEndsTheLookup) {
  const fat::FatVolume v = fat32_volume(60'000);
  // With zero seconds allowed the budget is already spent when the first item arrives, although
  // that item would match.
  begin_interactive_scope(ScanControl::create(), LaneBudget{1 << 20, 16, std::chrono::seconds(0)});
  Research r{{deleted_entry()}};
  const auto got = r.run(&v, candidate_of(v, deleted_entry()));
  // Ended before the assertions, because a failing ASSERT returns at once and would leave the
  // scope open for later tests.
  end_interactive_scope();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Metadata lookup budget reached");
}

}  // namespace
}  // namespace kld::engine
