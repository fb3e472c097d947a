// The reader on volumes made by mkfs.exfat and exfat-fuse: probing, the
// owner scan of a clean volume, and the candidates of the deleted files
// against the originals' digests kept beside the image.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/digest.h"
#include "zephrin/device/device_path.h"
#include "zephrin/exfat/candidate_source.h"
#include "zephrin/exfat/owner_scan.h"
#include "zephrin/exfat/probe.h"

namespace zephrin::exfat {
namespace {

std::filesystem::path fixture_dir() {
  const char* root = std::getenv("KLD_FIXTURES");
  // Without the variable the path is relative to the working directory of the test run.
  return std::filesystem::path(root ? root : "build/fixtures") / "exfat";
}

// Opens an image of the fixture directory. A failure is recorded without ending the test and gives
// a null source, so a caller that goes on to use it has to assert first.
zephrin::block::SharedSource open_image(const std::string& name) {
  auto s = zephrin::device::open_image_file((fixture_dir() / name).string());
  EXPECT_TRUE(s) << name << ": " << (s ? "" : s.error().message());
  return s ? *s : nullptr;
}

TEST(ExFatFixtures, EveryImageProbesAndOpens) {
  std::size_t images = 0;
  for (const auto& f : std::filesystem::directory_iterator(fixture_dir())) {
    if (f.path().extension() != ".img") continue;
    ++images;
    auto source = open_image(f.path().filename().string());
    ASSERT_TRUE(source);
    auto m = probe_exfat(*source);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->confidence, 96) << f.path();
    auto v = open_exfat_volume(source);
    ASSERT_TRUE(v) << f.path() << ": " << v.error().message();
    EXPECT_TRUE((*v)->bitmap) << f.path();
    EXPECT_EQ((*v)->boot_checksum, BootChecksumState::Match);
  }
  // Without a lower bound the loop would pass on a directory that holds no images.
  EXPECT_GE(images, 6u);
}

TEST(ExFatFixtures, OwnerScanOfACleanVolume) {
  auto v = open_exfat_volume(open_image("owners.img"));
  ASSERT_TRUE(v);
  const auto r = scan_exfat_owners(**v, 512, {});
  EXPECT_FALSE(r.incomplete);
  // Zero skipped means that no file set or directory was turned down, so the map below can be
  // compared for equality.
  EXPECT_EQ(r.skipped, 0u);
  std::map<std::string, std::uint64_t> owned;
  for (const auto& o : r.owners) {
    std::uint64_t bytes = 0;
    for (const auto& e : o.extents) bytes += e.length;
    owned[o.name.value_or("")] = bytes;
  }
  // The scan reports whole clusters, so these are allocated sizes rather than file lengths: a
  // short text file still owns 4096 bytes.
  EXPECT_EQ(owned, (std::map<std::string, std::uint64_t>{
                       {"march.txt", 4096}, {"readme.txt", 4096}, {"report.pdf", 12288}}));
}

TEST(ExFatFixtures, DeletedFilesReadBackAsTheOriginals) {
  std::map<std::string, std::string> originals;
  std::ifstream manifest(fixture_dir() / "rich.deleted.sha256");
  for (std::string line; std::getline(manifest, line);) {
    // Each manifest line is a digest, two spaces and a path.
    const auto gap = line.find("  ");
    std::string path = line.substr(gap + 2);
    // Candidate paths use backslashes, so the manifest's slashes are changed to make the lookup
    // below match.
    for (char& ch : path) ch = ch == '/' ? '\\' : ch;
    originals[path] = line.substr(0, gap);
  }
  // An unreadable or empty manifest would otherwise let the final comparison succeed as 0 == 0.
  ASSERT_FALSE(originals.empty());
  auto source = open_image("rich.img");
  auto v = open_exfat_volume(source);
  ASSERT_TRUE(v);
  auto candidates = ExFatCandidateSource::create(source->id(), *v, {}, {}, true);
  std::size_t matched = 0;
  auto it = candidates->candidates();
  while (auto next = it->next()) {
    ASSERT_TRUE(*next) << next->error().message();
    const auto& c = **next;
    EXPECT_TRUE(c.deleted);
    const auto found = originals.find(c.original_path.value_or(""));
    // Deleted files that the manifest does not list are passed over; they have no digest to
    // compare with.
    if (found == originals.end()) continue;
    EXPECT_TRUE(c.evidence.extents.complete) << found->first;
    EXPECT_NE(c.health.category, zephrin::fs::HealthCategory::Unknown) << found->first;
    auto stream = candidates->open_verified(c);
    ASSERT_TRUE(stream) << found->first << ": " << stream.error().message();
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE((*stream)->read_to_end(bytes));
    EXPECT_EQ(kld::base::sha256_hex(bytes), found->second) << found->first;
    // A candidate must still be accepted by refresh() after its content has been read.
    auto refreshed = candidates->refresh(c);
    EXPECT_TRUE(refreshed) << found->first;
    ++matched;
  }
  // Each original has to turn up among the candidates. One offered twice would raise the count and
  // fail here too.
  EXPECT_EQ(matched, originals.size());
}

}  // namespace
}  // namespace zephrin::exfat
