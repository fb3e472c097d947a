// OLE compound files (Compound File Binary, version 3 with 512-byte sectors
// and version 4 with 4,096-byte sectors).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "zephrin/health/validate/structured.h"

namespace zephrin::health {

// One directory entry as decoded.
struct CompoundDirEntry {
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t left = 0xFFFF'FFFF;
  std::uint32_t right = 0xFFFF'FFFF;
  std::uint32_t child = 0xFFFF'FFFF;
  std::uint32_t start = 0xFFFF'FFFE;
  std::uint8_t type = 0;
};

// Decodes and checks one 128-byte directory entry.
StructuredResult<CompoundDirEntry> parse_directory_entry(std::span<const std::uint8_t> bytes,
                                                         std::uint16_t major_version);

// Rebuilds the allocation from the DIFAT, FAT and mini FAT, walks the
// directory tree and every stream chain, and requires every allocated sector
// to be reachable; names Word, Excel and PowerPoint files by their streams.
StructuredResult<StructuredOutcome> validate_ole(StructuredReader& reader);

}  // namespace zephrin::health
