// For the walk, live-file and provider tests: the fixture images, volumes
// opened as a scan opens them, byte edits over a fixture, whole walks and
// whole streams, and the independent tools' answers.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/scan/metadata_walk.h"
#include "engine/scan/volume_probe.h"
#include "zephrin/block/patched.h"
#include "zephrin/device/device_path.h"
#include "zephrin/fs/stream.h"

namespace kld::engine::testing {

inline std::string fixture(const std::string& family, const std::string& name) {
  const char* dir = std::getenv("KLD_FIXTURES");
  return std::string(dir ? dir : "build/fixtures") + "/" + family + "/" + name;
}

inline zephrin::block::SharedSource open_fixture(const std::string& family,
                                                 const std::string& name) {
  auto raw = zephrin::device::open_image_file(fixture(family, name));
  EXPECT_TRUE(raw) << family << "/" << name;
  if (!raw) return nullptr;
  return *raw;
}

// The source with byte patches laid over it (nothing is written anywhere).
inline zephrin::block::SharedSource patched(zephrin::block::SharedSource inner,
                                            std::vector<zephrin::block::Patch> patches) {
  auto p = zephrin::block::new_patched_source(std::move(inner), std::move(patches));
  EXPECT_TRUE(p);
  if (!p) return nullptr;
  return *p;
}

template <typename T>
zephrin::block::Patch le_patch(std::uint64_t offset, T value) {
  zephrin::block::Patch p;
  p.offset = offset;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    p.bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i)));
  return p;
}

// The volume as the scan opens it: its detected kind, image storage.
inline SharedVolumeFileSystem open_volume(const zephrin::block::SharedSource& source) {
  auto v = open_volume_filesystem(source, detect_filesystem_kind(*source),
                                  volume_storage_evidence(true));
  EXPECT_TRUE(v) << (v ? "" : v.error());
  return v ? *v : nullptr;
}

inline std::vector<WalkItem> collect(BoxedMetadataWalk walk) {
  std::vector<WalkItem> out;
  while (auto item = walk->next()) out.push_back(std::move(*item));
  return out;
}

// Candidates by path (errors left out).
inline std::vector<const WalkCandidate*> with_path(const std::vector<WalkItem>& items,
                                                   const std::string& path) {
  std::vector<const WalkCandidate*> out;
  for (const WalkItem& i : items)
    if (i && i->candidate.original_path == path) out.push_back(&*i);
  return out;
}

inline std::vector<std::uint8_t> read_all(zephrin::fs::ByteStream& stream) {
  std::vector<std::uint8_t> out;
  auto r = stream.read_to_end(out);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return out;
}

// Standard output of a shell command.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace kld::engine::testing
