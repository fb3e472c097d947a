// The reader on volumes made by mkfs.fat and mtools (tests/fixtures/
// build-fat.sh): one candidate per deleted file The Sleuth Kit lists, the
// inferred FAT32 start, the fragmented deletion, the damaged copies.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "base/digest.h"
#include "zephrin/device/device_path.h"
#include "zephrin/fat/candidate_source.h"
#include "zephrin/fat/owner_scan.h"
#include "zephrin/fat/plan.h"
#include "zephrin/fat/probe.h"
#include "zephrin/fat/table.h"
#include "zephrin/fat/walk.h"
#include "zephrin/fs/display_text.h"

namespace zephrin::fat {
namespace {

// KLD_FIXTURES overrides the directory; the fallback is relative to the working directory of the
// test run.
std::string fixture(const std::string& name) {
  const char* dir = std::getenv("KLD_FIXTURES");
  return std::string(dir ? dir : "build/fixtures") + "/fat/" + name;
}

// The checks are EXPECT because the ASSERT macros need a function that returns void.
SharedFatVolume open_image(const std::string& name) {
  auto raw = zephrin::device::open_image_file(fixture(name));
  EXPECT_TRUE(raw) << name;
  auto v = open_fat_volume(*raw);
  EXPECT_TRUE(v) << name << ": " << (v ? "" : v.error().message());
  return *v;
}

// Collects the standard output of a shell command. Error output is included only if the command
// redirects it, and a command that cannot be started gives an empty string.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Deleted regular files as fls -r -d lists them.
std::size_t fls_deleted_files(const std::string& name) {
  const std::string out = run("fls -r -d '" + fixture(name) + "'");
  std::size_t n = 0;
  // The star is the deletion mark and r/r the regular-file type, so deleted directories do not
  // count. Moving on by one character keeps find() from reporting the same match again.
  for (std::size_t at = 0; (at = out.find("r/r * ", at)) != std::string::npos; ++at) ++n;
  return n;
}

std::vector<RecoveryCandidate> all_candidates(const std::shared_ptr<const FatCandidateSource>& s) {
  std::vector<RecoveryCandidate> out;
  auto it = s->candidates();
  // Two layers: an empty optional ends the iteration, while an error inside it fails the test but
  // lets the loop go on to the next candidate.
  while (auto c = it->next()) {
    EXPECT_TRUE(*c);
    if (*c) out.push_back(**c);
  }
  return out;
}

// The pointer refers into the given vector, which has to outlive it unchanged. It is null when no
// candidate has the path.
const RecoveryCandidate* by_path(const std::vector<RecoveryCandidate>& all, std::string_view path) {
  for (const auto& c : all)
    if (c.original_path == path) return &c;
  return nullptr;
}

// Reads the verified stream to its end, so the hash covers the content as recovered, not just the
// extents.
std::string content_sha(const FatCandidateSource& s, const RecoveryCandidate& c) {
  auto stream = s.open_verified(c);
  EXPECT_TRUE(stream) << (stream ? "" : stream.error().message());
  if (!stream) return {};
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE((*stream)->read_to_end(bytes));
  return kld::base::sha256_hex(bytes);
}

// path (as fls prints it) -> SHA-256 of the deleted originals of one image.
std::map<std::string, std::string> deleted_originals(const std::string& image) {
  std::map<std::string, std::string> out;
  std::ifstream in(fixture("manifest.tsv"));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    // Splits the line at tabs. At the last field tab is npos, and substr() then takes the rest of
    // the line before the loop ends.
    for (std::size_t at = 0;;) {
      const auto tab = line.find('\t', at);
      f.push_back(line.substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    // The columns used are image, path, hash and state; rows with another column count or state
    // are passed over.
    if (f.size() == 4 && f[0] == image && f[3] == "deleted") out[f[1]] = f[2];
  }
  return out;
}

class FatFixtures : public ::testing::TestWithParam<const char*> {};

TEST_P(FatFixtures, OneCandidatePerDeletedFileWithItsContent) {
  const std::string image = GetParam();
  auto source = FatCandidateSource::create(open_image(image), FatCandidateSettings{});
  auto all = all_candidates(source);
  // The Sleuth Kit serves as the independent count, so both a missed file and a duplicate
  // candidate show up here.
  EXPECT_EQ(all.size(), fls_deleted_files(image));
  std::size_t checked = 0;
  for (const auto& [path, sha] : deleted_originals(image)) {
    // Long names survive in the fixtures wherever the path has lower case.
    std::string ours = "\\" + path;
    // The listed paths use slashes and no leading separator: docs/a.txt becomes \docs\a.txt.
    for (char& ch : ours)
      if (ch == '/') ch = '\\';
    const RecoveryCandidate* c = by_path(all, ours);
    if (!c) {
      // A short name that lost its first character.
      for (const auto& cand : all) {
        // Deletion overwrites the first byte of an 8.3 name, which the reader shows as '?'. So
        // \DOCS\README.TXT is matched by \DOCS\?EADME.TXT: same length, same directory, same rest
        // of the name. If several candidates fit, the last one is taken.
        const std::string& p = *cand.original_path;
        const auto slash = ours.rfind('\\');
        if (p.size() == ours.size() && p.substr(0, slash + 1) == ours.substr(0, slash + 1) &&
            p[slash + 1] == '?' && p.substr(slash + 2) == ours.substr(slash + 2))
          c = &cand;
      }
    }
    // Must be an ASSERT, as c is dereferenced from here on.
    ASSERT_TRUE(c) << path;
    EXPECT_EQ(content_sha(*source, *c), sha) << path;
    EXPECT_TRUE(c->evidence.extents.complete) << path;
    EXPECT_NE(c->health.category, zephrin::fs::HealthCategory::Unknown) << path;
    ++checked;
  }
  // Without this an empty or unreadable manifest would let the loop above pass with nothing
  // compared.
  EXPECT_GT(checked, 5u);

  // Every candidate refreshes to the same identity with extents.
  for (const auto& c : all) {
    auto r = source->refresh(c);
    ASSERT_TRUE(r) << *c.original_path << ": " << r.error().message();
    EXPECT_EQ(r->candidate.original_path, c.original_path);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, FatFixtures,
                         ::testing::Values("fat12.img", "fat16.img", "fat32.img"));

// Follows a deleted FAT32 file whose start cluster has to be inferred, first through the
// candidate's evidence and then through the cluster plan underneath it.
TEST(FatFixtureCases, InferredFat32Start) {
  auto volume = open_image("fat32.img");
  ASSERT_EQ(volume->boot.fat_type, FatType::Fat32);
  EXPECT_GE(volume->boot.cluster_count, 65536u);
  std::ifstream in(fixture("fat32.start"));
  // Stays 0 if the file cannot be opened, and the ASSERT below then stops the test.
  std::uint32_t start = 0;
  in >> start;
  // Up to 65535 the high word is 0 and the low word alone would be right, so the case needs a
  // larger start.
  ASSERT_GT(start, 65535u);

  auto source = FatCandidateSource::create(volume, FatCandidateSettings{});
  auto all = all_candidates(source);
  const RecoveryCandidate* photo = by_path(all, "\\Holiday Photo.jpg");
  ASSERT_TRUE(photo);
  const auto& ev = photo->evidence;
  EXPECT_TRUE(ev.extents.start_inferred);
  EXPECT_EQ(ev.extents.layout_start, *fat_cluster_offset(*volume, start));
  ASSERT_TRUE(ev.content.detected_type);
  EXPECT_EQ(ev.content.detected_type->id, "jpeg");
  ASSERT_TRUE(ev.content.validation);
  EXPECT_EQ(ev.content.validation->status, zephrin::fs::ValidationStatus::Valid);

  // Goes back to the directory entry by the offset the candidate recorded, because the plan shows
  // both the recorded and the chosen cluster.
  auto walked = find_deleted_fat_entry(
      *volume, std::get<zephrin::fs::FatObject>(photo->filesystem_object).entry_offset);
  ASSERT_TRUE(walked);
  auto plan = plan_fat_clusters(*volume, walked->entry);
  ASSERT_TRUE(plan);
  // The low word alone names a cluster the live COVER.BIN holds.
  EXPECT_EQ(plan->inference.recorded, start & 0xFFFF);
  // With a start of 70000, for example, the recorded value would be 4464 and the chosen one 70000.
  EXPECT_EQ(plan->inference.chosen, start);
  EXPECT_EQ(plan->inference.recorded_state, 1);
  EXPECT_EQ(plan->inference.evidence, InferenceEvidence::ExpectedType);
  bool warned = false;
  // One matching diagnostic is enough. The number is formatted with the same helper as display
  // text, so the grouping agrees.
  for (const auto& d : ev.diagnostics)
    warned |= d.message.find(fmt::format("recorded cluster {} is allocated to other data",
                                         zephrin::fs::group_thousands(start & 0xFFFF))) !=
              std::string::npos;
  EXPECT_TRUE(warned);
}

// A straight run from the start would cross a live file, so the expected layout is two extents
// around it, marked as heuristic but complete.
TEST(FatFixtureCases, FragmentedDeletionPassesOverTheLiveFile) {
  auto volume = open_image("fat16.img");
  auto source = FatCandidateSource::create(volume, FatCandidateSettings{});
  auto all = all_candidates(source);
  const RecoveryCandidate* d = by_path(all, "\\FRAG\\Fragmented D.bin");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->evidence.extents.heuristic);
  EXPECT_TRUE(d->evidence.extents.complete);
  EXPECT_EQ(d->evidence.extents.extent_count, 2u);
  EXPECT_GT(d->evidence.allocation.clusters_allocated, 0u);  // C.BIN sits in the naive run
  // Asking the source for extents must agree with the count given in the evidence.
  auto extents = source->extents(*d);
  ASSERT_TRUE(extents);
  EXPECT_EQ(extents->size(), 2u);
}

TEST(FatFixtureCases, DamagedCopies) {
  auto mirror = open_image("fat16-mirror.img");
  EXPECT_EQ(mirror->table.mirror, FatMirrorState::Differ);
  // With FAT copies that differ the scan stops before reading a directory, hence no owners at all
  // instead of a partial list.
  auto owners = scan_fat_owners(*mirror, 512, {});
  EXPECT_TRUE(owners.owners.empty());
  EXPECT_TRUE(owners.incomplete);

  // The intact image is the control: the same scan finds owners and finishes.
  auto intact = open_image("fat16.img");
  EXPECT_EQ(intact->table.mirror, FatMirrorState::Equal);
  auto live = scan_fat_owners(*intact, 512, {});
  EXPECT_FALSE(live.incomplete);
  EXPECT_FALSE(live.owners.empty());
  // Owners never overlap free clusters.
  for (const auto& o : live.owners)
    for (const auto& e : o.extents)
      EXPECT_EQ(fat_cluster_allocation(*intact, e.offset, e.length).free, 0u) << *o.name;

  auto raw = zephrin::device::open_image_file(fixture("fat16-cut.img"));
  ASSERT_TRUE(raw);
  auto probe = probe_fat(**raw);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->confidence, 70);
  auto cut = open_image("fat16-cut.img");
  // The tree walk still succeeds on this image while the strict owner scan has to report itself
  // incomplete.
  EXPECT_TRUE(walk_fat_tree(*cut));
  EXPECT_TRUE(scan_fat_owners(*cut, 512, {}).incomplete);
}

TEST(FatFixtureCases, SlackAndFreeSpace) {
  for (const char* image : {"fat12.img", "fat16.img", "fat32.img"}) {
    auto volume = open_image(image);
    auto slack = fat_slack_extents(*volume);
    ASSERT_TRUE(slack) << image;
    EXPECT_FALSE(slack->empty()) << image;
    // Slack is the unused tail of clusters that files hold, so none of it may fall into a free
    // cluster.
    for (const auto& e : *slack)
      EXPECT_EQ(fat_cluster_allocation(*volume, e.offset, e.length).free, 0u) << image;
    std::uint64_t free = 0;
    for (const auto& e : fat_free_extents(*volume)) free += e.length / volume->boot.cluster_size;
    // fsck.fat -n -v ends with "IMG: N files, USED/TOTAL clusters".
    const std::string out = run("fsck.fat -n -v '" + fixture(image) + "' 2>&1");
    // Searches from the end because the summary is the last line of the output.
    const auto at = out.rfind(" files, ");
    ASSERT_NE(at, std::string::npos) << out;
    // Skips the 8 characters of " files, "; stoull() then stops at the slash before the total.
    const std::uint64_t used = std::stoull(out.substr(at + 8));
    EXPECT_EQ(volume->boot.cluster_count - free, used) << image;
  }
}

}  // namespace
}  // namespace zephrin::fat
