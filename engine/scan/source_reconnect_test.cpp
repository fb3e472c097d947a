// The reconnect of a reopened session on real images (truncate, sfdisk,
// mkfs.fat; sfdisk -J as the oracle of the partition starts), with a test
// import that records what it was handed.
#include "engine/scan/source_reconnect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/sources/physical_disks.h"
#include "engine/sources/sampled_identity.h"
#include "engine/sources/source_file_test_support.h"
#include "engine/sources/source_open.h"
#include "zephrin/block/fingerprint.h"

namespace kld::engine {
namespace {

using testing::command_output;
using testing::ScratchDir;
using testing::shell_quote;

// Stands in for the session cache and keeps what it was handed. Its reserve refuses by count
// alone, from 1'000'000'000 up, so the memory refusal can be tested without using any memory: 12
// passes, 2'000'000'000 does not.
class RecordingImport final : public CachedEntryImport {
 public:
  bool reserve(std::uint64_t count) override {
    reserved = count;
    return count < 1'000'000'000;
  }
  std::expected<void, std::string> import(const ScanControlPtr&, const SourceSpec& spec,
                                          const VolumeViews& views) override {
    imported = true;
    ranges_given = spec.unreadable_ranges != nullptr;
    // The views are a sorted map, so the keys arrive by label and then start, whatever the order
    // of the table. They are appended, which is why each case uses a new import.
    for (const auto& [key, view] : views) keys.emplace_back(key.first, key.second, view->len());
    return {};
  }
  std::uint64_t reserved = 0;
  bool imported = false;
  bool ranges_given = false;
  std::vector<std::tuple<std::string, std::optional<std::uint64_t>, std::uint64_t>> keys;
};

VolumeProbes probes() {
  VolumeProbes p;
  // Every entry: the fixtures hold primary partitions only.
  p.next_primary_partition = [](std::span<const zephrin::volume::PartitionEntry> entries,
                                std::size_t& position) -> const zephrin::volume::PartitionEntry* {
    // Hands out the entry at the cursor and steps past it; null at the end stops the walk in
    // list_scan_volumes.
    return position < entries.size() ? &entries[position++] : nullptr;
  };
  return p;
}

// The command's own output is thrown away and "ok" is printed only when it succeeds, so the
// comparison tests the exit status. For a pipeline that is the status of its last command.
bool run(const std::string& command) {
  return command_output(command + " >/dev/null 2>&1 && echo ok").value_or("") == "ok";
}

// The SourceSpec a scan of the picked image records: disks and fingerprint.
SourceSpec scanned(const std::string& path) {
  auto spec = open_raw_image_file(path);
  EXPECT_TRUE(spec) << (spec ? "" : spec.error());
  auto disks = physical_disk_identity(*spec);
  EXPECT_TRUE(disks);
  spec->disks = *disks;
  auto reader = open_source_reader(*spec);
  EXPECT_TRUE(reader);
  // Taken from the bytes as they are now, through the same kind of reader the reconnect opens, so
  // an unchanged image yields an equal fingerprint later.
  spec->fingerprint = *zephrin::block::source_fingerprint(**reader);
  return *spec;
}

constexpr std::uint64_t MIB = 1'048'576;

TEST(SessionVerify, ReconnectBuildsTheViews) {
  ScratchDir dir;
  const std::string parted = dir / "parted.img";
  const std::string bare = dir / "bare.img";
  const std::string zeros = dir / "zeros.img";
  ASSERT_TRUE(run("truncate -s 16M " + shell_quote(parted)));
  // Starts and sizes are in sectors of 512 bytes. The first partition covers sectors 2048 to 10239
  // and the second 12288 to 30719, so they do not overlap and both fit into the 32768 sectors of
  // the 16 MiB image.
  ASSERT_TRUE(
      run("printf 'label: dos\\nstart=2048, size=8192, type=c\\nstart=12288, size=18432, "
          "type=c\\n' | sfdisk -q " +
          shell_quote(parted)));
  // The offset is in sectors but the size is in blocks of 1 KiB, so the 8192 sectors of the first
  // partition become 4096 here and the 18432 of the second become 9216 below.
  ASSERT_TRUE(run("mkfs.fat --offset 2048 " + shell_quote(parted) + " 4096"));
  ASSERT_TRUE(run("mkfs.fat --offset 12288 " + shell_quote(parted) + " 9216"));
  // With -C the tool creates the file itself, 8192 blocks of 1 KiB or 8 MiB, so no truncate comes
  // first.
  ASSERT_TRUE(run("mkfs.fat -C " + shell_quote(bare) + " 8192"));
  ASSERT_TRUE(run("truncate -s 4M " + shell_quote(zeros)));
  // The tool reports starts in sectors; the script turns them into bytes, giving "1048576
  // 6291456".
  auto starts = command_output("sfdisk -J " + shell_quote(parted) +
                               " | python3 -c 'import json,sys; "
                               "print(\" \".join(str(p[\"start\"]*512) for p in "
                               "json.load(sys.stdin)[\"partitiontable\"][\"partitions\"]))'");
  ASSERT_TRUE(starts);
  // Checks the fixture itself: had the tool moved a partition, the test would end here instead of
  // blaming the reconnect.
  ASSERT_EQ(*starts, std::to_string(2048 * 512) + " " + std::to_string(12288 * 512));

  using Key = std::tuple<std::string, std::optional<std::uint64_t>, std::uint64_t>;
  // Only partitions carry a start in their key. The last number is the length of the view, which
  // shows that a partition's reader is confined to its own range.
  const std::pair<std::string, std::vector<Key>> cases[] = {
      {parted,
       {Key{"Partition 1", 2048 * 512, 8192 * 512}, Key{"Partition 2", 12288 * 512, 18432 * 512}}},
      {bare, {Key{"Volume", std::nullopt, 8 * MIB}}},
      {zeros, {Key{"RAW source", std::nullopt, 4 * MIB}}},
  };
  for (const auto& [path, keys] : cases) {
    RecordingImport import;
    // Version 1 is neither of the two refused versions, so the call goes through every later step.
    auto r = reconnect_cached_source(1, scanned(path), ScanControl::create(), 12, import, probes());
    ASSERT_TRUE(r) << path << ": " << r.error();
    EXPECT_EQ(import.reserved, 12u);
    EXPECT_TRUE(import.ranges_given);
    EXPECT_EQ(import.keys, keys) << path;
  }
}

TEST(SessionVerify, ReconnectRefusals) {
  ScratchDir dir;
  const std::string path = dir.file("disk.img", 3 * MIB);
  const SourceSpec good = scanned(path);

  SourceSpec changed = good;
  // One flipped bit in the recorded digest is enough; the image itself stays as it was, so the
  // same file serves all cases.
  changed.fingerprint->first_mib_sha256[0] ^= 1;
  SourceSpec no_identity = good;
  no_identity.fingerprint.reset();
  SourceSpec with_error = no_identity;
  with_error.fingerprint_error = "end unreadable";
  // Built from the spec without a fingerprint, because a fingerprint would decide alone and the
  // samples would never be looked at.
  SourceSpec sampled = no_identity;
  {
    auto reader = open_source_reader(good);
    ASSERT_TRUE(reader);
    sampled.sampled_identity = *capture_sampled_identity(**reader);
  }
  SourceSpec bad_samples = sampled;
  // The second sample is altered, not the first, so a check that stopped after one sample would be
  // noticed.
  bad_samples.sampled_identity->samples[1].digest[0] ^= 1;
  SourceSpec other_disks = good;
  other_disks.disks = DiskSet{1};
  // A missing disk set must be refused with the same text as a wrong one.
  SourceSpec no_disks = good;
  no_disks.disks.reset();

  struct Case {
    std::uint32_t version;
    // A reference, so the specs above have to outlive the table of cases.
    const SourceSpec& spec;
    std::uint64_t count;
    std::string expected;
  };
  // Each refused case departs from an accepted one in a single respect, apart from with_error,
  // which adds a reason to no_identity. The expected text therefore shows which check answered.
  const Case cases[] = {
      {1, good, 3, "ok"},
      {1, sampled, 3, "ok"},
      {8, good, 3, "USN verified session requires explicit guarded reconnect"},
      {7, good, 3, "USN historical archive; start a fresh scan to access content"},
      {1, changed, 3, "Source fingerprint changed; rescan before using these results."},
      {1, no_identity, 3,
       "Source fingerprint unavailable: no verified samples. Metadata only; rescan to access file "
       "contents."},
      {1, with_error, 3,
       "Source fingerprint unavailable: end unreadable. Metadata only; rescan to access file "
       "contents."},
      {1, bad_samples, 3, "Sampled source bytes changed; rescan or browse metadata only"},
      {1, other_disks, 3, "Source disk identity changed or cannot be verified"},
      {1, no_disks, 3, "Source disk identity changed or cannot be verified"},
      {1, good, 2'000'000'000, "Not enough available memory to open the scan cache"},
  };
  for (const Case& c : cases) {
    RecordingImport import;
    auto r = reconnect_cached_source(c.version, c.spec, ScanControl::create(), c.count, import,
                                     probes());
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected);
    // Nothing is imported before the source is proven.
    EXPECT_EQ(import.imported, c.expected == "ok") << c.expected;
  }

  // The image touched after the scan, then moved away.
  ASSERT_TRUE(run("touch -d 2001-01-01 " + shell_quote(path)));
  RecordingImport import;
  // The touch alters the file's time but not its bytes, so the fingerprint would still match and
  // the refusal has to come from another check.
  auto touched = reconnect_cached_source(1, good, ScanControl::create(), 1, import, probes());
  EXPECT_EQ(touched ? std::string("ok") : touched.error(), SOURCE_IMAGE_CHANGED);
  auto cancelled = ScanControl::create();
  // The stop is requested before the call. The image is still the touched one, yet the cancel text
  // is expected, which holds the cancel check ahead of the image checks.
  cancelled->request_stop();
  auto stopped = reconnect_cached_source(1, good, cancelled, 1, import, probes());
  EXPECT_EQ(stopped ? std::string("ok") : stopped.error(), "Source verification cancelled");
  // Both calls were given this import, and neither may reach it.
  EXPECT_FALSE(import.imported);
}

}  // namespace
}  // namespace kld::engine
