// Test builders: Cabinet files from a plan of folders, blocks and files.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "zephrin/health/validate/builders_test_support.h"
#include "zephrin/health/validate/cab.h"

namespace zephrin::health::testing {

struct CabBlock {
  Bytes data;
  // A nonzero value is written as given, so a block can declare a size that differs from its
  // payload; a declared size of zero can't be built for a block that has data.
  std::uint16_t uncompressed = 0;  // 0: data.size()
};
struct CabFolderPlan {
  std::uint16_t compression = 0;
  std::vector<CabBlock> blocks;
};
struct CabFilePlan {
  std::string name;
  std::uint16_t folder = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint16_t attribs = 0x20;
};
struct CabPlan {
  std::vector<CabFolderPlan> folders;
  std::vector<CabFilePlan> files;
  bool checksums = true;
  // The three reserve sizes below count only when this is set; otherwise they are ignored and the
  // header stays at 36 bytes.
  bool reserve = false;
  std::uint16_t header_reserve = 0;
  std::uint8_t folder_reserve = 0;
  std::uint8_t data_reserve = 0;
};

// Works out the offsets first, then writes the parts to match. With one folder, one file named "a"
// and one 10-byte block, folders start at 36, file records at 44, data at 44 + 18 = 62, and the
// total is 62 + 8 + 10 = 80.
inline Bytes cab_file(const CabPlan& plan) {
  const std::uint64_t fts = plan.reserve ? 40 + plan.header_reserve : 36;
  const std::uint64_t frec = 8 + (plan.reserve ? plan.folder_reserve : 0);
  const std::uint64_t dh = 8 + (plan.reserve ? plan.data_reserve : 0);
  const std::uint64_t coff_files = fts + plan.folders.size() * frec;
  std::uint64_t files_len = 0;
  for (const auto& f : plan.files) files_len += 16 + f.name.size() + 1;
  std::uint64_t cursor = coff_files + files_len;
  Bytes folders, files, data;
  for (const auto& folder : plan.folders) {
    // cursor is the offset of the next data block, here the folder's first one. After the loop it
    // is the length of the whole file, which the header needs.
    le(folders, cursor, 4);
    le(folders, folder.blocks.size(), 2);
    le(folders, folder.compression, 2);
    folders.insert(folders.end(), frec - 8, 0);
    for (const auto& b : folder.blocks) {
      Bytes h;
      le(h, 0, 4);
      le(h, b.data.size(), 2);
      le(h, b.uncompressed ? b.uncompressed : b.data.size(), 2);
      h.insert(h.end(), dh - 8, 0);
      if (plan.checksums) {
        // Covers the payload and the block header after its first four bytes, which hold the
        // checksum itself. The reserve has to be in h by now to be counted.
        const std::uint32_t c =
            cab_checksum(b.data) ^ cab_checksum(std::span<const std::uint8_t>(h).subspan(4));
        put_le32(h, 0, c);
      }
      append(data, h);
      append(data, b.data);
      cursor += h.size() + b.data.size();
    }
  }
  for (const auto& f : plan.files) {
    le(files, f.size, 4);
    le(files, f.offset, 4);
    le(files, f.folder, 2);
    le(files, 0, 2);
    le(files, 0, 2);
    le(files, f.attribs, 2);
    append(files, f.name);
    files.push_back(0);
  }
  Bytes h = text("MSCF");
  le(h, 0, 4);
  le(h, cursor, 4);
  le(h, 0, 4);
  le(h, coff_files, 4);
  le(h, 0, 4);
  h.push_back(3);
  h.push_back(1);
  le(h, plan.folders.size(), 2);
  le(h, plan.files.size(), 2);
  le(h, plan.reserve ? 4 : 0, 2);
  le(h, 0x1234, 2);
  le(h, 0, 2);
  if (plan.reserve) {
    le(h, plan.header_reserve, 2);
    h.push_back(plan.folder_reserve);
    h.push_back(plan.data_reserve);
    h.insert(h.end(), plan.header_reserve, 0);
  }
  return cat({h, folders, files, data});
}

// One uncompressed folder holding the files laid end to end.
inline CabPlan cab_simple(std::initializer_list<std::pair<std::string, std::uint32_t>> files) {
  CabPlan s;
  CabFolderPlan folder;
  std::uint32_t total = 0;
  for (const auto& [name, size] : files) {
    s.files.push_back({name, 0, total, size, 0x20});
    total += size;
  }
  std::uint32_t left = total;
  std::uint8_t fill = 1;
  while (left > 0) {
    // The fill byte rises by one per block: 40,000 bytes give 32,768 ones, then 7,232 twos. A
    // total of zero leaves the folder without blocks.
    const std::uint32_t n = std::min<std::uint32_t>(left, 32768);
    folder.blocks.push_back({Bytes(n, fill++), 0});
    left -= n;
  }
  s.folders.push_back(folder);
  return s;
}

}  // namespace zephrin::health::testing
