// The VHD descriptor's mapping digest: python3's hashlib over the same tag,
// reader digest, table entries and bitmaps as the oracle, the bitmap budget
// counted before any read, and what a bitmap bit or a table entry changes in
// a dynamic VHD made by qemu-img.
#include "engine/sources/vhd_mapping.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/sources/source_file_test_support.h"
#include "zephrin/block/memory.h"
#include "zephrin/device/device_path.h"
#include "zephrin/image/vhd.h"

namespace kld::engine {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using zephrin::image::VHD_UNALLOCATED;

std::string hex(const kld::base::Sha256Digest& d) { return zephrin::image::to_hex_lower(d); }

std::string outcome_of(const zephrin::image::ImageResult<kld::base::Sha256Digest>& r) {
  return r ? hex(*r) : r.error().message();
}

kld::base::Sha256Digest patterned_digest() {
  kld::base::Sha256Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 9 + 1);
  return d;
}

TEST(VhdMapping, TheDigestIsWhatPython3ComputesOverTheSameBytes) {
  std::vector<std::uint8_t> backing(8192);
  for (std::size_t i = 0; i < backing.size(); ++i) backing[i] = static_cast<std::uint8_t>(i ^ 0x5A);
  const zephrin::block::MemorySource source(backing);
  const std::vector<std::uint32_t> bat{3, VHD_UNALLOCATED, 9, VHD_UNALLOCATED, 1};
  const std::vector<std::uint32_t> empty_bat{VHD_UNALLOCATED, VHD_UNALLOCATED};
  const struct {
    const char* name;
    const std::vector<std::uint32_t>* bat;
    const char* entries;  // python: (index, value) of allocated entries
  } cases[] = {
      {"fixed", nullptr, "[]"},
      {"nothing allocated", &empty_bat, "[]"},
      {"three blocks", &bat, "[(0,3),(2,9),(4,1)]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VhdMappingInput in;
    in.reader_digest = patterned_digest();
    in.bat = c.bat;
    in.bitmap_size = 512;
    in.backing = &source;
    const std::string script =
        std::string(
            "python3 -c 'import hashlib\n"
            "b=bytes((i ^ 0x5A) & 255 for i in range(8192))\n"
            "h=hashlib.sha256(b\"KLD-VHD-mapping-v1\\0\"+bytes((i*9+1)&255 for i in "
            "range(32)))\n"
            "for j,g in ") +
        c.entries +
        ":\n"
        " h.update(j.to_bytes(8,\"little\")+g.to_bytes(4,\"little\")+b[g*512:g*512+512])\n"
        "print(h.hexdigest())'";
    auto want = command_output(script);
    ASSERT_TRUE(want) << script;
    EXPECT_EQ(outcome_of(vhd_mapping_fingerprint(in, VHD_BITMAP_BUDGET, nullptr)), *want);
  }
}

// 131,072 bitmaps of 512 bytes are the 64 MiB budget exactly; one more is
// refused before any bitmap is read (the backing here has no bytes at all).
TEST(VhdMapping, TheBudgetIsCountedBeforeAnyRead) {
  const zephrin::block::MemorySource nothing(std::vector<std::uint8_t>{});
  std::vector<std::uint8_t> one_sector(1024, 0x11);
  const zephrin::block::MemorySource small(one_sector);
  const struct {
    std::size_t allocated;
    const zephrin::block::BlockSource* backing;
    bool passes;
  } cases[] = {{131'072, &small, true}, {131'073, &nothing, false}, {131'073, &small, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allocated);
    std::vector<std::uint32_t> bat(c.allocated + 100, VHD_UNALLOCATED);
    for (std::size_t i = 0; i < c.allocated; ++i) bat[i + 50] = 1;  // every bitmap at 512
    VhdMappingInput in;
    in.bat = &bat;
    in.bitmap_size = 512;
    in.backing = c.backing;
    auto r = vhd_mapping_fingerprint(in, VHD_BITMAP_BUDGET, nullptr);
    if (c.passes) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      EXPECT_EQ(outcome_of(r), "unsupported: VHD mapping verification bitmap budget exceeded");
    }
  }
}

TEST(VhdMapping, ACancelIsTheUnsupportedErrorWithItsText) {
  const zephrin::block::MemorySource source(std::vector<std::uint8_t>(1024));
  std::vector<std::uint32_t> bat(40'000, 1);
  VhdMappingInput in;
  in.bat = &bat;
  in.bitmap_size = 512;
  in.backing = &source;
  // Refuses at its n-th question: the first, one inside the counting pass,
  // one inside the reading pass, the last.
  class NthRefuses final : public zephrin::block::CancelHook {
   public:
    explicit NthRefuses(int n) : n_(n) {}
    bool cancel_requested() const override { return false; }
    std::expected<void, std::string> check_verification_cancel() const override {
      if (++calls_ == n_) return std::unexpected(std::string("Source verification cancelled"));
      return {};
    }
    mutable int calls_ = 0;

   private:
    int n_;
  };
  for (int n : {1, 2, 4, 10, 40'000}) {
    SCOPED_TRACE(n);
    const NthRefuses hook(n);
    EXPECT_EQ(outcome_of(vhd_mapping_fingerprint(in, VHD_BITMAP_BUDGET, &hook)),
              "unsupported: Source verification cancelled");
  }
  NthRefuses never(-1);
  EXPECT_TRUE(vhd_mapping_fingerprint(in, VHD_BITMAP_BUDGET, &never));
  // Start, three checks in each pass (entries 0, 16384, 32768), one per
  // allocated block, end.
  EXPECT_EQ(never.calls_, 1 + 3 + 3 + 40'000 + 1);
}

struct Digests {
  std::string reader;
  std::string descriptor;
};

Digests digests_of(const std::string& path) {
  auto raw = zephrin::device::open_image_file(path);
  if (!raw) return {"open: " + raw.error().message(), ""};
  auto image = zephrin::image::vhd_reader_open(*raw, path);
  if (!image) return {"reader: " + image.error().message(), ""};
  return {hex((*image)->mapping_digest()),
          outcome_of(vhd_mapping_fingerprint(**image, VHD_BITMAP_BUDGET, nullptr))};
}

// A bitmap bit is the descriptor digest's alone; a table entry is in both.
TEST(VhdMapping, ABitmapBitChangesOnlyTheDescriptorDigestATableEntryBoth) {
  ScratchDir d;
  const std::string raw = d.file("guest.raw", 4 * 1'048'576);
  const std::string vhd = d / "dynamic.vhd";
  ASSERT_EQ(std::system(("qemu-img convert -q -f raw -O vpc -o subformat=dynamic " +
                         shell_quote(raw) + " " + shell_quote(vhd))
                            .c_str()),
            0);
  const Digests base = digests_of(vhd);
  ASSERT_EQ(base.reader.size(), 64u) << base.reader;
  ASSERT_EQ(base.descriptor.size(), 64u) << base.descriptor;
  const struct {
    const char* name;
    const char* edit;  // python3 on the copy: f open r+b, table = the BAT's offset
    bool reader_changes;
  } cases[] = {
      {"bitmap bit",
       "f.seek(first * 512 + 7); b = f.read(1); f.seek(-1, 1); f.write(bytes([b[0] ^ 4]))", false},
      {"table entry", "f.seek(table); f.write(bytes([255] * 4))", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = d / (std::string(c.name) + ".vhd");
    fs::copy_file(vhd, copy, fs::copy_options::overwrite_existing);
    const std::string script =
        "python3 -c 'import struct,sys\nf=open(sys.argv[1],\"r+b\")\nf.seek(512+16)\n"
        "table=struct.unpack(\">Q\",f.read(8))[0]\nf.seek(table)\n"
        "first=struct.unpack(\">I\",f.read(4))[0]\n" +
        std::string(c.edit) + "\nf.close()' " + shell_quote(copy);
    ASSERT_EQ(std::system(script.c_str()), 0) << script;
    const Digests changed = digests_of(copy);
    ASSERT_EQ(changed.descriptor.size(), 64u) << changed.descriptor;
    EXPECT_NE(changed.descriptor, base.descriptor);
    EXPECT_EQ(changed.reader != base.reader, c.reader_changes);
  }
}

}  // namespace
}  // namespace kld::engine
