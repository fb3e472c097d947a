// The scan evidence index on volumes mke2fs and debugfs made (live names
// against fls, the removed c.bin's journal rows, the partial and unsupported
// shapes), the row rules on hand-built journal versions, and the document
// with its digest against python3's hashlib.
#include "engine/ext/review/ext_scan_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "engine/ext/journal/ext_version_records.h"
#include "engine/ext/review/ext_scan_document.h"
#include "engine/ext/volume/ext_test_support.h"

namespace kld::engine::ext {
namespace {

using testing::CountingStop;
using testing::fixture_path;
using testing::never_stop;
using testing::open_fixture;
using testing::quoted;
using testing::run_tool;

// Falls back to build/fixtures relative to the working directory when KLD_FIXTURES is unset, so
// without the variable the tests must run from the directory that holds build.
std::filesystem::path history_path(const std::string& name) {
  const char* root = std::getenv("KLD_FIXTURES");
  return std::filesystem::path(root ? root : "build/fixtures") / "ext-history" / name;
}

// The failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value; the caller then gets a null source.
zephrin::block::SharedSource open_path(const std::filesystem::path& p) {
  auto s = zephrin::device::open_image_file(p.string());
  EXPECT_TRUE(s) << p;
  return s ? zephrin::block::SharedSource(*s) : nullptr;
}

// Indexes the source as a whole unpartitioned volume: base 0 and no partition index. That base is
// why ids built through here carry ":0:" after the volume's uuid. The source is dereferenced, so
// it must not be null.
ExtResult<ExtScanIndex> index_of(const zephrin::block::SharedSource& src,
                                 const StopCheck& stop = never_stop()) {
  return build_ext_scan_index(*src, 0, std::nullopt, stop);
}

// An encoding failure is recorded and yields an empty string, so the comparison in the caller
// still runs.
std::string document_of(const ExtScanIndex& index) {
  auto text = ext_scan_document_text(index);
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

// The live names fls lists, rooted ("/dir/f0"), without its own "$" entries.
std::set<std::string> fls_live_paths(const std::filesystem::path& image) {
  // -r descends into directories and -p prints full paths. A line such as "r/r 12:", a tab and
  // "dir/f0" becomes "/dir/f0".
  auto out = run_tool("fls -r -p " + quoted(image));
  std::set<std::string> paths;
  // A failed tool run gives an empty set, which the caller must refuse before comparing.
  if (!out) return paths;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    // fls marks deleted entries with " * ". They are dropped because the other side of the
    // comparison holds live records only.
    if (tab == std::string::npos || line.find(" * ") != std::string::npos) continue;
    const std::string name = line.substr(tab + 1);
    if (name.starts_with("$")) continue;
    // fls omits the leading slash, while the walk's display paths are rooted.
    paths.insert("/" + name);
  }
  return paths;
}

// Compares the walk with an independent reader of the same images, in both directions: a name
// missing from the rows fails, and so does one that fls does not list.
TEST(ExtScanIndex, LiveDirectoryRowsAreFlsNames) {
  for (const char* image : {"layout-ext2.img", "layout-ext3.img", "census-narrow.img"}) {
    auto index = index_of(open_fixture(image));
    ASSERT_TRUE(index) << image << ": " << index.error().message();
    // A complete walk: every live name is there.
    ASSERT_TRUE(index->directory && index->directory->live_tree_complete) << image;
    // A set, since the two tools may list names in different orders. The comparison is therefore
    // about which paths exist, not how many rows carry them.
    std::set<std::string> live;
    for (const ExtScanRow& r : index->rows)
      if (r.origin == ExtScanRowOrigin::DirectoryLiveRecord) live.insert(*r.path_display);
    const auto expected = fls_live_paths(fixture_path(image));
    // Without this, a failed fls run and an index with no live rows would agree as two empty sets.
    ASSERT_FALSE(expected.empty()) << image;
    EXPECT_EQ(live, expected) << image;
    // This loop covers rows of every origin, not just the live ones collected above.
    for (const ExtScanRow& r : index->rows) {
      EXPECT_TRUE(r.id.starts_with("ext-evidence-v1:" + index->superblock.uuid_hex + ":0:"))
          << r.id;
      EXPECT_FALSE(r.recoverable || r.payload_read_admitted || r.historical_identity_proven);
    }
  }
}

TEST(ExtScanIndex, RemovedFileLeavesJournalRows) {
  const auto path = history_path("hist-deleted.img");
  auto index = index_of(open_path(path));
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(index->status, ExtScanStatus::BoundedEvidence);
  ASSERT_TRUE(index->journal);
  EXPECT_EQ(index->journal->status, ExtJournalMappingStatus::ValidatedSuperblock);
  const auto name = std::find_if(index->rows.begin(), index->rows.end(), [](const ExtScanRow& r) {
    return r.origin == ExtScanRowOrigin::JournalNameVersion && r.name_display == "c.bin";
  });
  ASSERT_NE(name, index->rows.end());
  // The inner rfind finds the last colon and the outer one the colon before it, so the text after
  // that is the kind and ordinal. An id ending in ":0:journal-name:3" gives "journal-name:3",
  // whatever the uuid and base are.
  EXPECT_EQ(name->id.substr(name->id.rfind(':', name->id.rfind(':') - 1) + 1),
            "journal-name:" + std::to_string(name->evidence_index));
  // The name links to the inode version whose generation debugfs set.
  EXPECT_EQ(name->historical_generation, 0x1234u);
  EXPECT_EQ(name->historical_logical_bytes, "20000");
  // c.bin's inode, freed now: its deleted slot has its own row.
  const bool deleted_slot =
      std::any_of(index->rows.begin(), index->rows.end(), [&](const ExtScanRow& r) {
        // The match is by inode number, not by name. An absent allocation compares unequal to
        // Free, so a row whose current state is unknown cannot satisfy this.
        return r.origin == ExtScanRowOrigin::JournalCurrentDeletedSlot && r.inode == name->inode &&
               r.current_allocation == ExtAllocationState::Free;
      });
  EXPECT_TRUE(deleted_slot);
  // The same evidence twice gives the same bytes.
  auto again = index_of(open_path(path));
  // The image is opened and indexed anew, so the equality covers the full path from source to
  // text, not just two encodings of one index.
  ASSERT_TRUE(again);
  EXPECT_EQ(document_of(*index), document_of(*again));
}

TEST(ExtScanIndex, StatusShapes) {
  // One image and the shape its index must take; the three flags say whether that part is present
  // at all, not whether it is complete. An image without an internal journal still has a journal
  // inspection, so its last flag is true.
  struct Row {
    const char* image;
    ExtScanStatus status;
    const char* last_limitation;
    bool census, directory, journal;
  };
  const std::vector<Row> rows = {
      {"census-uninit.img", ExtScanStatus::PartialEvidence,
       "Current owner census incomplete; directory and journal traversal refused", true, false,
       false},
      {"fault-notclean.img", ExtScanStatus::Unsupported,
       "Filesystem is not clean; journal replay and orphan processing are disabled", false, false,
       false},
      {"layout-ext2.img", ExtScanStatus::BoundedEvidence,
       "No internal journal; only current directory/name evidence", true, true, true},
      {"walk-bigdir.img", ExtScanStatus::PartialEvidence, "Current directory traversal incomplete",
       true, true, true},
  };
  for (const Row& r : rows) {
    auto index = index_of(open_fixture(r.image));
    ASSERT_TRUE(index) << r.image << ": " << index.error().message();
    EXPECT_EQ(index->status, r.status) << r.image;
    // At least two entries, so that front and back below are different limitations: the fixed
    // first one and the one that explains the status.
    ASSERT_GE(index->limitations.size(), 2u) << r.image;
    EXPECT_EQ(index->limitations.front(), EXT_SCAN_FIRST_LIMITATION) << r.image;
    EXPECT_EQ(index->limitations.back(), r.last_limitation) << r.image;
    EXPECT_EQ(index->owner_census.has_value(), r.census) << r.image;
    EXPECT_EQ(index->directory.has_value(), r.directory) << r.image;
    EXPECT_EQ(index->journal.has_value(), r.journal) << r.image;
    // With no directory walk there are no rows, even when the owner census is present, as for
    // census-uninit.img.
    if (!r.directory) {
      EXPECT_TRUE(index->rows.empty()) << r.image;
    }
  }
}

// Cases that must return an error instead of an index with a weaker status.
TEST(ExtScanIndex, Refusals) {
  auto none = index_of(open_fixture("zeros.img"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No EXT superblock in selected RAW view");

  // Past the walk's name budget there is no partial index.
  auto names = index_of(open_fixture("walk-links.img"));
  // Unlike walk-bigdir.img above, whose unfinished traversal still gives a PartialEvidence index,
  // this budget ends the whole build.
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().message(), "EXT directory budget reached: directory evidence rows");

  // The stop check ends the work at every stage it is asked at.
  for (std::uint64_t fire : {1u, 2u, 5u, 40u}) {
    // A new counter for each round, so that one round's count does not carry into the next.
    CountingStop stop{0, fire};
    auto stopped = index_of(open_fixture("census-clean.img"), stop.check());
    ASSERT_FALSE(stopped) << fire;
    EXPECT_EQ(stopped.error().message(), EXT_STOP_TEXT) << fire;
  }
}

// The least an index needs for row ids: the uuid and the base, kept as decimal text. Status and
// flags keep their defaults, and census, directory and journal stay absent.
ExtScanIndex bare_index() {
  ExtScanIndex index;
  index.superblock.uuid_hex = "00112233445566778899aabbccddeeff";
  index.view_base = "1048576";
  index.view_bytes = "4194304";
  return index;
}

TEST(ExtScanIndex, RowIdsOrdinalsAndBudget) {
  const ExtScanIndex index = bare_index();
  // 4,294,967,295 is 2^32 - 1, the largest ordinal that fits evidence_index.
  auto row = new_scan_row(index, ExtScanRowOrigin::JournalCurrentDeletedSlot, 4'294'967'295u);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id,
            "ext-evidence-v1:00112233445566778899aabbccddeeff:1048576:journal-current:4294967295");
  // One more no longer fits. Cut to 32 bits it would become 0 and repeat the id of the first row
  // of that kind, so it is refused.
  auto wide = new_scan_row(index, ExtScanRowOrigin::DirectoryLiveRecord, 4'294'967'296u);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "Invalid EXT metadata: scan evidence index");

  // Starts at 16,383 rows, so that the next push fills the last place and the one after it is
  // refused.
  std::vector<ExtScanRow> rows(EXT_SCAN_ROW_LIMIT - 1);
  EXPECT_TRUE(push_scan_row(rows, ExtScanRow{}));  // the 16,384th
  auto over = push_scan_row(rows, ExtScanRow{});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "EXT image scan evidence row budget reached");
  // The refused row must leave the vector as it was.
  EXPECT_EQ(rows.size(), EXT_SCAN_ROW_LIMIT);
}

// An index whose journal carries these versions.
ExtScanIndex with_versions(ExtJournalVersions versions) {
  ExtScanIndex index = bare_index();
  ExtJournalInspection journal;
  journal.status = ExtJournalMappingStatus::ValidatedSuperblock;
  // The ring is optional, so it has to exist before versions are assigned into it.
  journal.ring.emplace();
  journal.ring->versions = std::move(versions);
  index.journal = std::move(journal);
  return index;
}

// Generation and size derive from the inode number so that expected values can be worked out:
// inode 15 gets generation 150 and size "1500".
ExtInodeVersion inode_version(std::uint32_t inode, std::uint32_t sequence, std::string kind) {
  ExtInodeVersion v;
  v.inode = inode;
  v.sequence = sequence;
  v.kind = std::move(kind);
  v.generation = inode * 10;
  v.logical_bytes = std::to_string(inode * 100);
  return v;
}

// Checks which versions become rows, in what order and with which ordinals, then breaks one link
// at a time in the same valid input.
TEST(ExtScanIndex, JournalRows) {
  ExtJournalVersions v;
  v.inode_versions = {inode_version(12, 3, "Regular file"), inode_version(13, 3, "Regular file"),
                      inode_version(14, 3, "Symlink"), inode_version(2, 3, "Directory"),
                      inode_version(15, 4, "Regular file")};
  ExtNameVersion linked;
  linked.inode = 15;
  linked.sequence = 4;
  linked.name_display = "e.bin";
  linked.rooted_path_display = "/e.bin";
  linked.match_status = ExtNameMatchStatus::LinkedInodeVersion;
  // Position 4 in inode_versions is inode 15 at sequence 4 with generation 150. The name repeats
  // all three values, and the faults below show that a disagreement in sequence or generation is
  // refused.
  linked.target_version_index = 4;
  linked.historical_generation = 150;
  v.names = {linked};
  ExtInodeRecord freed;
  freed.allocation = ExtAllocationState::Free;
  freed.kind = "Regular file";
  // Differs from the historical 150, so a row that mixed up current and historical generations
  // would fail below.
  freed.generation = 7;
  freed.logical_bytes = "1500";
  freed.deleted_metadata_claim = true;
  // Same kind, generation and size as the freed record, but allocated and without the deletion
  // claim, so inode 12 earns no deleted-slot row.
  ExtInodeRecord live = freed;
  live.deleted_metadata_claim = false;
  live.allocation = ExtAllocationState::Allocated;
  // Position 0 is live, position 1 has an error text instead of a record, and position 2 is the
  // freed slot, hence ordinal 2 for its row.
  v.current = {{12, live, {}}, {13, std::nullopt, "unreadable"}, {15, freed, {}}};

  auto rows = build_ext_scan_rows(with_versions(v), never_stop());
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::pair<ExtScanRowOrigin, std::uint32_t>> got;
  for (const ExtScanRow& r : *rows) got.emplace_back(r.origin, r.evidence_index);
  // Symlink and directory versions are skipped but counted; only the freed
  // regular slot gets a current row, at its place in the current list.
  const std::vector<std::pair<ExtScanRowOrigin, std::uint32_t>> expected = {
      {ExtScanRowOrigin::JournalNameVersion, 0},
      {ExtScanRowOrigin::JournalInodeVersion, 0},
      {ExtScanRowOrigin::JournalInodeVersion, 1},
      {ExtScanRowOrigin::JournalInodeVersion, 4},
      {ExtScanRowOrigin::JournalCurrentDeletedSlot, 2}};
  EXPECT_EQ(got, expected);
  const ExtScanRow& name = (*rows)[0];
  EXPECT_EQ(name.path_display, "/e.bin");
  EXPECT_EQ(name.historical_generation, 150u);
  // The name version was given no size; version 4, which it links to, has 15 * 100.
  EXPECT_EQ(name.historical_logical_bytes, "1500");
  EXPECT_EQ(name.current_generation, 7u);  // from today's slot of inode 15
  // Row 1 is inode 12's version, and its current slot is the allocated one.
  EXPECT_EQ((*rows)[1].current_allocation, ExtAllocationState::Allocated);
  EXPECT_FALSE((*rows)[2].current_allocation);  // inode 13's slot could not be decoded

  struct Fault {
    const char* what;
    std::function<void(ExtJournalVersions&)> change;
    const char* text;
  };
  // The version list has five entries, so index 5 is the first one past its end. A missing
  // generation counts as a disagreement, just like the wrong value 151. The last case repeats
  // inode 12 in the current list.
  const std::vector<Fault> faults = {
      {"no version index", [](ExtJournalVersions& x) { x.names[0].target_version_index.reset(); },
       "Invalid EXT metadata: linked journal name lacks version index"},
      {"index past the list", [](ExtJournalVersions& x) { x.names[0].target_version_index = 5; },
       "Invalid EXT metadata: linked journal name index"},
      {"other sequence", [](ExtJournalVersions& x) { x.names[0].sequence = 9; },
       "Invalid EXT metadata: linked journal name identity disagreement"},
      {"other generation", [](ExtJournalVersions& x) { x.names[0].historical_generation = 151; },
       "Invalid EXT metadata: linked journal name identity disagreement"},
      {"no generation", [](ExtJournalVersions& x) { x.names[0].historical_generation.reset(); },
       "Invalid EXT metadata: linked journal name identity disagreement"},
      {"two current records", [](ExtJournalVersions& x) { x.current.push_back(x.current[0]); },
       "Invalid EXT metadata: duplicate current journal inode observation"},
  };
  for (const Fault& f : faults) {
    // A fresh copy for each case, so that faults do not add up and the message belongs to one
    // change.
    ExtJournalVersions bad = v;
    f.change(bad);
    auto r = build_ext_scan_rows(with_versions(bad), never_stop());
    ASSERT_FALSE(r) << f.what;
    EXPECT_EQ(r.error().message(), f.text) << f.what;
  }
}

// SHA-256 of the tag, a zero byte and the file's bytes, by python3.
std::optional<std::string> python_digest(const std::string& document) {
  // The process id keeps test processes running at the same time from overwriting each other's
  // file.
  const auto file = std::filesystem::temp_directory_path() /
                    ("ext-scan-document-" + std::to_string(::getpid()) + ".json");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before python reads it. Binary mode keeps the bytes exactly as they will be hashed.
  std::ofstream(file, std::ios::binary) << document;
  // The doubled backslash leaves \x00 for python to read, so the zero byte is made there and not
  // inside the shell command.
  auto out = run_tool(
      "python3 -c 'import hashlib,sys; "
      "print(hashlib.sha256(b\"KLD EXT metadata evidence v1\\x00\" + "
      "open(sys.argv[1],\"rb\").read()).hexdigest())' " +
      quoted(file));
  // Removed before the result is looked at, so a failed tool run leaves no file behind.
  std::filesystem::remove(file);
  if (!out) return std::nullopt;
  while (!out->empty() && out->back() == '\n') out->pop_back();
  return out;
}

TEST(ExtScanDocument, UnsupportedIndexIsWholeDocument) {
  auto index = index_of(open_fixture("fault-notclean.img"));
  ASSERT_TRUE(index) << index.error().message();
  const std::string doc = document_of(*index);
  // Fragments of the document in their required order; the gaps between them are values that
  // depend on the image.
  const std::vector<std::string> keys = {
      "{\"schema\":1,\"filesystem\":\"ext\",\"probe\":{\"filesystem\":\"ext\",\"confidence\":",
      ",\"status\":\"Unsupported\",\"superblock\":{",
      ",\"partition_index\":null,\"view_base\":\"0\",\"view_bytes\":\"",
      ",\"owner_census\":null,\"directory\":null,\"journal\":null,\"rows\":[],\"limitations\":[",
      ",\"history_complete\":false,\"allocation_scan_admitted\":false,"
      "\"payload_read_admitted\":false,\"preview_admitted\":false,\"recover_admitted\":false,"
      "\"session_admitted\":false,\"note\":\"Bounded metadata evidence only."};
  std::size_t at = 0;
  for (const std::string& k : keys) {
    const auto found = doc.find(k, at);
    ASSERT_NE(found, std::string::npos) << k;
    // The next search begins after this match, so the loop checks the order of the keys as well as
    // their presence.
    at = found + k.size();
  }
  EXPECT_TRUE(doc.ends_with("recovery admission.\"}"));
  auto digest = bind_metadata_evidence(*index);
  ASSERT_TRUE(digest);
  // An absent python digest compares unequal to a string, so a failed tool run fails the test.
  EXPECT_EQ(*digest, python_digest(doc));
}

TEST(ExtScanDocument, RowsAndDigest) {
  ExtScanIndex index = bare_index();
  // The document must write this as a bare number, while view_base, a string in the index, stays
  // quoted.
  index.partition_index = 2;
  ExtScanRow row;
  row.id = "ext-evidence-v1:x:1048576:directory:0";
  row.origin = ExtScanRowOrigin::DirectoryHistoricalClaim;
  // The quote inside the name must come out escaped in the JSON text.
  row.name_display = "a\"b";
  index.rows.push_back(row);
  const std::string doc = document_of(index);
  EXPECT_NE(doc.find("\"partition_index\":2,\"view_base\":\"1048576\""), std::string::npos);
  EXPECT_NE(doc.find("{\"id\":\"ext-evidence-v1:x:1048576:directory:0\",\"origin\":"
                     "\"DirectoryHistoricalClaim\",\"evidence_index\":0,\"inode\":null,"
                     "\"name_display\":\"a\\\"b\",\"path_display\":null,\"sequence\":null,"
                     "\"current_allocation\":null,\"current_generation\":null,"
                     "\"current_logical_bytes\":null,\"historical_generation\":null,"
                     "\"historical_logical_bytes\":null,\"historical_identity_proven\":false,"
                     "\"recoverable\":false,\"payload_read_admitted\":false}"),
            std::string::npos)
      << doc;
  auto digest = bind_metadata_evidence(index);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, python_digest(doc));
  // The reply's one encoding gives the same bytes and digest.
  auto bound = bind_metadata_evidence_document(index);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->document, doc);
  EXPECT_EQ(bound->evidence_digest, *digest);

  // The order of the limitations is part of the evidence.
  ExtScanIndex a = index, b = index;
  a.limitations = {"one", "two"};
  b.limitations = {"two", "one"};
  EXPECT_NE(bind_metadata_evidence(a).value(), bind_metadata_evidence(b).value());
}

TEST(ExtScanDocument, LongDocumentsBoundInOneEncoding) {
  // Texts over many output buffers and past the room reserved for them: the
  // digest is hashed beside the encoding and the text moves as it grows.
  struct Case {
    std::size_t rows;
    std::size_t name_bytes;
  } cases[] = {{1, 300'000}, {3'000, 200}, {40, 70'000}};
  // One huge text, many small rows, and forty rows of 70,000 bytes, which come to 2,800,000 bytes
  // of names before the paths repeat them.
  for (const auto& c : cases) {
    ExtScanIndex index = bare_index();
    for (std::size_t n = 0; n < c.rows; ++n) {
      ExtScanRow row;
      row.id = "ext-evidence-v1:x:0:directory:" + std::to_string(n);
      row.name_display = std::string(c.name_bytes, static_cast<char>('a' + n % 26));
      // Repeats the name behind a quote, so that long texts with an escape near the start are
      // encoded too.
      row.path_display = "/d/\"" + *row.name_display;
      index.rows.push_back(std::move(row));
    }
    const std::string doc = document_of(index);
    // Each name appears twice, once in the path, so 3,000 rows of 200 bytes must give more than
    // 1,200,000 bytes. A truncated document would fail here.
    ASSERT_GT(doc.size(), c.rows * c.name_bytes * 2) << c.rows;
    auto bound = bind_metadata_evidence_document(index);
    ASSERT_TRUE(bound) << c.rows;
    // A plain boolean check, so that a mismatch does not print two documents of this size.
    EXPECT_TRUE(bound->document == doc) << c.rows;
    EXPECT_EQ(bound->evidence_digest, python_digest(doc)) << c.rows;
  }
}

TEST(ExtScanDocument, DigestComparisonFoldsAsciiCaseOnly) {
  // 64 characters is the length of a SHA-256 digest in hex.
  const std::string fresh(64, 'a');
  struct Case {
    std::string requested;
    bool match;
  };
  // Only the case of ASCII letters may differ. A digest one character short or long must not match
  // on its common prefix, and a last byte outside ASCII is a mismatch like any other wrong
  // character.
  const std::vector<Case> cases = {
      {fresh, true},
      {std::string(64, 'A'), true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "b", false},
      {std::string(63, 'a') + "\xc3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(evidence_digests_match(c.requested, fresh), c.match);
}

}  // namespace
}  // namespace kld::engine::ext
