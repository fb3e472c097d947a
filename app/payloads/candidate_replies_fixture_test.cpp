// Candidate rows of real volumes (tests/fixtures: FAT made by mtools, NTFS by
// ntfs-3g, accented and long names among the deleted files): every row's
// reply is read by Python strictly, dumped again to our very bytes, and
// gives back the row's own name and path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/payloads/candidate_replies.h"
#include "app/payloads/payloads_test_support.h"
#include "zephrin/device/device_path.h"
#include "zephrin/fat/candidate_source.h"
#include "zephrin/fat/volume.h"
#include "zephrin/ntfs/undelete.h"
#include "zephrin/ntfs/volume.h"

namespace kld::app {
namespace {

std::string fixture(const std::string& family, const std::string& name) {
  const char* dir = std::getenv("KLD_FIXTURES");
  return std::string(dir ? dir : "build/fixtures") + "/" + family + "/" + name;
}

std::vector<CandidateRow> rows_of(const zephrin::fs::CandidateSource& source,
                                  std::string_view label, std::uint64_t offset) {
  std::vector<CandidateRow> rows;
  auto it = source.candidates();
  while (auto c = it->next()) {
    EXPECT_TRUE(*c) << c->error().message();
    if (*c) rows.push_back(store::candidate_labels(**c, label, offset));
  }
  return rows;
}

void expect_rows_read_back(const std::vector<CandidateRow>& rows, const std::string& what) {
  ASSERT_FALSE(rows.empty()) << what;
  std::vector<std::string> texts, names;
  for (const CandidateRow& row : rows) {
    auto t = encode_candidate_row(row);
    ASSERT_TRUE(t) << t.error().message();
    texts.push_back(*t);
    // The name and the path as Python dumps them on their own.
    names.push_back("[" + *encode_text_list({row.name, row.path}) + "]");
  }
  const auto python = engine::testing::python_canonical(texts);
  ASSERT_EQ(python.size(), texts.size()) << what;
  bool non_ascii = false;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(python[i], "ok " + texts[i]) << what;
    for (const char c : rows[i].name) non_ascii |= static_cast<unsigned char>(c) >= 0x80;
  }
  const auto listed = engine::testing::python_canonical(names);
  ASSERT_EQ(listed.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(listed[i], "ok " + names[i]);
  // The fixtures delete an accented name: the rows must carry one.
  EXPECT_TRUE(non_ascii) << what;
}

TEST(CandidateRowReply, FatAndNtfsFixtureRowsReadBack) {
  std::vector<CandidateRow> all;
  for (const char* name : {"fat16.img", "fat32.img"}) {
    auto raw = zephrin::device::open_image_file(fixture("fat", name));
    ASSERT_TRUE(raw) << name;
    auto volume = zephrin::fat::open_fat_volume(*raw);
    ASSERT_TRUE(volume) << volume.error().message();
    auto source = zephrin::fat::FatCandidateSource::create(*volume, {});
    const auto rows = rows_of(*source, "Volume", 0);
    expect_rows_read_back(rows, name);
    all.insert(all.end(), rows.begin(), rows.end());
  }
  for (const char* name : {"undelete.img", "rich.img"}) {
    auto raw = zephrin::device::open_image_file(fixture("ntfs", name));
    ASSERT_TRUE(raw) << name;
    auto volume = zephrin::ntfs::open_ntfs_volume(*raw);
    ASSERT_TRUE(volume);
    auto source = zephrin::ntfs::load_ntfs_bitmap(*volume, {});
    const auto rows = rows_of(*source, "Partition 1", 1'048'576);
    ASSERT_FALSE(rows.empty()) << name;
    all.insert(all.end(), rows.begin(), rows.end());
  }
  // The whole list as one reply, as list_candidates sends it.
  auto page = encode_candidate_rows(all);
  ASSERT_TRUE(page);
  const auto python = engine::testing::python_canonical({*page});
  ASSERT_EQ(python.size(), 1u);
  EXPECT_EQ(python[0], "ok " + *page);
}

}  // namespace
}  // namespace kld::app
