// Shared pieces of the reconstruction tests: the fixture pictures, a volume
// in memory whose allocation the test sets cluster by cluster, and the
// allocation of a search over it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/reconstruct/admission.h"
#include "zephrin/block/memory.h"
#include "zephrin/fs/fake_filesystem_test_support.h"
#include "zephrin/fs/interfaces.h"

namespace kld::engine::reconstruct_test {

using zephrin::fs::testing::FakeFileSystem;

inline std::filesystem::path fixtures_dir() {
  const char* root = std::getenv("KLD_FIXTURES");
  return std::filesystem::path(root != nullptr ? root : "") / "reconstruct";
}

// The bytes of a fixture file; a missing one fails the test.
inline std::vector<std::uint8_t> fixture(const std::string& name) {
  std::ifstream in(fixtures_dir() / name, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "missing fixture " << (fixtures_dir() / name) << " (KLD_FIXTURES)";
    return {};
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A volume in memory: `clusters` clusters after a data area at `data`.
struct TestVolume {
  std::uint32_t cluster = 2048;
  std::uint64_t data = 65'536;
  std::uint64_t clusters = 512;
  std::vector<std::uint8_t> bytes;
  std::shared_ptr<FakeFileSystem> fs;

  TestVolume(std::uint32_t c = 2048, std::uint64_t n = 512) : cluster(c), clusters(n) {
    bytes.assign(data + n * c, 0);
    fs = std::make_shared<FakeFileSystem>(c, data, n);
  }
  std::uint64_t offset(std::uint64_t k) const { return data + k * cluster; }
  // `part` written from cluster k on.
  void put(std::uint64_t k, std::span<const std::uint8_t> part) {
    std::copy(part.begin(), part.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset(k)));
  }
  zephrin::block::SharedSource source() const {
    return std::make_shared<zephrin::block::MemorySource>(bytes);
  }
  // The allocation a search of a file of `length` bytes at cluster `first`
  // gets, over the whole data area (at most 4 MiB of it).
  ReconstructionAllocation allocation(std::uint64_t first, std::uint64_t length,
                                      ReconstructionFormat format,
                                      zephrin::block::SharedSource view) const {
    ReconstructionAllocation a;
    a.view = std::move(view);
    a.filesystem = fs;
    a.first_offset = offset(first);
    a.expected_bytes = length;
    a.scope_offset = data;
    a.scope_length = std::min<std::uint64_t>(clusters * cluster, RECONSTRUCTION_MAX_SCOPE);
    a.format = format;
    return a;
  }
};

// A file split as a deleted fragmented file lies: `head` clusters from
// cluster `first` on, then a live cluster, the rest from cluster `second` on
// with the two clusters before it live, so no other first-run length fits.
inline void split_file(TestVolume& v, std::span<const std::uint8_t> file, std::uint64_t first,
                       std::uint64_t head, std::uint64_t second) {
  const std::uint64_t u = head * v.cluster;
  v.put(first, file.first(u));
  v.put(second, file.subspan(u));
  v.fs->allocated.insert(first + head);
  v.fs->allocated.insert(second - 1);
  v.fs->allocated.insert(second - 2);
}

// The clusters a file of `length` bytes takes.
inline std::uint64_t clusters_of(std::uint64_t length, std::uint64_t cluster) {
  return (length + cluster - 1) / cluster;
}

}  // namespace kld::engine::reconstruct_test
