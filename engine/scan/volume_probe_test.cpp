// Volume probing against fsstat on the fixture images, an ext4 volume made
// by mke2fs, raw volumes, the storage evidence and the memory reserve.
#include "engine/scan/volume_probe.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/scan/walks_test_support.h"
#include "platform/temp_dir_test_support.h"
#include "zephrin/block/memory.h"
#include "zephrin/fs/raw_volume.h"

namespace kld::engine {
namespace {

using testing::fixture;
using testing::open_fixture;

// fsstat's name of the file-system type ("fat16", "ntfs", "exfat", ...).
std::string fsstat_type(const std::string& path) {
  // The time limit keeps a hanging tool from blocking the tests. Error output is dropped, so a
  // missing or failing fsstat shows up as an empty string, which the caller has to check.
  std::string out = testing::run("timeout 60 fsstat -t '" + path + "' 2>/dev/null");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Gives the kinds fsstat's spelling so that both answers compare as text. Every other kind becomes
// "unknown".
std::string tsk_name(FileSystemKind kind) {
  switch (kind) {
    case FileSystemKind::Ntfs:
      return "ntfs";
    case FileSystemKind::Fat12:
      return "fat12";
    case FileSystemKind::Fat16:
      return "fat16";
    case FileSystemKind::Fat32:
      return "fat32";
    case FileSystemKind::ExFat:
      return "exfat";
    default:
      return "unknown";
  }
}

// Takes an independent tool as the judge of detection, over several FAT sizes and over exFAT and
// NTFS images, then opens each image with the detected kind.
TEST(VolumeProbe, FixtureKindsAreFsstats) {
  const std::vector<std::pair<std::string, std::string>> images = {
      {"fat", "fat12.img"},        {"fat", "fat16.img"},     {"fat", "fat32.img"},
      {"fat", "fat16-mirror.img"}, {"exfat", "rich.img"},    {"exfat", "geo-s4096-c32768.img"},
      {"ntfs", "rich.img"},        {"ntfs", "undelete.img"}, {"ntfs", "geo-s4096-c4096.img"},
  };
  for (const auto& [family, name] : images) {
    auto source = open_fixture(family, name);
    ASSERT_TRUE(source);
    const FileSystemKind kind = detect_filesystem_kind(*source);
    const std::string oracle = fsstat_type(fixture(family, name));
    // Without this check a machine lacking fsstat would look like one where detection is wrong.
    ASSERT_FALSE(oracle.empty()) << "fsstat gave nothing for " << name;
    EXPECT_EQ(tsk_name(kind), oracle) << family << "/" << name;
    auto volume = open_volume_filesystem(source, kind, volume_storage_evidence(true));
    ASSERT_TRUE(volume) << name << ": " << volume.error();
    EXPECT_TRUE((*volume)->walk_kind()) << name;
    EXPECT_TRUE((*volume)->candidate_source()) << name;
    // For these kinds the file system and the candidate source are the same object, so their
    // cluster sizes have to agree.
    EXPECT_EQ((*volume)->filesystem->cluster_size(),
              (*volume)->candidate_source()->filesystem()->cluster_size());
  }
}

TEST(VolumeProbe, Ext4OpensAsARawFileSystem) {
  platform::testing::TempDir dir;
  const std::string img = dir / "ext4.img";
  // The && makes the result 0 only if both commands succeed. -F lets mke2fs work on a regular file
  // instead of a device.
  ASSERT_EQ(std::system(("truncate -s 8M '" + img + "' && mke2fs -q -F -t ext4 '" + img +
                         "' >/dev/null 2>&1")
                            .c_str()),
            0);
  // Proves that the image really is ext4, so the Unknown below cannot come from a failed format.
  ASSERT_EQ(fsstat_type(img), "ext4");
  auto raw = zephrin::device::open_image_file(img);
  ASSERT_TRUE(raw);
  const zephrin::block::SharedSource source = *raw;
  EXPECT_EQ(detect_filesystem_kind(*source), FileSystemKind::Unknown);
  // Ext is passed by hand, as detection gives Unknown. Both kinds take the default branch of the
  // opening.
  auto volume = open_volume_filesystem(source, FileSystemKind::Ext, volume_storage_evidence(true));
  ASSERT_TRUE(volume);
  EXPECT_FALSE((*volume)->walk_kind());
  EXPECT_FALSE((*volume)->candidate_source());
  const auto* fs = dynamic_cast<const zephrin::fs::RawVolume*>((*volume)->filesystem.get());
  ASSERT_NE(fs, nullptr);
  // 8u << 20 is 8,388,608 bytes, the 8M given to truncate.
  EXPECT_EQ(fs->size_bytes(), 8u << 20);
  EXPECT_EQ(fs->cluster_size(), 512u);
}

TEST(VolumeProbe, RawVolumesAndFailedOpens) {
  zephrin::block::BlockGeometry no_sectors;
  // A sector size of 0 is taken as 1, which is why the cluster size below is 1 and not 0.
  no_sectors.logical_sector_size = 0;
  auto zeros = std::make_shared<zephrin::block::MemorySource>(std::vector<std::uint8_t>(65536),
                                                              "zeros", no_sectors);
  EXPECT_EQ(detect_filesystem_kind(*zeros), FileSystemKind::Unknown);
  auto raw = open_volume_filesystem(zeros, FileSystemKind::Unknown, volume_storage_evidence(false));
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)->filesystem->cluster_size(), 1u);
  EXPECT_EQ((*raw)->filesystem->size_bytes(), 65536u);
  // A kind the bytes do not hold fails with the reader's own text.
  const std::pair<FileSystemKind, std::string> refusals[] = {
      {FileSystemKind::Ntfs, "invalid NTFS boot sector: OEM ID is , not \"NTFS    \""},
      {FileSystemKind::Fat16, "invalid FAT boot sector: no x86 jump instruction"},
      {FileSystemKind::ExFat, "invalid exFAT boot sector: OEM name is not EXFAT"},
  };
  // Naming the kind by hand skips detection, so each reader meets 64 KiB of zeros and has to
  // refuse them itself. The error must reach the caller unchanged.
  for (const auto& [kind, reason] : refusals) {
    auto failed = open_volume_filesystem(zeros, kind, volume_storage_evidence(false));
    ASSERT_FALSE(failed) << reason;
    EXPECT_EQ(failed.error(), reason);
  }
}

TEST(VolumeProbe, StorageEvidenceOfImagesAndDevices) {
  const auto image = volume_storage_evidence(true);
  EXPECT_EQ(image.device_kind, zephrin::fs::StorageDeviceKind::Image);
  const auto device = volume_storage_evidence(false);
  EXPECT_EQ(device.device_kind, zephrin::fs::StorageDeviceKind::BlockDevice);
  // rotational and trim_supported are optionals, so these checks ask whether a value is present. A
  // stored false would fail them too, as it would claim knowledge that the evidence does not have.
  for (const auto& e : {image, device}) {
    EXPECT_FALSE(e.trim_state_known);
    EXPECT_FALSE(e.rotational);
    EXPECT_FALSE(e.trim_supported);
  }
  // The candidate sources carry it into every candidate they build.
  auto volume = testing::open_volume(open_fixture("fat", "fat16.img"));
  ASSERT_TRUE(volume);
  auto it = volume->candidate_source()->candidates();
  auto first = it->next();
  // Two layers are checked: that the iterator gave an item, and that the item holds a candidate
  // and not a failure.
  ASSERT_TRUE(first && *first);
  // open_volume passes image evidence, so the candidate must equal the image value in every field
  // compared.
  EXPECT_EQ((*first)->evidence.storage, image);
}

TEST(VolumeProbe, MemoryReserveAndRangeSet) {
  // The reserve's edges are held in platform's MemoryStatus tests; here the
  // system's own status must be readable through the scan's include.
  EXPECT_TRUE(kld::platform::read_memory_status());
  EXPECT_TRUE(new_unreadable_range_set()->ranges().empty());
}

}  // namespace
}  // namespace kld::engine
