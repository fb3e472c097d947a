// fuzz-deps: kld_engine_scan
// The scan's metadata walks and candidate providers over a damaged volume: a
// small valid FAT12, exFAT or NTFS image (chosen by the first input byte)
// overlaid with the rest of the input, from byte 0 or after the boot region;
// then probed, opened as the scan opens it and walked with live files, and
// every item reopened through its provider (content, extents, identity) as
// preview and recovery would.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/scan/candidate_provider.h"
#include "engine/scan/metadata_walk.h"
#include "engine/scan/volume_probe.h"
#include "tests/fuzz/fat_sample_volume.h"
#include "zephrin/block/memory.h"
#include "zephrin/exfat/exfat_test_support.h"
#include "zephrin/ntfs/ntfs_test_support.h"

namespace {

std::vector<std::uint8_t> exfat_image() {
  using namespace zephrin::exfat::testing;
  TestVolume t(48, 9, 1);
  FileSpec live(u"live.bin", 10, 1500);
  t.add_file(TestVolume::ROOT, live);
  t.alloc(10);
  t.alloc(11);
  t.alloc(12);
  FileSpec gone(u"gone.bin", 14, 700);
  gone.deleted = true;
  t.add_file(TestVolume::ROOT, gone);
  FileSpec dir(u"dir", 20, 1024);
  dir.attributes = zephrin::exfat::ATTR_DIRECTORY;
  t.add_file(TestVolume::ROOT, dir);
  t.alloc(20);
  FileSpec chained(u"chained.bin", 22, 1024);
  chained.flags = zephrin::exfat::FLAG_ALLOCATION_POSSIBLE;
  t.add_file(20, chained);
  t.chain({22, 25});
  return t.bytes;
}

std::vector<std::uint8_t> ntfs_image() {
  zephrin::ntfs::testing::VolumeImage v(32, 64);
  return v.bytes();
}

void drain(zephrin::fs::ByteStream& s) {
  std::vector<std::uint8_t> buf(4096);
  for (int i = 0; i < 32; ++i) {
    auto n = s.read(buf);
    if (!n || *n == 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kld::engine;
  static const std::vector<std::uint8_t> bases[3] = {kld::fuzz::fat_sample_volume(), exfat_image(),
                                                     ntfs_image()};
  if (size == 0) return 0;
  std::vector<std::uint8_t> image = bases[data[0] % 3];
  const std::size_t at = (data[0] & 4) != 0 ? 0 : 512;
  for (std::size_t i = 1; i < size && at + i - 1 < image.size(); ++i) image[at + i - 1] = data[i];
  zephrin::block::SharedSource source =
      std::make_shared<zephrin::block::MemorySource>(std::move(image));
  auto volume = open_volume_filesystem(source, detect_filesystem_kind(*source),
                                       volume_storage_evidence(true));
  if (!volume) return 0;
  auto walk = open_metadata_walk(*volume, nullptr, std::nullopt, (data[0] & 8) != 0, true);
  for (int n = 0; n < 64; ++n) {
    auto item = walk->next();
    if (!item) break;
    if (!*item) continue;
    const auto& c = (*item)->candidate;
    auto provider = (*item)->is_directory
                        ? open_directory_provider(*volume)
                        : open_candidate_provider(*volume, c, false, true).value_or(nullptr);
    if (!provider) continue;
    if (auto s = provider->open_verified(c)) drain(**s);
    (void)provider->open_verified_layout(c, true);
    (void)provider->extents(c);
    (void)provider->refresh(c);
    (void)provider->candidate(c.filesystem_object);
  }
  return 0;
}
