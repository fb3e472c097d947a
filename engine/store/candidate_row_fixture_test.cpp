// Rows of every candidate of real volumes (tests/fixtures: FAT made by mtools,
// NTFS made by ntfs-3g, the carving image): deletion state, display path and
// folders as The Sleuth Kit's fls lists the deleted files, physical starts as
// istat places them, carved offsets where the fixture planted the objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "engine/store/candidate_row.h"
#include "engine/store/store_test_support.h"
#include "zephrin/block/raw.h"
#include "zephrin/block/slice.h"
#include "zephrin/carve/run.h"
#include "zephrin/device/device_path.h"
#include "zephrin/fat/candidate_source.h"
#include "zephrin/fat/volume.h"
#include "zephrin/fs/raw_volume.h"
#include "zephrin/ntfs/undelete.h"
#include "zephrin/ntfs/volume.h"

namespace kld::store {
namespace {

using namespace zephrin::fs;

// KLD_FIXTURES names the fixture directory; without it the path is relative, so the test then has
// to run where build/fixtures can be found. With the fallback, fixture("fat", "fat12.img") gives
// build/fixtures/fat/fat12.img.
std::string fixture(const std::string& family, const std::string& name) {
  const char* dir = std::getenv("KLD_FIXTURES");
  return std::string(dir ? dir : "build/fixtures") + "/" + family + "/" + name;
}

// One line of `fls -rd -p`: "r/r * 710:\tDocuments/Draft One.txt".
struct FlsEntry {
  std::string type;   // "r/r", "d/d", "-/r", ...
  std::string inode;  // "710", "75-128-2"
  std::string path;
};

// Failures are recorded with EXPECT, not ASSERT, because a function that returns a value cannot
// use the fatal form; a failed command therefore yields an empty list and the caller goes on.
std::vector<FlsEntry> fls_deleted(const std::string& image) {
  auto out = testing::run_command("fls -rd -p '" + image + "'");
  EXPECT_TRUE(out) << out.error();
  std::vector<FlsEntry> entries;
  if (!out) return entries;
  std::istringstream lines(*out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto tab = line.find('\t');
    // The search runs backwards from the tab, so a colon inside the path, as in a stream name, is
    // not taken for the one that ends the inode. In the sample line above, the colon is at 9 and
    // the tab at 10, which leaves "r/r * 710" as the head and "710" as the inode.
    const auto colon = line.rfind(':', tab);
    if (tab == std::string::npos || colon == std::string::npos) continue;
    FlsEntry e;
    e.type = line.substr(0, line.find(' '));
    std::string head = line.substr(0, colon);
    e.inode = head.substr(head.rfind(' ') + 1);
    // fls may append a mark such as "(realloc)" to the inode; "710(realloc)" is cut to "710".
    if (const auto paren = e.inode.find('('); paren != std::string::npos) e.inode.resize(paren);
    e.path = line.substr(tab + 1);
    entries.push_back(std::move(e));
  }
  EXPECT_FALSE(entries.empty()) << "fls listed nothing deleted in " << image;
  return entries;
}

std::string backslashed(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// The folders of a file row: "Original Structure" ("Unknown Path" when the
// reader doubts the path), then its path's directories.
std::vector<std::string> folders_for(const std::string& fls_path, bool uncertain = false) {
  std::vector<std::string> out = {uncertain ? "Unknown Path" : "Original Structure"};
  std::size_t start = 0;
  // Each pass takes the text before the next slash, so the file name after the last one is never
  // added: "Documents/Draft One.txt" gives the root folder and "Documents", a name without a slash
  // the root folder alone.
  for (std::size_t slash; (slash = fls_path.find('/', start)) != std::string::npos;
       start = slash + 1)
    out.push_back(fls_path.substr(start, slash - start));
  return out;
}

std::vector<RecoveryCandidate> listed(const CandidateSource& source) {
  std::vector<RecoveryCandidate> out;
  auto it = source.candidates();
  while (auto c = it->next()) {
    // An item is either a candidate or an error. An error fails the test but does not stop the
    // listing, so one bad entry does not hide the rest.
    EXPECT_TRUE(*c) << c->error().message();
    if (*c) out.push_back(**c);
  }
  return out;
}

const std::vector<std::string> STATUS_LABELS = {"Unavailable", "Unverified",      "Partial",
                                                "At risk",     "Structure valid", "Possible"};

class CandidateRowFat : public ::testing::TestWithParam<const char*> {};

TEST_P(CandidateRowFat, DeletedFilesAsFlsListsThem) {
  const std::string image = fixture("fat", GetParam());
  auto raw = zephrin::device::open_image_file(image);
  ASSERT_TRUE(raw);
  auto volume = zephrin::fat::open_fat_volume(*raw);
  ASSERT_TRUE(volume) << volume.error().message();
  auto source = zephrin::fat::FatCandidateSource::create(*volume, {});
  // fls shows the lost first letter of a deleted short name as "_", the
  // reader as "?".
  std::multiset<std::string> expected, ours;
  std::map<std::string, std::string> fls_paths;
  for (const auto& e : fls_deleted(image)) {
    if (e.type != "r/r") continue;
    expected.insert("Volume / " + backslashed(e.path));
    fls_paths["Volume / " + backslashed(e.path)] = e.path;
  }
  for (const auto& c : listed(*source)) {
    const CandidateRow row = candidate_labels(c, "Volume", 0);
    std::string shown = row.path;
    // Only the copy is changed, so that "?" and "_" compare equal; a multiset holds the results
    // because two names that differed only in the lost letter then read the same.
    std::replace(shown.begin(), shown.end(), '?', '_');
    ours.insert(shown);
    EXPECT_EQ(row.deletion, "Deleted") << shown;
    EXPECT_EQ(row.folders, folders_for(fls_paths[shown], c.path_uncertain)) << shown;
    EXPECT_EQ(row.id, c.id.to_string());
    EXPECT_EQ(row.path_uncertain, c.path_uncertain) << shown;
    EXPECT_TRUE(row.offset.empty()) << shown;
    EXPECT_NE(std::find(STATUS_LABELS.begin(), STATUS_LABELS.end(), row.status),
              STATUS_LABELS.end())
        << shown << ": " << row.status;
  }
  EXPECT_EQ(ours, expected);
}

INSTANTIATE_TEST_SUITE_P(Images, CandidateRowFat,
                         ::testing::Values("fat12.img", "fat16.img", "fat32.img"));

TEST(CandidateRowFixtures, NtfsDeletedFilesAsFlsListsThem) {
  for (const char* name : {"undelete.img", "rich.img"}) {
    const std::string image = fixture("ntfs", name);
    auto raw = zephrin::device::open_image_file(image);
    ASSERT_TRUE(raw);
    auto volume = zephrin::ntfs::open_ntfs_volume(*raw);
    ASSERT_TRUE(volume);
    auto source = zephrin::ntfs::load_ntfs_bitmap(*volume, {});
    // Record number (and stream) -> the path fls shows.
    std::map<std::string, std::string> expected;
    for (const auto& e : fls_deleted(image)) {
      if (e.type != "-/r" && e.type != "r/r") continue;
      // $OrphanFiles is a virtual directory of fls for files whose parent is lost, so the paths
      // under it are not the files' own.
      if (e.path.starts_with("$OrphanFiles/")) continue;
      const auto colon = e.path.rfind(':');
      const std::string stream = colon == std::string::npos ? "" : e.path.substr(colon + 1);
      // The inode keeps only its record number and the stream name is added, since one record can
      // hold several streams: "75-128-2" with the path "a.txt:extra" becomes "75:extra", and a
      // path without a stream "75:".
      expected[e.inode.substr(0, e.inode.find('-')) + ":" + stream] = e.path;
    }
    std::size_t rows = 0;
    for (const auto& c : listed(*source)) {
      const auto& object = std::get<NtfsObject>(c.filesystem_object);
      const CandidateRow row = candidate_labels(c, "Partition 1", 1'048'576);
      const std::string key = std::to_string(object.record) + ":" + object.stream.value_or("");
      ASSERT_TRUE(expected.contains(key)) << name << ": " << row.path;
      std::string fls_path = expected[key];
      // The row's path leaves the stream name out, so it is cut here with its colon: "a.txt:extra"
      // has 11 characters, less 5 and 1 leaves "a.txt".
      if (object.stream) fls_path.resize(fls_path.size() - object.stream->size() - 1);
      EXPECT_EQ(row.path, "Partition 1 / " + backslashed(fls_path)) << name;
      EXPECT_EQ(row.deletion, "Deleted");
      std::vector<std::string> want = folders_for(fls_path);
      want.insert(want.begin(), "Partition 1");
      EXPECT_EQ(row.folders, want) << row.path;
      EXPECT_EQ(row.physical_view, "1048576");
      if (c.evidence.extents.layout_start) {
        EXPECT_EQ(row.physical_start, std::to_string(*c.evidence.extents.layout_start + 1'048'576));
      } else {
        EXPECT_FALSE(row.physical_start);
      }
      ++rows;
    }
    // The lookup above catches a row that fls does not list; the count catches a listed file
    // without a row, provided no two candidates share a key.
    EXPECT_EQ(rows, expected.size()) << name;
  }
}

TEST(CandidateRowFixtures, CarvedObjectsAtTheirPlantedOffsets) {
  auto raw = zephrin::device::open_image_file(fixture("carve", "carve.img"));
  ASSERT_TRUE(raw);
  // The carved area starts 64 KiB into the image, so carving offsets and
  // offsets in the source differ by that much.
  constexpr std::uint64_t BASE = 65'536;
  auto area = zephrin::block::new_slice_source(*raw, BASE, (*raw)->len() - BASE);
  ASSERT_TRUE(area);
  auto carver =
      zephrin::carve::new_carver(*area, new_raw_volume(**area), FileSystemKind::Unknown, {});
  carver->search_step = 1;
  auto report = zephrin::carve::carve_source(*carver, nullptr, nullptr);
  ASSERT_TRUE(report) << report.error().message();
  std::map<std::string, CandidateRow> by_offset;
  for (const auto& c : report->candidates) {
    CandidateRow row = candidate_labels(c, "RAW source", BASE);
    // Rows are keyed by their offset in the source, as carve.tsv gives it, with BASE already
    // added: an object at 4096 in the area is found under "69632".
    by_offset[row.offset] = row;
  }
  std::ifstream truth(fixture("carve", "carve.tsv"));
  std::string line;
  std::size_t planted = 0;
  const std::map<std::string, std::string> kinds = {{"jpeg", "Photos"},   {"png", "Photos"},
                                                    {"gif", "Photos"},    {"bmp", "Photos"},
                                                    {"pdf", "Documents"}, {"zip", "Archives"}};
  while (std::getline(truth, line)) {
    std::istringstream f(line);
    std::string offset, type, length;
    f >> offset >> type >> length;
    ++planted;
    // This must come before the operator[] below, which would insert an empty row for a missing
    // offset. A blank line in the file would stop the test here too, as its offset is empty.
    // Objects carved at other offsets are not checked.
    ASSERT_TRUE(by_offset.contains(offset)) << "nothing carved at " << offset;
    const CandidateRow& row = by_offset[offset];
    EXPECT_EQ(row.physical_start, offset);
    EXPECT_EQ(row.physical_view, std::to_string(BASE));
    EXPECT_EQ(row.size, length) << offset;
    EXPECT_EQ(row.deletion, "Unknown");
    EXPECT_EQ(row.path, "RAW source / Carved files");
    EXPECT_EQ(row.kind, kinds.at(type)) << offset;
    EXPECT_EQ(row.folders,
              (std::vector<std::string>{"RAW source", "Carved Files", kinds.at(type)}));
    EXPECT_TRUE(row.physical_contiguous);
    EXPECT_TRUE(row.generated_name);
  }
  // A missing file also ends the loop at once, and without this check the test would pass with
  // nothing compared.
  EXPECT_GT(planted, 0u) << "carve.tsv is empty";
}

TEST(CandidateRowFixtures, FatPhysicalStartsWhereIstatPlacesThem) {
  auto raw = zephrin::device::open_image_file(fixture("carve", "fat16.img"));
  ASSERT_TRUE(raw);
  auto volume = zephrin::fat::open_fat_volume(*raw);
  ASSERT_TRUE(volume);
  auto source = zephrin::fat::FatCandidateSource::create(*volume, {});
  std::map<std::string, std::string> starts;  // name without its first letter -> start
  for (const auto& c : listed(*source)) {
    const CandidateRow row = candidate_labels(c, "Volume", 0);
    // Deletion loses the first letter of a FAT short name, so both sides drop it: "?OTE.TXT" and
    // "NOTE.TXT" meet at "OTE.TXT". Names that differ only in that letter would overwrite each
    // other here, so the fixture must not have them.
    if (row.physical_start) starts[row.name.substr(1)] = *row.physical_start;
  }
  std::ifstream truth(fixture("carve", "fat-truth.tsv"));
  std::string line;
  std::size_t deleted = 0;
  while (std::getline(truth, line)) {
    std::istringstream f(line);
    std::string offset, length, sha, name, state;
    f >> offset >> length >> sha >> name >> state;
    if (state != "deleted") continue;
    ++deleted;
    EXPECT_EQ(starts[name.substr(1)], offset) << name;
  }
  EXPECT_GT(deleted, 0u) << "fat-truth.tsv lists no deleted file";
}

}  // namespace
}  // namespace kld::store
