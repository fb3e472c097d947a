// The deep phase over real volumes: a FAT32 partition with files planted in
// its free sectors, an ext4 partition whose file is a JPEG, and a source
// without any table or file system. The planted files' bytes and the
// offsets an independent carver reports are the oracles.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "base/digest.h"
#include "base/hex.h"
#include "engine/scan/deep_scan.h"
#include "engine/scan/walks_test_support.h"
#include "zephrin/volume/detect.h"

namespace kld::engine {
namespace {

using testing::fixture;
using testing::open_fixture;

// One line of the truth table. Adding the volume's start to the offset gives the position in the
// image, which is how rows are matched.
struct Planted {
  std::uint64_t volume_start = 0;
  std::uint64_t offset = 0;  // in the volume
  std::uint64_t length = 0;
  std::string sha256;
  std::string sample;
};

// Fields are split at white space, so a sample name must not contain any. The extension is read
// only to reach the fields after it. An image without lines fails here, as an empty list would
// leave the caller little to compare.
std::vector<Planted> planted_in(const std::string& image) {
  std::ifstream in(fixture("deep", "truth.tsv"));
  EXPECT_TRUE(in) << "no deep truth table";
  std::vector<Planted> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string img, ext;
    Planted p;
    f >> img >> p.volume_start >> p.offset >> ext >> p.length >> p.sha256 >> p.sample;
    if (img == image) out.push_back(p);
  }
  EXPECT_FALSE(out.empty()) << image;
  return out;
}

// Keeps the candidate rows and drops progress and checkpoints. The lock is needed because progress
// arrives from the carving threads.
class Rows final : public ScanSink {
 public:
  void publish(ScanProgressUpdate update) override {
    std::lock_guard lock(mutex);
    if (auto* e = std::get_if<store::CandidateEntry>(&update)) rows.push_back(std::move(*e));
  }
  std::mutex mutex;
  std::vector<store::CandidateEntry> rows;
};

// The offset a carved row's name gives ("carved-{offset}.{ext}").
std::uint64_t name_offset(const std::string& name) {
  // Takes the digits between dash and dot: "carved-4096.jpg" gives 4096, counted from the start of
  // the volume.
  const auto dash = name.find('-');
  const auto dot = name.find('.');
  EXPECT_TRUE(name.starts_with("carved-") && dot != std::string::npos) << name;
  return std::stoull(name.substr(dash + 1, dot - dash - 1));
}

// Absolute offsets of every object the independent carver finds.
std::set<std::uint64_t> foremost_offsets(const std::string& image) {
  // The process id keeps test processes running side by side out of each other's directory. A
  // leftover one is removed first, since foremost will not write into a directory that has files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("kld-deep-foremost-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const std::string cmd =
      "foremost -q -t jpg,png,pdf,zip -i '" + image + "' -o '" + dir.string() + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream audit(dir / "audit.txt");
  EXPECT_TRUE(audit) << "foremost wrote no audit";
  std::set<std::uint64_t> out;
  std::string line;
  bool finished = false;
  while (std::getline(audit, line)) {
    // Only a complete audit has this line. Without the check, a truncated one would yield fewer
    // offsets and a weaker comparison.
    if (line.find("FILES EXTRACTED") != std::string::npos) finished = true;
    // "N:\tNAME \t SIZE \t OFFSET \t ..."
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0])) ||
        line.find(":\t") == std::string::npos) {
      continue;
    }
    std::vector<std::string> cols;
    std::istringstream f(line);
    for (std::string c; std::getline(f, c, '\t');) cols.push_back(c);
    // The fourth column is the offset. Its padding does no harm, as stoull skips leading blanks
    // and stops after the digits.
    if (cols.size() >= 4) out.insert(std::stoull(cols[3]));
  }
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(finished) << "foremost's audit is cut short";
  EXPECT_FALSE(out.empty());
  return out;
}

struct FoundRow {
  std::uint64_t absolute = 0;
  std::uint64_t size = 0;
  std::string sha256;
};

// Every row of every volume of the image in one mode, each read back
// through its provider.
std::vector<FoundRow> deep_rows(const std::string& image, ScanModeCode mode) {
  auto source = open_fixture("deep", image);
  if (!source) return {};
  auto table = zephrin::volume::detect_partition_table(*source);
  EXPECT_TRUE(table);
  std::vector<std::pair<std::string, zephrin::block::SharedSource>> volumes;
  std::vector<std::uint64_t> starts;
  // An image without partitions is scanned as a single volume starting at 0, so its row offsets
  // are already absolute.
  if (table->entries.empty()) {
    volumes.emplace_back("RAW source", source);
    starts.push_back(0);
  }
  for (const auto& e : table->entries) {
    auto part = zephrin::volume::open_partition(e, source);
    EXPECT_TRUE(part);
    volumes.emplace_back("Partition " + std::to_string(e.index), *part);
    starts.push_back(e.offset);
  }
  std::vector<FoundRow> out;
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    auto fs = testing::open_volume(volumes[i].second);
    if (!fs) return {};
    DeepVolume v{volumes[i].second, fs->filesystem, fs->kind, volume_storage_evidence(true),
                 volumes[i].first,  starts[i]};
    DeepScanContext c;
    c.mode = ScanMode{mode, 0};
    c.settings = default_scan_settings();
    c.control = ScanControl::create();
    c.single_volume = volumes.size() == 1;
    // Keeps the row count from depending on the memory free on the test machine.
    c.memory_low = [] { return false; };
    Rows sink;
    ScanOutcome outcome;
    auto r = plan_deep_scope(v, c, outcome, sink);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    // A limit would end the scan early, and missing rows would then look like carving faults.
    EXPECT_FALSE(outcome.limited) << outcome.limit_message.value_or("");
    for (const auto& e : sink.rows) {
      EXPECT_EQ(e.label, volumes[i].first);
      // Read after the phase has returned and its window readers are gone, so this also shows that
      // a row's provider works without them.
      auto stream = e.provider->open_verified(e.candidate);
      EXPECT_TRUE(stream) << e.row.name;
      if (!stream) continue;
      std::vector<std::uint8_t> bytes = testing::read_all(**stream);
      out.push_back({starts[i] + name_offset(e.row.name), e.candidate.logical_size.value_or(0),
                     kld::base::sha256_hex(bytes)});
    }
  }
  return out;
}

TEST(DeepScanFixture, EveryPlantedFileIsOneRowWithItsBytes) {
  struct Case {
    std::string image;
    ScanModeCode mode;
  };
  const std::vector<Case> cases = {{"disk.img", ScanModeCode::Standard},
                                   {"disk.img", ScanModeCode::Deep},
                                   {"raw.img", ScanModeCode::Standard},
                                   {"raw.img", ScanModeCode::Deep}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image + (c.mode == ScanModeCode::Deep ? " deep" : " standard"));
    const auto planted = planted_in(c.image);
    const auto rows = deep_rows(c.image, c.mode);
    std::map<std::uint64_t, FoundRow> by_offset;
    // Two rows at one offset fail here. With the equal counts and the lookup of each planted file
    // below, rows and planted files must match one to one.
    for (const auto& r : rows) EXPECT_TRUE(by_offset.emplace(r.absolute, r).second) << r.absolute;
    EXPECT_EQ(rows.size(), planted.size());
    for (const auto& p : planted) {
      SCOPED_TRACE(p.sample);
      auto it = by_offset.find(p.volume_start + p.offset);
      // Fatal, unlike the other checks, because the next lines dereference the iterator.
      ASSERT_NE(it, by_offset.end());
      EXPECT_EQ(it->second.size, p.length);
      EXPECT_EQ(it->second.sha256, p.sha256);
    }
    // Checked in one direction: what foremost finds must be a row, but a row that foremost misses
    // is no failure. Foremost reads the whole image, so its offsets compare directly with absolute
    // ones.
    for (std::uint64_t at : foremost_offsets(fixture("deep", c.image))) {
      EXPECT_TRUE(by_offset.contains(at)) << "foremost found an object at " << at;
    }
  }
}

}  // namespace
}  // namespace kld::engine
