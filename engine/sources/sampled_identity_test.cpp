// Sampled identities of real files, the expected digests computed by python3
// over the pieces the sampling rule names.
#include "engine/sources/sampled_identity.h"

#include <gtest/gtest.h>

#include <sstream>

#include "engine/sources/source_file_test_support.h"
#include "zephrin/block/memory.h"
#include "zephrin/block/raw.h"

namespace kld::engine {
namespace {

using testing::command_output;
using testing::ScratchDir;
using testing::shell_quote;

// A sparse file of `size` bytes with random bytes written at every offset
// given (64 KiB each, clipped to the end), by python3.
std::string sparse_file(const ScratchDir& dir, const std::string& name, std::uint64_t size) {
  // Each case writes the same name again; opening with 'wb' empties the file first, so nothing of
  // a longer predecessor survives.
  const std::string path = dir / name;
  // For 40,000 bytes only offsets 0 and 20,000 pass the range check, and the second write is
  // clipped to 20,000 bytes. Random data at 0 keeps the boot region from being all zero, which the
  // capture refuses.
  const std::string script =
      "import os,sys\n"
      "p,n=sys.argv[1],int(sys.argv[2])\n"
      "with open(p,'wb') as f:\n"
      "  f.truncate(n)\n"
      "  for o in (0,n//2,1048576,n-65536):\n"
      "    if 0<=o<n:\n"
      "      f.seek(o); f.write(os.urandom(min(65536,n-o)))\n";
  EXPECT_TRUE(command_output("python3 -c " + shell_quote(script) + " " + shell_quote(path) + " " +
                             std::to_string(size)));
  return path;
}

// python3's SHA-256 of `len` bytes at `offset`, as lowercase hex.
std::string python_digest(const std::string& path, std::uint64_t offset, std::uint64_t len) {
  const std::string script =
      "import hashlib,sys\n"
      "f=open(sys.argv[1],'rb'); f.seek(int(sys.argv[2]))\n"
      "print(hashlib.sha256(f.read(int(sys.argv[3]))).hexdigest())\n";
  auto out = command_output("python3 -c " + shell_quote(script) + " " + shell_quote(path) + " " +
                            std::to_string(offset) + " " + std::to_string(len));
  // This text can never equal a 64-digit digest, so a failed python3 run shows up as a mismatch in
  // the comparison.
  if (!out) return "python3 failed";
  std::string s = *out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string hex(const Digest32& d) {
  static const char* X = "0123456789abcdef";
  std::string s;
  for (auto b : d) {
    // The high half goes first, so 0xa7 gives "a7", the order and case hexdigest prints.
    s.push_back(X[b >> 4]);
    s.push_back(X[b & 15]);
  }
  return s;
}

std::shared_ptr<zephrin::block::RawSource> open_file(const std::string& path,
                                                     std::uint32_t sector) {
  auto file = kld::platform::ReadOnlyFile::open(path);
  EXPECT_TRUE(file);
  auto size = std::filesystem::file_size(path);
  zephrin::block::BlockGeometry g;
  // The sector size is the caller's claim and not a property of the file, so one ordinary file can
  // stand for a disk with 512-byte or 64 KiB sectors.
  g.logical_sector_size = sector;
  return zephrin::block::new_raw_source(std::move(*file), path, size, g);
}

constexpr std::uint64_t MIB = 1'048'576;
constexpr std::string_view NO_SAMPLES =
    "Could not read two independent aligned source samples including the boot region";

TEST(SampledIdentity, CaptureTakesTheNamedPiecesAgainstPython) {
  struct Case {
    std::uint64_t size;
    std::uint32_t sector;
    // Not compared in failing cases, which leave the loop before it is read.
    std::uint64_t len;
    std::vector<std::uint64_t> offsets;  // empty: the capture fails
  };
  // The expected offsets are 0, 1 MiB and half the size, in ascending order. At 2 MiB the half is
  // 1 MiB itself, which leaves two pieces. At 204,800 bytes 1 MiB is past the end, but the half,
  // 102,400, lies clear of the first piece. At 102,400 bytes the half, 51,200, falls inside the
  // first 64 KiB, so fewer than two independent pieces remain and the capture must fail.
  const std::vector<Case> cases = {
      {4096 * MIB, 512, 65'536, {0, MIB, 2048 * MIB}},
      {MIB + MIB / 2, 512, 65'536, {0, 786'432, MIB}},
      {2 * MIB, 512, 65'536, {0, MIB}},
      {204'800, 512, 65'536, {0, 102'400}},
      {102'400, 512, 65'536, {}},
      {40'000, 512, 39'936, {}},
      {4 * MIB, 4096, 65'536, {0, MIB, 2 * MIB}},
      {4 * MIB, 65'536, 65'536, {0, MIB, 2 * MIB}},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, sector " + std::to_string(c.sector));
    const std::string path = sparse_file(dir, "s.img", c.size);
    auto source = open_file(path, c.sector);
    auto id = capture_sampled_identity(*source);
    if (c.offsets.empty()) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error(), NO_SAMPLES);
      continue;
    }
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(id->size, c.size);
    EXPECT_EQ(id->sector, c.sector);
    // Fatal on a mismatch, because the loop below indexes the samples by the expected count.
    ASSERT_EQ(id->samples.size(), c.offsets.size());
    for (std::size_t i = 0; i < c.offsets.size(); ++i) {
      EXPECT_EQ(id->samples[i].offset, c.offsets[i]);
      EXPECT_EQ(id->samples[i].len, c.len);
      EXPECT_EQ(hex(id->samples[i].digest), python_digest(path, c.offsets[i], c.len));
    }
    EXPECT_TRUE(verify_sampled_identity(*id, *source));
  }
}

TEST(SampledIdentity, ZeroBootRegionAndTinySourcesCannotBeSampled) {
  // 4 MiB gave three pieces in the cases above, so here the zero bytes and not the size cause the
  // refusal.
  zephrin::block::MemorySource zeros(std::vector<std::uint8_t>(4 * MIB, 0));
  EXPECT_EQ(capture_sampled_identity(zeros).error(), NO_SAMPLES);
  zephrin::block::BlockGeometry big;
  big.logical_sector_size = 4096;
  // 100 bytes do not fill one 4096-byte sector, which is refused as geometry, with a different
  // text from the missing samples.
  zephrin::block::MemorySource short_source(std::vector<std::uint8_t>(100, 1), "m", big);
  EXPECT_EQ(capture_sampled_identity(short_source).error(), "Source geometry cannot be sampled");
}

TEST(SampledIdentity, VerificationRefusesEveryChange) {
  std::vector<std::uint8_t> bytes(4 * MIB);
  // The pattern repeats every 256 bytes, so the pieces at 0, 512, 1 MiB and 2 MiB hold equal bytes
  // and have equal digests. A sample moved to 512 would still match by content; only the layout
  // checks can refuse it.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  zephrin::block::MemorySource source(bytes);
  auto id = capture_sampled_identity(source);
  ASSERT_TRUE(id);
  auto changed_bytes = bytes;
  // The flipped byte has to lie inside a stored piece; this is byte 10 of the one at 1 MiB.
  changed_bytes[MIB + 10] ^= 1;
  zephrin::block::MemorySource changed(changed_bytes);
  // Dropping exactly 512 bytes leaves a whole number of 512-byte sectors, so the size is what
  // differs.
  zephrin::block::MemorySource shorter(std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 512));

  auto overlapping = *id;
  // Aligned, but inside the first piece, which covers bytes 0 to 65,535.
  overlapping.samples[1].offset = 512;
  auto misaligned = *id;
  misaligned.samples[1].offset += 1;
  auto beyond = *id;
  // Equal to the source's size, so the piece begins just past the last byte while staying aligned
  // and in order.
  beyond.samples.back().offset = 4 * MIB;
  auto one = *id;
  one.samples.resize(1);
  auto not_boot = *id;
  not_boot.samples.front().offset = 512;

  struct Case {
    const char* name;
    // References, so the altered identities and sources above must stay alive until the loop ends.
    const SampledIdentity& identity;
    const zephrin::block::BlockSource& source;
    std::string_view text;
  };
  const Case cases[] = {
      {"bytes changed", *id, changed,
       "Sampled source bytes changed; rescan or browse metadata only"},
      {"size changed", *id, shorter, "Sampled source identity/geometry changed"},
      {"one sample", one, source, "Sampled source identity/geometry changed"},
      {"first not at 0", not_boot, source, "Sampled source identity/geometry changed"},
      {"overlapping", overlapping, source, "Invalid source sample layout"},
      {"misaligned", misaligned, source, "Invalid source sample layout"},
      {"beyond the end", beyond, source, "Invalid source sample layout"},
  };
  for (const Case& c : cases) {
    auto r = verify_sampled_identity(c.identity, c.source);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace kld::engine
