// The small valid FAT12 volume the FAT fuzz targets overlay: files, a
// directory and deletions (a deleted file in a live folder, a deleted folder
// with a deleted file in it).
#pragma once

#include <cstdint>
#include <vector>

#include "zephrin/fat/fat_test_support.h"

namespace kld::fuzz {

inline std::vector<std::uint8_t> fat_sample_volume() {
  using namespace zephrin::fat::testing;
  TestVolume v(layout_with_clusters(200, false, 1));
  v.add_root({short_slot("README  TXT", 0x20, 3, 700)});
  v.chain({3, 4});
  v.add_root(named_slots(u"A directory", "ADIREC~1   ", 0x10, 10, 0));
  v.chain({10});
  v.add_dir(10, v.dots(10, 0));
  auto gone = named_slots(u"Deleted file.bin", "DELETE~1BIN", 0x20, 20, 1500);
  mark_deleted(gone);
  v.add_dir(10, gone);
  auto old = named_slots(u"Old folder", "OLDFOL~1   ", 0x10, 30, 0);
  mark_deleted(old);
  v.add_root(old);
  v.add_dir(30, v.dots(30, 0));
  v.add_dir(30, {short_slot("\xE5NNER   TXT", 0x20, 31, 100)});
  std::vector<std::uint8_t> out(v.source()->len());
  (void)v.source()->read_at(0, out);
  return out;
}

}  // namespace kld::fuzz
