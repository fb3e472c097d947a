// The tree walk: paths, the depth limit, cycles and deleted directories.
#include "zephrin/exfat/walk.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "zephrin/exfat/exfat_test_support.h"
#include "zephrin/exfat/volume.h"

namespace zephrin::exfat {
namespace {

using testing::FileSpec;
using testing::TestVolume;

// The walk's debug events are read back from standard error. The level is
// read once, at the first event, so it is chosen before any test runs.
const bool DEBUG_EVENTS = ::setenv("KLD_LOG", "debug", 1) == 0;

FileSpec directory(std::u16string name, std::uint32_t first, bool deleted = false) {
  FileSpec f(std::move(name), first, 4096);
  f.attributes = ATTR_DIRECTORY;
  f.deleted = deleted;
  return f;
}

std::vector<ExFatWalkEntry> walk(const TestVolume& t) {
  auto v = open_exfat_volume(t.source());
  EXPECT_TRUE(v) << v.error().message();
  return walk_exfat_tree(**v);
}

TEST(ExFatWalk, DepthLimit) {
  TestVolume t(300);
  // Directory d<k> lies at cluster 10 + k and holds d<k+1>.
  t.add_file(TestVolume::ROOT, directory(u"d1", 11));
  for (int k = 1; k < 200; ++k) {
    const auto name = u"d" + std::u16string(1, static_cast<char16_t>(u'0' + k % 10));
    t.add_file(static_cast<std::uint32_t>(10 + k),
               directory(name, static_cast<std::uint32_t>(11 + k)));
  }
  const auto entries = walk(t);
  // d1 in the root, then one entry from each directory at depths 1 to 128.
  ASSERT_EQ(entries.size(), 129u);
  std::size_t deepest = 0;
  for (const auto& e : entries) {
    deepest = std::max<std::size_t>(deepest, std::count(e.path.begin(), e.path.end(), '\\'));
  }
  EXPECT_EQ(deepest, 129u);
}

TEST(ExFatWalk, PathsCyclesAndDeletedDirectories) {
  TestVolume t;
  t.add_file(TestVolume::ROOT, {u"top.txt", 20, 10});
  t.add_file(TestVolume::ROOT, directory(u"sub", 10));
  t.add_file(TestVolume::ROOT, directory(u"odd", 1));
  t.add_file(TestVolume::ROOT, directory(u"gone", 11, true));
  t.add_file(10, {u"in-sub.txt", 21, 10});
  t.add_file(10, directory(u"loop", TestVolume::ROOT));
  t.add_file(11, {u"live-looking.txt", 22, 10});
  FileSpec deleted_file(u"deleted.txt", 23, 10);
  deleted_file.deleted = true;
  t.add_file(11, deleted_file);
  const auto entries = walk(t);
  std::vector<std::string> paths;
  for (const auto& e : entries) paths.push_back(e.path);
  // Depth first, the most recently found directory first.
  EXPECT_EQ(paths, (std::vector<std::string>{"\\top.txt", "\\sub", "\\odd", "\\gone",
                                             "\\gone\\live-looking.txt", "\\gone\\deleted.txt",
                                             "\\sub\\in-sub.txt", "\\sub\\loop"}));
  EXPECT_FALSE(entries[3].under_deleted_directory);
  EXPECT_TRUE(entries[3].entry.deleted);
  EXPECT_TRUE(entries[4].under_deleted_directory);
  EXPECT_FALSE(entries[4].entry.deleted);
  EXPECT_TRUE(entries[5].under_deleted_directory);
  EXPECT_TRUE(entries[5].entry.deleted);
  EXPECT_FALSE(entries[6].under_deleted_directory);
}

TEST(ExFatWalk, UnreadableDirectoriesArePassedOver) {
  TestVolume t;
  t.add_file(TestVolume::ROOT, directory(u"cut", 60));
  t.add_file(TestVolume::ROOT, {u"after.txt", 20, 10});
  t.bytes.resize(t.cluster_offset(60));
  ASSERT_TRUE(DEBUG_EVENTS);
  ::testing::internal::CaptureStderr();
  const auto entries = walk(t);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].path, "\\after.txt");
  // The directory is named by its first cluster, with the read's error.
  const std::string event = "DEBUG zephrin::exfat: directory unreadable cluster=60 error=";
  std::istringstream lines(log);
  bool logged = false;
  for (std::string line; std::getline(lines, line);)
    logged = logged || (line.starts_with(event) && line.size() > event.size());
  EXPECT_TRUE(logged) << log;
}

}  // namespace
}  // namespace zephrin::exfat
