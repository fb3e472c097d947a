// The candidate providers: which provider a candidate gets, the deleted-entry
// provider's look-ups and identity checks, the directory and journal-only
// refusals, the live-file provider, and the entry-key equality.
#include "engine/scan/candidate_provider.h"

#include <gtest/gtest.h>

#include "engine/scan/live_file.h"
#include "engine/scan/metadata_walk.h"
#include "engine/scan/walks_test_support.h"
#include "zephrin/fat/fat_test_support.h"

namespace kld::engine {
namespace {

using testing::collect;
using testing::open_volume;
using testing::read_all;
using testing::with_path;
using zephrin::fat::testing::mark_deleted;
using zephrin::fat::testing::named_slots;
using zephrin::fat::testing::short_slot;

// Flattens a result to one string, so a single comparison covers both the kind of error, which the
// message carries as a prefix such as "not found: ", and its text. A success reads "ok" and so
// fails any comparison with an error.
template <typename T>
std::string error_of(const zephrin::fs::FsResult<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

// Takes the slots by value, so the caller can build them in place and get back the marked copy.
std::vector<std::array<std::uint8_t, 32>> deleted(std::vector<std::array<std::uint8_t, 32>> s) {
  mark_deleted(s);
  return s;
}

// \Docs (live) holding a deleted Letter.doc whose first cluster still holds
// its bytes, a live Notes.txt, and a deleted folder \Docs\Old; a deleted
// file in the root.
struct Volume {
  // The test volume is kept as a member so that a test can overwrite its bytes after the setup and
  // then open it again.
  zephrin::fat::testing::TestVolume v = zephrin::fat::testing::fat16_volume(5000, 8);
  // Offsets returned when the entries were added; they are the values that the object ids carry
  // and that the look-ups compare.
  std::uint64_t letter = 0, notes = 0, old = 0, root_gone = 0;
  std::vector<std::uint8_t> letter_bytes = std::vector<std::uint8_t>(3000, 0x4C);
  Volume() {
    // The fourth argument is the first cluster: Docs starts at 10, which is why the later add_dir
    // calls name cluster 10 as the folder to fill.
    v.add_root(named_slots(u"Docs", "DOCS       ", 0x10, 10, 0));
    root_gone = v.add_root(deleted(named_slots(u"Gone.txt", "GONE    TXT", 0x20, 60, 100)));
    v.chain({10});
    // Cluster 40 gets its bytes below but no chain, as for a deleted file whose clusters have been
    // released. Notes.txt, which is live, gets a chain at 50.
    letter = v.add_dir(10, deleted(named_slots(u"Letter.doc", "LETTER  DOC", 0x20, 40, 3000)));
    notes = v.add_dir(10, named_slots(u"Notes.txt", "NOTES   TXT", 0x20, 50, 5));
    old = v.add_dir(10, deleted(named_slots(u"Old", "OLD        ", 0x10, 30, 0)));
    v.write_cluster(40, letter_bytes);
    v.chain({50});
    v.write_cluster(50, zephrin::fat::testing::bytes_of("notes"));
  }
  // Opens the volume afresh on each call, so a test that changes the bytes calls it again to see
  // them through a new volume.
  SharedVolumeFileSystem volume() const { return open_volume(v.source()); }
};

// Keeps the opened volume together with what a walk over it found, so a test can pass both to the
// providers. References returned by at point into items and last no longer than this object.
struct Walked {
  SharedVolumeFileSystem volume;
  std::vector<WalkItem> items;
  const WalkCandidate& at(const std::string& path) const {
    auto found = with_path(items, path);
    EXPECT_EQ(found.size(), 1u) << path;
    // The checked access throws when nothing matched, so a missing path ends the test here and
    // does not read past an empty list; the expectation above it only records the failure.
    return *found.at(0);
  }
};

// Walks without a parent filter, so one call gives the candidates of the root and of Docs;
// include_live decides whether Notes.txt is among them.
Walked walk(const Volume& t, bool include_live) {
  Walked w{t.volume(), {}};
  w.items = collect(open_metadata_walk(w.volume, nullptr, std::nullopt, false, include_live));
  return w;
}

// Goes through the branches of the provider choice by changing one property of a real candidate at
// a time. Providers are told apart by pointer comparison with the volume's own source, or by an
// answer that only one kind gives.
TEST(CandidateProvider, WhichProviderACandidateGets) {
  Volume t;
  const Walked w = walk(t, true);
  const RecoveryCandidate& letter = w.at("\\Docs\\Letter.doc").candidate;

  // A deleted file with a path on FAT: the deleted-entry provider (it lists
  // its folder and answers parse_reference through the volume's source).
  auto entry = open_candidate_provider(w.volume, letter, false, false);
  ASSERT_TRUE(entry);
  // A different pointer shows that this is not the volume's own source, although its
  // parse_reference below gives that source's answer.
  EXPECT_NE(*entry, w.volume->candidate_source());
  EXPECT_EQ((*entry)->parse_reference("123"),
            zephrin::fs::FsResult<zephrin::fs::FileSystemObjectId>(zephrin::fs::FatObject{123}));
  EXPECT_EQ((*entry)->filesystem(), w.volume->filesystem);

  // Without a path, and for a carved id: the volume's own source.
  RecoveryCandidate pathless = letter;
  pathless.original_path.reset();
  EXPECT_EQ(*open_candidate_provider(w.volume, pathless, false, false),
            w.volume->candidate_source());
  RecoveryCandidate carved = letter;
  // The flag is cleared on purpose: the carved id alone must be enough to reach the branch for
  // deleted candidates, with live files not included.
  carved.deleted = false;
  carved.original_path.reset();
  carved.filesystem_object = zephrin::fs::CarvedObject{4096, "jpeg", "jpg"};
  EXPECT_EQ(*open_candidate_provider(w.volume, carved, false, false), w.volume->candidate_source());

  // A directory: the directory provider.
  auto dir = open_candidate_provider(w.volume, w.at("\\Docs\\Old").candidate, true, false);
  ASSERT_TRUE(dir);
  // The deleted-entry and live providers hand out the volume's file system, so a null one marks
  // the directory provider here.
  EXPECT_EQ((*dir)->filesystem(), nullptr);

  // Live files need the live scope and a path.
  const RecoveryCandidate& notes = w.at("\\Docs\\Notes.txt").candidate;
  EXPECT_EQ(open_candidate_provider(w.volume, notes, false, false).error(),
            "Live file requires explicit virtual partition scope");
  // Live files are in scope in this call, but the candidate is said to be a directory, which leads
  // to the same refusal.
  EXPECT_EQ(open_candidate_provider(w.volume, notes, true, true).error(),
            "Live file requires explicit virtual partition scope");
  RecoveryCandidate no_path = notes;
  no_path.original_path.reset();
  EXPECT_EQ(open_candidate_provider(w.volume, no_path, false, true).error(),
            "Live file path missing");
  ASSERT_TRUE(open_candidate_provider(w.volume, notes, false, true));

  // On NTFS a deleted file keeps the NTFS source even with a path.
  const auto ntfs = open_volume(testing::open_fixture("ntfs", "undelete.img"));
  const auto ntfs_items = collect(open_metadata_walk(ntfs, nullptr, std::nullopt, true, false));
  const auto single = with_path(ntfs_items, "\\keep\\single-run.bin");
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(*open_candidate_provider(ntfs, single[0]->candidate, false, false),
            ntfs->candidate_source());
}

// Takes one deleted file through each operation, then alters the stored candidate, the id, the
// parent and finally the volume itself, to show which difference each operation notices.
TEST(CandidateProvider, DeletedEntryLookUpsAndIdentityChecks) {
  Volume t;
  const Walked w = walk(t, false);
  const RecoveryCandidate stored = w.at("\\Docs\\Letter.doc").candidate;
  auto provider = *open_candidate_provider(w.volume, stored, false, false);

  auto content = provider->open_verified(stored);
  ASSERT_TRUE(content) << error_of(content);
  // Reads back the 3000 bytes written to cluster 40, which shows that the stream stops at the
  // file's length and not at the end of the cluster.
  EXPECT_EQ(read_all(**content), t.letter_bytes);
  auto layout = provider->open_verified_layout(stored, true);
  ASSERT_TRUE(layout) << error_of(layout);
  EXPECT_EQ(layout->extents, (std::vector<zephrin::fs::Extent>{{t.v.cluster_offset(40), 3000}}));
  // The same call without want_extents must still succeed; only the list is left empty.
  EXPECT_TRUE(provider->open_verified_layout(stored, false)->extents.empty());
  auto refreshed = provider->refresh(stored);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->extents.size(), 1u);
  // Shows that refresh takes the metadata-only route, although it returns the extents as well.
  EXPECT_TRUE(refreshed->candidate.evidence.metadata_only);
  EXPECT_EQ(provider->candidate(stored.filesystem_object)->original_path, "\\Docs\\Letter.doc");
  // Its folder's deleted files, and nothing outside it.
  auto listed = provider->candidates();
  std::vector<std::string> paths;
  while (auto c = listed->next()) paths.push_back(*(*c)->original_path);
  // Notes.txt is left out as a live file, Old as a folder, and Gone.txt because it lies in the
  // root and not under Docs.
  EXPECT_EQ(paths, (std::vector<std::string>{"\\Docs\\Letter.doc"}));

  // A name that changed: content is refused, the extents (path and size
  // only) still answer.
  RecoveryCandidate renamed = stored;
  // Only the case of the first letter differs, so this also shows that names are compared exactly,
  // although FAT itself ignores case.
  renamed.original_name = "letter.doc";
  EXPECT_EQ(error_of(provider->open_verified(renamed)), "not found: File identity changed");
  EXPECT_EQ(error_of(provider->open_verified_layout(renamed, true)),
            "not found: File identity changed");
  EXPECT_EQ(error_of(provider->refresh(renamed)), "not found: File identity changed");
  EXPECT_TRUE(provider->extents(renamed));
  RecoveryCandidate resized = stored;
  // The size is one of the two members that extents still compares: 10 against the 3000 on the
  // volume.
  resized.logical_size = 10;
  EXPECT_EQ(error_of(provider->extents(resized)), "not found: File identity changed");
  // An id of another kind, and an entry looked for under another folder.
  EXPECT_EQ(error_of(find_deleted_entry({"Docs"}, *w.volume, zephrin::fs::ExFatObject{t.letter},
                                        false, true)),
            "not found: Original entry is no longer readable at its known parent path");
  EXPECT_EQ(error_of(find_deleted_entry({"Other"}, *w.volume, zephrin::fs::FatObject{t.letter},
                                        false, true)),
            "not found: Original entry is no longer readable at its known parent path");

  // A new file written into the deleted entry's slot: not found any more.
  t.v.add_dir(10, {});  // nothing appended
  // Writes a live entry at the very offset the stored id names, with the same size as before. The
  // offset still matches, so it is the deleted test in the search that turns the entry down.
  t.v.source()->write(t.letter, short_slot("NEWFILE TXT", 0x20, 70, 3000));
  const auto rewritten = t.volume();
  // The provider is chosen from the stored candidate, which still says deleted, so opening it
  // succeeds; the change shows only when an operation searches the volume.
  auto again = *open_candidate_provider(rewritten, stored, false, false);
  EXPECT_EQ(error_of(again->candidate(stored.filesystem_object)),
            "not found: Original entry is no longer readable at its known parent path");
  EXPECT_EQ(error_of(again->open_verified(stored)),
            "not found: Original entry is no longer readable at its known parent path");
}

// Shows that the provider can find, describe and list a deleted folder, and that opening one fails
// with an error that tells a changed folder from an unchanged one.
TEST(CandidateProvider, DirectoryProviderNeverServesContent) {
  Volume t;
  const Walked w = walk(t, false);
  const RecoveryCandidate stored = w.at("\\Docs\\Old").candidate;
  auto provider = open_directory_provider(w.volume);
  auto fresh = provider->candidate(stored.filesystem_object);
  ASSERT_TRUE(fresh) << error_of(fresh);
  // A rebuilt folder carries no size at all, which is not the same as a size of zero, and the
  // stored one must agree for the identity check to pass.
  EXPECT_FALSE(fresh->logical_size);
  EXPECT_EQ(fresh->original_path, "\\Docs\\Old");
  EXPECT_EQ(fresh->health, zephrin::fs::unassessed_health(DELETED_DIRECTORY_REASON));
  EXPECT_EQ(provider->extents(stored), std::vector<zephrin::fs::Extent>{});
  EXPECT_EQ(error_of(provider->open_verified(stored)),
            "unsupported: Directory has no file content");
  EXPECT_EQ(error_of(provider->open_verified_layout(stored, true)),
            "unsupported: Directory has no file content");
  RecoveryCandidate renamed = stored;
  // With a changed name the identity error must win over the refusal for having no content, which
  // shows that the check runs first.
  renamed.original_name = "old";
  EXPECT_EQ(error_of(provider->open_verified(renamed)), "not found: File identity changed");
  EXPECT_EQ(error_of(provider->parse_reference("1")), "unsupported: Use directory object identity");
  EXPECT_EQ(error_of(provider->refresh(stored)),
            "not found: Metadata-only extent revalidation unavailable");
  auto listed = provider->candidates();
  auto first = listed->next();
  // The outer value tells that there is a next item, the inner one that it was read without an
  // error.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->original_path, "\\Docs\\Old");
  // Old is the only deleted folder on the volume; Docs is live, and the deleted files are filtered
  // out.
  EXPECT_FALSE(listed->next());
  // The offset belongs to a real deleted entry, but to a file, so the walk passes it over.
  EXPECT_EQ(error_of(find_deleted_directory(*w.volume, zephrin::fs::FatObject{t.letter})),
            "not found: Deleted directory no longer present");
  // An NTFS id on a FAT volume fits no branch and ends in the same error.
  EXPECT_EQ(error_of(find_deleted_directory(*w.volume, zephrin::fs::NtfsObject{5, 5, {}})),
            "not found: Deleted directory no longer present");

  // NTFS: the record is read again (its sequence is not compared).
  const auto ntfs = open_volume(testing::open_fixture("ntfs", "undelete.img"));
  const auto items = collect(open_metadata_walk(ntfs, nullptr, std::nullopt, true, false));
  const auto gone = with_path(items, "\\gone-dir");
  ASSERT_EQ(gone.size(), 1u);
  auto id = std::get<zephrin::fs::NtfsObject>(gone[0]->candidate.filesystem_object);
  // Adding 7 gives a sequence number that differs from the recorded one even if it wraps; the cast
  // is needed because the sum is computed as int.
  id.sequence = static_cast<std::uint16_t>(id.sequence + 7);
  auto rebuilt = find_deleted_directory(*ntfs, id);
  ASSERT_TRUE(rebuilt) << error_of(rebuilt);
  EXPECT_EQ(rebuilt->original_path, "\\gone-dir");
  // Record 5 is the root directory of an NTFS volume. It is a directory but in use, so it does not
  // count as a deleted one.
  EXPECT_EQ(error_of(find_deleted_directory(*ntfs, zephrin::fs::NtfsObject{5, 5, {}})),
            "not found: Deleted directory no longer present");
}

// Calls each operation once on a filled-in candidate, so that the refusals cannot be put down to
// an empty one.
TEST(CandidateProvider, JournalOnlyProviderRefusesEverything) {
  auto p = journal_only_provider();
  // Compares the pointers: two calls must give the same shared object.
  EXPECT_EQ(p, journal_only_provider());
  EXPECT_EQ(p->filesystem(), nullptr);
  // Listing is the operation that does not fail; it gives an iterator that ends at once.
  EXPECT_FALSE(p->candidates()->next());
  RecoveryCandidate c;
  c.filesystem = zephrin::fs::FileSystemKind::Ntfs;
  c.filesystem_object = zephrin::fs::NtfsObject{40, 2, {}};
  c.deleted = true;
  const std::string refusal =
      "not found: Journal-only metadata has no verified content or directory identity";
  EXPECT_EQ(error_of(p->refresh(c)), "not found: Metadata-only extent revalidation unavailable");
  EXPECT_EQ(error_of(p->candidate(c.filesystem_object)), refusal);
  EXPECT_EQ(error_of(p->parse_reference("40")), refusal);
  EXPECT_EQ(error_of(p->extents(c)), refusal);
  EXPECT_EQ(error_of(p->open_verified(c)), refusal);
  EXPECT_EQ(error_of(p->open_verified_layout(c, true)), refusal);
}

// Opens a live file within a scope that includes live files, then checks the operations this
// provider turns down and a stored size that no longer fits.
TEST(CandidateProvider, LiveFileProvider) {
  Volume t;
  const Walked w = walk(t, true);
  const RecoveryCandidate stored = w.at("\\Docs\\Notes.txt").candidate;
  // The last argument includes live files; without it the provider would be refused and the
  // dereference would have no value to read.
  auto provider = *open_candidate_provider(w.volume, stored, false, true);
  auto content = provider->open_verified(stored);
  ASSERT_TRUE(content) << error_of(content);
  EXPECT_EQ(read_all(**content), zephrin::fat::testing::bytes_of("notes"));
  auto layout = provider->open_verified_layout(stored, true);
  ASSERT_TRUE(layout);
  // The fresh candidate's health is marked as not assessed, with a reason of its own for live
  // files.
  EXPECT_EQ(layout->candidate.health, zephrin::fs::unassessed_health(LIVE_LAYOUT_REASON));
  EXPECT_EQ(layout->extents.size(), 1u);
  EXPECT_EQ(provider->extents(stored)->size(), 1u);
  EXPECT_FALSE(provider->candidates()->next());
  EXPECT_TRUE(provider->candidate(stored.filesystem_object));
  EXPECT_EQ(error_of(provider->parse_reference("1")), std::string("not found: ") + LIVE_FAIL);
  EXPECT_EQ(error_of(provider->refresh(stored)),
            "not found: Metadata-only extent revalidation unavailable");
  RecoveryCandidate resized = stored;
  // The file holds the five bytes of "notes", so a stored size of 6 no longer matches and even the
  // plain open is refused.
  resized.logical_size = 6;
  EXPECT_EQ(error_of(provider->open_verified(resized)), std::string("not found: ") + LIVE_FAIL);
}

TEST(CandidateProvider, EntryKeysCompareOwnersByIdentity) {
  auto owner = std::make_shared<int>(1);
  // Has the same value as owner but its own control block, which is what tells the two apart.
  auto twin = std::make_shared<int>(1);
  const CachedEntryKey a{"a.txt", owner};
  EXPECT_TRUE(entry_key_eq(a, CachedEntryKey{"a.txt", owner}));
  EXPECT_FALSE(entry_key_eq(a, CachedEntryKey{"a.txt", twin}));  // equal contents, other object
  EXPECT_FALSE(entry_key_eq(a, CachedEntryKey{"A.txt", owner}));
  // Two null owners have no object in common, so the keys differ even though both members look
  // equal.
  EXPECT_FALSE(entry_key_eq(CachedEntryKey{"a.txt", nullptr}, CachedEntryKey{"a.txt", nullptr}));
}

}  // namespace
}  // namespace kld::engine
