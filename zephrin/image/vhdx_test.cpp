/*
 * Opens generated VHDX containers and expects either a refusal with its exact text or an image
 * whose bytes match the builder's own guest content. The function built() takes one change applied
 * before the layout is computed, such as the block size or which blocks are stored, and one
 * applied to the finished structures, such as a raw BAT entry. The cancellation tests wrap the
 * hook or the source to stop an open at a chosen moment. The last test has qemu-img convert the
 * builder's files, which checks the expected bytes from outside.
 */
#include "zephrin/image/vhdx.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>

#include "base/hex.h"
#include "zephrin/block/hooked_source_test_support.h"
#include "zephrin/block/read.h"
#include "zephrin/image/vhdx_structures.h"
#include "zephrin/image/vhdx_test_support.h"

namespace zephrin::image {
namespace {

using namespace testing::vhdx;
using zephrin::block::BlockError;
using zephrin::block::CancelHook;

// Opening past the metadata: disk parameters, the BAT, cancellation, then the
// opened image, its reads and digests, and qemu-img as the independent reader.

TEST(VhdxOpen, DiskParameterRules) {
  const std::string block = malformed("invalid payload block size");
  const std::string geometry = malformed("invalid logical/physical sector geometry");
  const std::string capacity = malformed("invalid virtual disk capacity");
  // These helpers change the metadata of a finished container, so the BAT and the payload keep
  // their default layout. The value is captured by copy because the returned function runs after
  // the helper has ended.
  auto block_size = [](std::uint32_t v) {
    return [v](VhdxBuilder& b) { put32(b.metadata, 65536, v); };
  };
  auto sectors = [](std::uint32_t l, std::uint32_t p) {
    return [l, p](VhdxBuilder& b) {
      // Both sizes are set together because the rule also judges the pair: a physical sector may
      // not be smaller than a logical one.
      put32(b.metadata, 65568, l);
      put32(b.metadata, 65572, p);
    };
  };
  auto size = [](std::uint64_t v) { return [v](VhdxBuilder& b) { put64(b.metadata, 65544, v); }; };
  // Block sizes have to be powers of two from 1 MiB to 256 MiB, and the rows step outside at 0,
  // 512 KiB, 3 MiB and 512 MiB. The capacity ends at 64 TiB, so one sector more fails. In the last
  // row 131,073 blocks need 32 bitmap slots as well, which makes 131,105 entries or 1,048,840
  // bytes, slightly more than 1 MiB.
  run_rows({
      {"file type identifier",
       {},
       [](auto& b) { b.identifier[7] = 'E'; },
       malformed("file type identifier missing")},
      {"block size 0", {}, block_size(0), block},
      {"block size 512 KiB", {}, block_size(512 * 1024), block},
      {"block size 3 MiB", {}, block_size(3 * MIB), block},
      {"block size 512 MiB", {}, block_size(512 * MIB), block},
      {"logical 1024", {}, sectors(1024, 4096), geometry},
      {"physical 8192", {}, sectors(512, 8192), geometry},
      {"physical below logical", {}, sectors(4096, 512), geometry},
      {"size 0", {}, size(0), capacity},
      {"size not a sector multiple", {}, size(5 * MIB + 100), capacity},
      {"size 64 TiB + 512", {}, size(64 * TIB + 512), capacity},
      // 4,193,282 blocks of 1 MiB need 4,194,305 entries with their bitmap slots.
      {"BAT of 4,194,305 entries",
       {},
       size(4'193'282 * MIB),
       unsupported("VHDX BAT verification budget exceeded")},
      {"BAT region too small", {}, size(131'073 * MIB), malformed("BAT region too small")},
  });
}

TEST(VhdxOpen, BackingLength) {
  auto b = built(
      [](auto& v) {
        // A single false leaves the whole disk without stored blocks, so the file holds its
        // structures alone and ends at 4 MiB.
        v.present = {false};
        v.virtual_size = 4 * MIB;
      },
      {});
  ASSERT_EQ(b.file_len, 4 * MIB);
  EXPECT_EQ(outcome(b), "opened");
  // One byte short of 4 MiB and half a MiB beyond 5 both break the rule of whole MiB. Length 0
  // would satisfy it and is refused all the same. The pieces stay as built, so nothing but the
  // reported length differs.
  for (std::uint64_t len : {4 * MIB - 1, 5 * MIB + MIB / 2, std::uint64_t{0}}) {
    auto r =
        vhdx_reader_open(std::make_shared<testing::vhdx::SparseSource>(len, b.pieces()), kPath);
    ASSERT_FALSE(r) << len;
    EXPECT_EQ(r.error().message(), malformed("invalid backing length")) << len;
  }
}

TEST(VhdxOpen, BatEntryRules) {
  const std::string state = malformed("invalid BAT payload state/offset for standalone disk");
  const std::string range = malformed("unaligned or out-of-bounds region/block range");
  const std::string overlap = malformed("payload overlaps container metadata/log");
  // Default layout: blocks 0, 2, 3, 5 present; 1 and 4 not present.
  auto entry = [](std::uint64_t k, std::uint64_t v) {
    // Block and entry numbers differ once bitmap slots come in between, so the block number goes
    // through bat_index(). With the six blocks used here the two are still equal.
    return [k, v](VhdxBuilder& b) { b.set_entry(b.bat_index(k), v); };
  };
  const std::uint64_t far = 40 * MIB;
  // Bits 3 to 19 are reserved, and the first two rows try both ends of that range. States 0 and 2
  // have no bytes in the file and must not carry an offset, while state 6 needs one that is in
  // range and clear of the log, the BAT, the metadata and other blocks.
  run_rows({
      {"reserved bit 3",
       {},
       [](auto& b) { b.set_entry(0, b.entry(0) | 8); },
       malformed("BAT reserved bits set")},
      {"reserved bit 19",
       {},
       [](auto& b) { b.set_entry(1, std::uint64_t{1} << 19); },
       malformed("BAT reserved bits set")},
      {"not present with an offset", {}, entry(1, far | 0), state},
      {"zero with an offset", {}, entry(1, far | 2), state},
      {"state 4", {}, entry(1, 4), state},
      {"state 5", {}, entry(1, 5), state},
      {"state 1", {}, entry(1, 1), unsupported("VHDX undefined/unmapped payload state")},
      {"state 3", {}, entry(1, 3), unsupported("VHDX undefined/unmapped payload state")},
      {"state 7",
       {},
       entry(0, 7 | (6 * MIB)),
       unsupported("VHDX partially present payload needs parent")},
      {"fixed disk with a not-present block", [](auto& b) { b.file_flags = 1; }, {}, state},
      {"fixed disk with a zero block",
       [](auto& b) {
         b.file_flags = 1;
         // Blocks 1 and 4 are absent by default and would break the fixed-disk rule with the same
         // text. Storing all six leaves block 2, set to zero state afterwards, as the one at
         // fault.
         b.present.assign(6, true);
       },
       entry(2, 2), state},
      {"present at offset 0", {}, entry(0, 6), range},
      {"present past the end", {}, [](auto& b) { b.set_entry(0, b.file_len | 6); }, range},
      {"present over the log", {}, entry(1, VhdxBuilder::LOG_OFFSET | 6), overlap},
      {"present over the metadata", {}, entry(1, VhdxBuilder::METADATA_OFFSET | 6), overlap},
      {"present over the BAT", {}, entry(1, VhdxBuilder::BAT_OFFSET | 6), overlap},
      {"two blocks at one offset",
       {},
       [](auto& b) { b.set_entry(b.bat_index(1), b.entry(b.bat_index(0))); },
       malformed("overlapping or duplicate payload extents")},
  });
}

TEST(VhdxOpen, PresentBlocksMustNotShareBytes) {
  // 2 MiB blocks at 10 and 11 MiB share a MiB; at 10 and 12 MiB they touch only.
  auto with = [](std::uint64_t second) {
    return built(
        [](auto& b) {
          b.block_size = 2 * MIB;
          b.virtual_size = 4 * MIB;
          // The blocks start out absent, so their places come from the entries set below and not
          // from the builder's layout.
          b.present = {false, false};
        },
        [second](auto& b) {
          // The longer file keeps the tried extents in range, the highest of them ending at 14
          // MiB, so the overlap rule is the one that decides.
          b.file_len = 16 * MIB;
          b.set_entry(0, 10 * MIB | 6);
          b.set_entry(1, second | 6);
        });
  };
  EXPECT_EQ(outcome(with(11 * MIB)), malformed("overlapping or duplicate payload extents"));
  EXPECT_EQ(outcome(with(12 * MIB)), "opened");
  // Here the second block lies before the first in the file: from 8 to 10 MiB it just touches it,
  // from 9 to 11 MiB it shares the MiB at 10. Overlap is therefore found whichever order the BAT
  // lists the blocks in.
  EXPECT_EQ(outcome(with(8 * MIB)), "opened");
  EXPECT_EQ(outcome(with(9 * MIB)), malformed("overlapping or duplicate payload extents"));
}

TEST(VhdxOpen, SectorBitmapSlots) {
  // 512-byte sectors and 32 MiB blocks: chunk ratio 128, so entry 128 is the
  // first sector-bitmap slot and block 128 is stored at entry 129.
  auto knobs = [](VhdxBuilder& b) {
    b.block_size = 32 * MIB;
    // The extra MiB opens block 128, of which the disk uses 1 MiB out of 32. With 128 blocks or
    // fewer the BAT would have no bitmap slot between payload entries.
    b.virtual_size = 4096 * MIB + MIB;
    b.present.assign(129, false);
    b.present[128] = true;
  };
  auto b = built(knobs, {});
  ASSERT_EQ(b.chunk_ratio(), 128u);
  ASSERT_EQ(b.total_entries(), 130u);
  ASSERT_EQ(b.bat_index(128), 129u);
  auto image = open_image(b);
  ASSERT_TRUE(image) << image.error().message();
  Buf tail(MIB);
  ASSERT_TRUE(zephrin::block::read_exact_into(**image, 4096 * MIB, tail));
  // Block 128 is the one stored block, so the first piece of payload is its content. A reader that
  // took the bitmap slot for a block would look at the empty entry 128 and not find these bytes.
  EXPECT_EQ(tail, Buf(b.payload.begin()->second.begin(), b.payload.begin()->second.begin() + MIB));

  // The slot may be there but has to stay empty, because sector bitmaps serve disks that have a
  // parent.
  b.set_entry(128, 1);
  EXPECT_EQ(outcome(b), unsupported("VHDX sector bitmap entry in standalone disk"));
}

TEST(VhdxOpen, BudgetLimitAndLargestCapacity) {
  // 4,193,281 blocks of 1 MiB: exactly 4,194,304 entries, a 32 MiB BAT.
  auto at_budget = built(
      [](auto& b) {
        // With 4,096 blocks to a chunk the bitmap slots number 4,193,280 / 4,096 rounded down,
        // which is 1,023, and 4,193,281 + 1,023 = 4,194,304. One more block goes over the budget.
        b.virtual_size = 4'193'281 * MIB;
        b.present = {false};
      },
      {});
  ASSERT_EQ(at_budget.total_entries(), MAX_MAP_ENTRIES);
  auto image = open_image(at_budget);
  ASSERT_TRUE(image) << image.error().message();
  // The warning counts absent blocks and not BAT entries, so the 1,023 bitmap slots do not appear
  // in the number.
  EXPECT_EQ((*image)->info().warnings.back(), fmt::format(kZeroWarning, 4'193'281));

  // 64 TiB fits the budget with 256 MiB blocks.
  auto largest = built(
      [](auto& b) {
        // This makes 262,144 blocks and 16,383 bitmap slots, 278,527 entries together. At 1 MiB a
        // block the same capacity would take more than 67 million.
        b.virtual_size = 64 * TIB;
        b.block_size = 256 * MIB;
        b.present = {false};
      },
      {});
  auto big = open_image(largest);
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ((*big)->len(), 64 * TIB);
  // The 0xEE fill proves that the read writes the zeros itself; a buffer that was zero from the
  // start would show nothing.
  Buf last(4096, 0xEE);
  ASSERT_TRUE(zephrin::block::read_exact_into(**big, 64 * TIB - 4096, last));
  EXPECT_EQ(last, Buf(4096, 0));
}

// ---------------------------------------------------------------------------
// Cancellation.

// Refuses from its n-th question on; counts the questions.
class CountingHook final : public CancelHook {
 public:
  explicit CountingHook(std::uint64_t refuse_at) : refuse_at_(refuse_at) {}
  // The count goes up before the comparison, so a refuse_at of 1 refuses the very first question.
  bool cancel_requested() const override { return ++calls_ >= refuse_at_; }
  std::uint64_t calls() const { return calls_; }

 private:
  std::uint64_t refuse_at_;
  // Mutable because the question is asked through a const method, and counting it changes the
  // object.
  mutable std::uint64_t calls_ = 0;
};

// Cancels a hook when the backing is read at or past an offset.
zephrin::block::SharedSource tripwire(zephrin::block::SharedSource inner, std::uint64_t at,
                                      zephrin::block::FlagCancelHook& hook) {
  // The hook is held by reference, so it has to outlive the returned source.
  return std::make_shared<zephrin::block::testing::HookedSource>(
      std::move(inner),
      [at, &hook](const zephrin::block::BlockSource& in, std::uint64_t offset,
                  std::span<std::uint8_t> buf) -> zephrin::block::BlockResult<std::uint64_t> {
        // The read itself still goes through. The open cannot learn of the cancellation from a
        // failed read and has to ask the hook again afterwards.
        if (offset >= at) hook.cancel();
        return in.read_at(offset, buf);
      });
}

TEST(VhdxCancel, EveryCheckPointRefuses) {
  const auto b = built({}, {});
  // A first open with a hook that does not refuse counts the questions; the loop then repeats the
  // open and refuses at one of them after another. This needs the same container to cause the same
  // questions on every open.
  CountingHook never(std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(open_image(b, &never));
  // Without a lower bound the loop would have nothing to do, and the test would pass, if the open
  // no longer asked its hook.
  ASSERT_GT(never.calls(), 10u);
  for (std::uint64_t k = 1; k <= never.calls(); ++k) {
    CountingHook hook(k);
    auto r = open_image(b, &hook);
    ASSERT_FALSE(r) << k;
    EXPECT_EQ(r.error().message(), unsupported("Source verification cancelled")) << k;
    // Exactly k questions means that the open ends at the first refusal and does not ask again on
    // its way out.
    EXPECT_EQ(hook.calls(), k);
  }
}

TEST(VhdxCancel, DuringTheBatWalk) {
  // 8,193 blocks: 8,195 entries, so the BAT is read in two pieces.
  const auto b = built(
      [](auto& v) {
        // Two bitmap slots join the 8,193 blocks. The 8,195 entries of 8 bytes take 65,560 bytes,
        // 24 more than 64 KiB.
        v.virtual_size = 8193 * MIB;
        v.present = {true};
      },
      {});
  zephrin::block::FlagCancelHook hook;
  // The source trips the same hook that the open is given. In the last call the source still sets
  // the flag, but the open was not handed the hook and so does not see it.
  auto backing = tripwire(b.source(), VhdxBuilder::BAT_OFFSET, hook);
  auto r = vhdx_reader_open(backing, kPath, hook);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), unsupported("Source verification cancelled"));
  // Without a hook the same container opens.
  EXPECT_TRUE(vhdx_reader_open(backing, kPath));
}

// ---------------------------------------------------------------------------
// The opened image.

TEST(VhdxImage, DescribesItself) {
  const auto b = built({}, {});
  auto image = open_image(b);
  ASSERT_TRUE(image) << image.error().message();
  const auto& img = **image;
  const ImageInfo& info = img.info();
  EXPECT_EQ(info.format, ImageFormat::Vhdx);
  EXPECT_EQ(info.variant, "dynamic");
  EXPECT_EQ(info.segments, std::vector<std::string>{kPath});
  // The two are blocks 1 and 4, which the default layout leaves out.
  EXPECT_EQ(info.warnings, std::vector<std::string>{fmt::format(kZeroWarning, 2)});
  EXPECT_EQ(info.identifier, "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(info.block_size, MIB);
  EXPECT_EQ(info.size, b.virtual_size);
  EXPECT_EQ(info.logical_sector_size, 512u);
  EXPECT_FALSE(info.compression || info.details || info.stored_md5 || info.stored_sha1 ||
               info.acquisition);
  EXPECT_EQ(img.len(), b.virtual_size);
  EXPECT_FALSE(img.is_empty());
  EXPECT_EQ(img.block_size(), MIB);
  EXPECT_EQ(img.geometry(), (zephrin::block::BlockGeometry{512, 4096, 0}));
  EXPECT_EQ(img.description(), kPath);
  // Absent blocks have a place in this list too: four blocks are stored and six offsets are
  // listed.
  EXPECT_EQ(img.payload_offsets().size(), 6u);

  // Same container: same digest, a fresh id.
  auto again = open_image(b);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->mapping_digest(), img.mapping_digest());
  EXPECT_NE((*again)->id(), img.id());

  // Bytes that do not decide the mapping leave the digest alone; those that do change it.
  auto creator = b;
  // Byte 20 falls in the creator text, which follows the eight-byte file type identifier.
  creator.identifier[20] ^= 0xFF;
  EXPECT_EQ((*open_image(creator))->mapping_digest(), img.mapping_digest());
  auto write_guid = b;
  // Bytes 32 to 47 of a header are the data-write GUID, and header 2 is the current one. The
  // digest takes the GUID in, so it changes although the BAT and the sizes do not.
  write_guid.header2[40] ^= 0xFF;
  EXPECT_NE((*open_image(write_guid))->mapping_digest(), img.mapping_digest());
  auto moved = b;  // block 5 stored elsewhere
  // The old file length serves as the block's new offset here and as the key of its bytes on the
  // next line, so file_len may grow only after both.
  moved.set_entry(moved.bat_index(5), (moved.file_len) | 6);
  // The right side of an assignment is evaluated first, so rbegin() still finds the last stored
  // block and not the new, empty piece that the left side inserts. The guest bytes stay the same;
  // the new place alone changes the digest.
  moved.payload[moved.file_len] = moved.payload.rbegin()->second;
  moved.file_len += MIB;
  EXPECT_NE((*open_image(moved))->mapping_digest(), img.mapping_digest());

  // A path that is not valid UTF-8 is described with replacement characters.
  auto odd = vhdx_reader_open(b.source(), "/img/\xff\xfe-d\xc3\xa9.vhdx");
  ASSERT_TRUE(odd);
  // The bytes FF and FE become one U+FFFD each, written EF BF BD, while the valid pair C3 A9 is
  // kept.
  EXPECT_EQ((*odd)->description(), "/img/\xef\xbf\xbd\xef\xbf\xbd-d\xc3\xa9.vhdx");
}

TEST(VhdxImage, VariantsAndWarnings) {
  auto fixed = built(
      [](auto& b) {
        b.file_flags = 1;
        b.present.assign(6, true);
      },
      {});
  auto f = open_image(fixed);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ((*f)->info().variant, "fixed");
  EXPECT_TRUE((*f)->info().warnings.empty());

  // A known region marked as not required is accepted with a warning. The flag is cleared in both
  // copies, which would otherwise disagree, and the expected list puts this warning before the one
  // on absent blocks.
  auto optional = built(
      {}, [](auto& b) { both_regions(b, [](Buf& r) { put32(r, region_entry(1) + 28, 0); }); });
  auto o = open_image(optional);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ((*o)->info().warnings,
            (std::vector<std::string>{kOptionalWarning, fmt::format(kZeroWarning, 2)}));

  auto sectors4k = built(
      [](auto& b) {
        b.logical_sector = 4096;
        b.physical_sector = 4096;
        // Three 4 KiB sectors beyond 5 MiB leave the sixth block used in part, and the capacity
        // remains a multiple of the larger sector.
        b.virtual_size = 5 * MIB + 3 * 4096;
      },
      {});
  auto s = open_image(sectors4k);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->geometry(), (zephrin::block::BlockGeometry{4096, 4096, 0}));
  EXPECT_EQ((*s)->info().logical_sector_size, 4096u);
  EXPECT_EQ(read_all(**s), sectors4k.guest());

  auto all_zero = built([](auto& b) { b.present = {false}; }, {});
  auto z = open_image(all_zero);
  ASSERT_TRUE(z) << z.error().message();
  EXPECT_EQ((*z)->info().warnings, std::vector<std::string>{fmt::format(kZeroWarning, 6)});
  EXPECT_EQ(read_all(**z), Buf(all_zero.virtual_size, 0));
}

TEST(VhdxImage, Reads) {
  // 17 MiB + 3 sectors: blocks present and absent, the last one partly used.
  const auto b = built([](auto& v) { v.virtual_size = 17 * MIB + 1536; }, {});
  auto image = open_image(b);
  ASSERT_TRUE(image) << image.error().message();
  const auto& img = **image;
  const Buf guest = b.guest();
  EXPECT_EQ(read_all(img), guest);

  // Odd-sized pieces crossing block boundaries (present into absent and back).
  Buf pieces(guest.size());
  for (std::uint64_t at = 0; at < guest.size();) {
    // The odd size fits neither sectors nor blocks, so reads need no alignment. The disk takes 22
    // full pieces and a last one of 716,234 bytes.
    const std::uint64_t n = std::min<std::uint64_t>(guest.size() - at, 777'777);
    auto got = img.read_at(at, std::span(pieces).subspan(at, n));
    ASSERT_TRUE(got);
    ASSERT_EQ(*got, n);
    at += n;
  }
  EXPECT_EQ(pieces, guest);

  // The disk is larger than 16 MiB, so a request of 16 MiB + 1 lies within it and is refused for
  // its size alone. The next read shows that the limit itself is still allowed.
  Buf buf(16 * MIB + 1);
  auto too_large = img.read_at(0, buf);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), BlockError::request_too_large(16 * MIB + 1, 16 * MIB));
  auto sixteen = img.read_at(0, std::span(buf).first(16 * MIB));
  ASSERT_TRUE(sixteen);
  EXPECT_EQ(*sixteen, 16 * MIB);

  const std::uint64_t v = b.virtual_size;
  auto to_end = img.read_at(v - 100, std::span(buf).first(100));
  ASSERT_TRUE(to_end);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 100, guest.end() - 100));
  // A request that runs one byte past the end is refused as a whole and not shortened to the 100
  // bytes that exist.
  auto past = img.read_at(v - 100, std::span(buf).first(101));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), BlockError::out_of_bounds(v - 100, 101, v));
  // An empty read may start at the very end of the disk, since it asks for no byte beyond it.
  auto empty = img.read_at(v, std::span(buf).first(0));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
}

TEST(VhdxImage, BackingErrorsPassThrough) {
  // The backing shrinks after the open: a read of a present block reports the
  // backing's own error; a read of an absent block needs no backing.
  const auto b = built({}, {});
  auto whole = b.source();
  auto image = open_image(b);
  ASSERT_TRUE(image);
  // A payload read during the open would run into this error. That the open succeeds shows that
  // stored blocks are not touched until a guest read asks for them.
  auto shrunk = zephrin::block::testing::failing_when(
      whole, [](std::uint64_t o, std::size_t) { return o >= 4 * MIB; }, BlockError::unavailable());
  auto opened = vhdx_reader_open(shrunk, kPath);
  ASSERT_TRUE(opened) << opened.error().message();  // all metadata lies below 4 MiB
  Buf buf(4096);
  auto present = (*opened)->read_at(0, buf);
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error(), BlockError::unavailable());
  EXPECT_TRUE((*opened)->read_at(MIB, buf));  // block 1 is not present
}

// Golden digests: the digest's composition is a stored format. These values
// were also recomputed from the written containers by an independent script
// (the same one tests/tools/vhdx_test.sh runs on qemu's images).
TEST(VhdxImage, GoldenMappingDigests) {
  // The digest depends on where the builder places the blocks, so a change to its defaults or
  // layout changes these values even when the digest's composition stays the same.
  auto dynamic = open_image(built({}, {}));
  ASSERT_TRUE(dynamic);
  EXPECT_EQ(kld::base::to_hex((*dynamic)->mapping_digest()),
            "109cea6e5072d344a0b4bcf2187d860e16f91d4a2c432a52bee783f929736c3e");
  auto fixed = open_image(built(
      [](auto& b) {
        // The second value comes from a disk that differs in its type, logical sector size,
        // capacity and set of stored blocks, so both variants are pinned.
        b.file_flags = 1;
        b.present.assign(6, true);
        b.logical_sector = 4096;
        b.virtual_size = 6 * MIB;
      },
      {}));
  ASSERT_TRUE(fixed);
  EXPECT_EQ(kld::base::to_hex((*fixed)->mapping_digest()),
            "a133dbdc85130f8a4172bc0d2b869ab95597f46eda6200d8167381c15649083e");
}

// ---------------------------------------------------------------------------
// The builder against an independent reader, and qemu's own images.

// A scratch folder, removed with everything in it when the test ends.
struct TempDir {
  // Stays empty when the folder could not be made. The destructor then has nothing to remove, and
  // the test stops at its own assertion before it writes a file.
  std::string path;
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; used as it is, it would put the folder directly below the
    // root.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/kld-vhdx-XXXXXX";
    // mkdtemp writes the final name over the six X characters in the buffer itself, so it needs
    // writable string data, and templ holds the real path afterwards.
    if (::mkdtemp(templ.data()) != nullptr) path = templ;
  }
  ~TempDir() {
    std::error_code ec;
    // This form reports file system errors through ec and does not throw them, since an exception
    // leaving a destructor would end the program.
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// n bytes of a file from an offset (fewer at its end).
Buf file_bytes(const std::string& path, std::uint64_t offset, std::uint64_t n) {
  Buf out(n);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened gives an empty buffer, as does a failed read further down, and
  // the comparison with the guest bytes then fails.
  if (fd < 0) return {};
  const ssize_t got = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
  ::close(fd);
  out.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return out;
}

// A failed stat gives 0. No opened disk has that capacity, so a missing output file shows up as a
// wrong size.
std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The result is 0 when the command itself exits with 0. If qemu-img is not installed the shell
// reports a nonzero status, so the test fails and is not skipped.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// qemu-img reads the builder's containers as the builder means them, so the
// refusals above are made on containers an independent reader accepts. (qemu
// serves 512-byte logical sectors only, so the 4 KiB form is not asked of it.)
TEST(VhdxBuilderCheck, QemuReadsTheBuilderImages) {
  const TempDir tmp;
  // With an empty path the file names built below would start at the root folder.
  ASSERT_FALSE(tmp.path.empty());
  const std::string& dir = tmp.path;
  struct Case {
    const char* name;
    std::function<void(VhdxBuilder&)> knobs;
  } cases[] = {
      {"dynamic", {}},
      {"fixed",
       [](auto& b) {
         b.file_flags = 1;
         b.present.assign(6, true);
       }},
  };
  for (const auto& c : cases) {
    const auto b = built(c.knobs, {});
    const std::string img = dir + "/" + c.name + ".vhdx", raw = dir + "/" + c.name + ".raw";
    ASSERT_TRUE(b.write_file(img));
    ASSERT_EQ(run("qemu-img convert -f vhdx -O raw " + img + " " + raw), 0) << c.name;
    EXPECT_EQ(file_size(raw), b.virtual_size) << c.name;
    EXPECT_EQ(file_bytes(raw, 0, b.virtual_size), b.guest()) << c.name;
  }
  // The sector-bitmap layout: block 128 of 32 MiB blocks sits after entry 128.
  auto b = built(
      [](auto& v) {
        v.block_size = 32 * MIB;
        v.virtual_size = 4096 * MIB + MIB;
        v.present.assign(129, false);
        v.present[128] = true;
      },
      {});
  const std::string img = dir + "/bitmap.vhdx", raw = dir + "/bitmap.raw";
  ASSERT_TRUE(b.write_file(img));
  ASSERT_EQ(run("qemu-img convert -f vhdx -O raw " + img + " " + raw), 0);  // sparse output
  EXPECT_EQ(file_size(raw), b.virtual_size);
  // The raw file spans 4 GiB + 1 MiB, so just its last MiB, where block 128 starts, is loaded. It
  // matches the stored payload only if qemu-img also finds that block at entry 129.
  EXPECT_EQ(file_bytes(raw, 4096 * MIB, MIB),
            Buf(b.payload.begin()->second.begin(), b.payload.begin()->second.begin() + MIB));
}

}  // namespace
}  // namespace zephrin::image
