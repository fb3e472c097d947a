// Damage to a real volume: bytes of its MFT (or anywhere) changed at random must give
// errors and notes, never a crash, an out-of-range read or a huge allocation
// (the sanitizer build watches); a few planted faults must give their texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "zephrin/block/memory.h"
#include "zephrin/ntfs/bitmap.h"
#include "zephrin/ntfs/file.h"
#include "zephrin/ntfs/tree.h"
#include "zephrin/ntfs/volume.h"

namespace zephrin::ntfs {
namespace {

std::vector<std::uint8_t> fixture(const char* name) {
  const char* dir = std::getenv("KLD_FIXTURES");
  std::ifstream in(std::string(dir ? dir : "") + "/ntfs/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// KLD_NTFS_DAMAGE_ROUNDS raises the number of damaged copies for a longer run.
int rounds() {
  const char* n = std::getenv("KLD_NTFS_DAMAGE_ROUNDS");
  return n ? std::atoi(n) : 40;
}

// Loads every record, builds its path and reads up to 256 KiB of each stream.
std::size_t walk(const SharedVolume& v) {
  NtfsTree tree = new_ntfs_tree(v);
  std::size_t files = 0;
  std::vector<std::uint8_t> buf(256 * 1024);
  for (std::uint64_t r = 0; r < v->record_count(); ++r) {
    auto f = load_mft_file(*v, r);
    if (!f) continue;
    ++files;
    build_ntfs_tree(tree, *f);
    for (const DataStream& s : f->streams) {
      auto stream = classify_stream_encoding(*v, *f, s.name);
      if (stream) (void)stream->read_at(0, buf);
    }
  }
  (void)read_ntfs_bitmap(*v);
  (void)read_ntfs_volume_info(*v);
  return files;
}

TEST(NtfsDamage, RandomBytesInTheMft) {
  const auto image = fixture("rich.img");
  ASSERT_GT(image.size(), 1u << 20) << "fixture rich.img missing";
  auto intact = open_ntfs_volume(std::make_shared<zephrin::block::MemorySource>(image));
  ASSERT_TRUE(intact);
  const std::size_t files = walk(*intact);
  EXPECT_GT(files, 400u);
  // The MFT's first run: where records, attributes and runlists live.
  const auto& runs = *(*intact)->mft_reader.data_stream.nonresident()->runs;
  const std::uint64_t start = runs.front().lcn * 4096;
  const std::uint64_t length = std::min<std::uint64_t>(runs.front().length * 4096, 600 * 1024);
  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<int> flips(1, 800);
  for (int round = 0; round < rounds(); ++round) {
    auto bytes = image;
    // Odd rounds spread the damage over the whole image: compressed units,
    // attribute lists and index blocks as well.
    const bool anywhere = round % 2 == 1;
    for (int k = flips(rng); k > 0; --k) {
      const std::uint64_t at = anywhere ? rng() % bytes.size() : start + rng() % length;
      bytes[at] = static_cast<std::uint8_t>(rng());
    }
    auto v = open_ntfs_volume(std::make_shared<zephrin::block::MemorySource>(std::move(bytes)));
    if (v) walk(*v);
  }
}

TEST(NtfsDamage, PlantedFaultsInARealRecord) {
  auto image = fixture("geo-s512-c4096.img");
  ASSERT_FALSE(image.empty());
  auto source = [&] { return std::make_shared<zephrin::block::MemorySource>(image); };
  auto v = open_ntfs_volume(source());
  ASSERT_TRUE(v);
  // medium.bin (record 65): its runlist header becomes invalid.
  auto rec = read_mft_record((*v)->mft_reader, 65);
  ASSERT_TRUE(rec);
  const std::uint64_t mft = (*v)->mft_reader.data_stream.nonresident()->runs->front().lcn * 4096;
  std::size_t runlist_at = 0;
  AttributeIter it(*rec);
  while (auto a = it.next_attribute()) {
    ASSERT_TRUE(*a);
    if ((*a)->type_code == ATTR_DATA)
      runlist_at = (*a)->offset + (*a)->nonresident()->runlist_offset;
  }
  ASSERT_NE(runlist_at, 0u);
  image[mft + 65 * 1024 + runlist_at] = 0x09;
  v = open_ntfs_volume(source());
  ASSERT_TRUE(v);
  auto f = load_mft_file(**v, 65);
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->notes.empty());
  EXPECT_EQ(f->notes[0].message(),
            "unnamed stream runlist invalid: invalid runlist: invalid field widths in header byte "
            "0x09 at 0");
  // A sector tail that no longer matches the update sequence.
  image[mft + 66 * 1024 + 1022] ^= 0xFF;
  v = open_ntfs_volume(source());
  EXPECT_EQ(load_mft_file(**v, 66).error().message(), "fixup mismatch in record 66 at sector 1");
}

}  // namespace
}  // namespace zephrin::ntfs
