// E01 opening: what an accepted image says about itself, the layouts that
// open, the backing length and descriptor budgets, and cancellation.
#include <gtest/gtest.h>

#include <functional>

#include "zephrin/block/hooked_source_test_support.h"
#include "zephrin/block/sparse_source_test_support.h"
#include "zephrin/image/ewf.h"
#include "zephrin/image/ewf_test_support.h"
#include "zephrin/image/image_test_support.h"

namespace zephrin::image {
namespace {

using testing::CountingHook;
using testing::ewf::ascii;
using testing::ewf::Bytes;
using testing::ewf::E01Builder;
using testing::ewf::kPath;
using testing::ewf::memory;
using testing::ewf::open_bytes;
using testing::ewf::open_error;
using testing::ewf::read_all;
using testing::ewf::small_image;
using testing::ewf::utf16_bom;
using zephrin::block::BlockSource;

// ---- opening: what the image says about itself ----

TEST(EwfOpen, AssemblesTheImageInfo) {
  E01Builder b = small_image();
  // The layout has to be added before build(), and the offsets asked for below refer to that same
  // layout.
  b.standard();
  auto image = open_bytes(b.build());
  ASSERT_TRUE(image) << image.error().message();
  const EwfImage& e = **image;
  const ImageInfo& i = e.info();
  EXPECT_EQ(i.format, ImageFormat::Ewf);
  EXPECT_EQ(i.variant, "E01 (EnCase/FTK)");
  EXPECT_EQ(i.segments, std::vector<std::string>{kPath});
  EXPECT_TRUE(i.warnings.empty());
  EXPECT_EQ(i.compression, "deflate");
  EXPECT_EQ(i.details, "fixed disk");
  EXPECT_FALSE(i.identifier);
  // The MD5 is the real digest of the image data, reported in lower-case hex.
  EXPECT_EQ(i.stored_md5, to_hex_lower(testing::ewf::md5_of(b.data())));
  // Twenty 5A bytes are not the digest of the data, yet the image opens: opening reports the
  // stored SHA-1 without checking it against the content.
  EXPECT_EQ(i.stored_sha1, "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a");
  EXPECT_EQ(i.block_size, 32768u);
  EXPECT_EQ(i.size, b.logical_size());
  EXPECT_EQ(i.logical_sector_size, 512u);
  ASSERT_TRUE(i.acquisition);
  // The first section with a field wins: header2, in UTF-16.
  EXPECT_EQ(i.acquisition->case_number, "Case 1");
  EXPECT_EQ(i.acquisition->evidence_number, "EV 2");
  EXPECT_EQ(i.acquisition->description, "Desc");
  EXPECT_EQ(i.acquisition->model, "Model");
  // The fraction shows that the header held Unix seconds: 1700000000 gives 22:13:20, and 100
  // seconds more gives 22:15:00.
  EXPECT_EQ(i.acquisition->acquisition_date, "2023-11-14T22:13:20.000000Z");
  EXPECT_EQ(i.acquisition->system_date, "2023-11-14T22:15:00.000000Z");

  EXPECT_EQ(e.len(), b.logical_size());
  EXPECT_FALSE(e.is_empty());
  EXPECT_EQ(e.geometry(), (zephrin::block::BlockGeometry{512, std::nullopt, 0}));
  EXPECT_EQ(e.description(), kPath);
  ASSERT_EQ(e.chunks().size(), 4u);
  EXPECT_TRUE(e.chunks()[1].compressed);
  // A raw chunk is stored with a 4-byte checksum behind its data, and the stored length includes
  // it.
  EXPECT_EQ(e.chunks()[3].stored_length, 4096u + 4);
  // Chunk data starts right after the 76-byte section descriptor.
  EXPECT_EQ(e.chunks()[0].offset, b.offset_of("sectors") + 76);
}

TEST(EwfOpen, InfoVariants) {
  {  // Raw chunks only, removable, a set identifier, no stored digests.
    E01Builder b = small_image();
    // With no chunk compressed, the reported compression changes from "deflate" to "none".
    b.compress = [](std::uint64_t) { return false; };
    // Sixteen distinct bytes, A0 to AF, make any change of byte order visible in the identifier
    // text.
    for (std::uint8_t i = 0; i < 16; ++i) b.set_identifier[i] = static_cast<std::uint8_t>(0xA0 + i);
    // The volume body is built separately so that its argument can be 0, which the image reports
    // as a removable disk.
    Bytes vol = b.volume_body(0);
    b.raw("volume", vol).sectors(0, 4).done();
    auto image = open_bytes(b.build());
    ASSERT_TRUE(image) << image.error().message();
    const ImageInfo& i = (*image)->info();
    EXPECT_EQ(i.compression, "none");
    EXPECT_EQ(i.details, "removable disk");
    // The first three groups are stored little-endian and so appear reversed, A0 A1 A2 A3 as
    // a3a2a1a0. The last two groups keep the stored order.
    EXPECT_EQ(i.identifier, "a3a2a1a0-a5a4-a7a6-a8a9-aaabacadaeaf");
    EXPECT_FALSE(i.stored_md5);
    EXPECT_FALSE(i.stored_sha1);
    EXPECT_FALSE(i.acquisition);
  }
  {  // Headers without a field leave the acquisition absent; an all-zero MD5 is ignored.
    E01Builder b = small_image();
    // The first header has a main category but only empty values, and the second has no such
    // category. Neither yields a field, and neither is an error.
    b.header("header", ascii("1\nmain\nc\tn\n\t \n")).header("header", ascii("no category\n"));
    b.volume().sectors(0, 4).hash(Bytes(16, 0)).done();
    auto image = open_bytes(b.build());
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_FALSE((*image)->info().acquisition);
    EXPECT_FALSE((*image)->info().stored_md5);
  }
  {  // A later header is still inflated and decoded, but only the first with a field is parsed.
    E01Builder b = small_image();
    // The first header parses to a record without fields, so the search goes on to the second,
    // which supplies "first". The header2 section comes too late to replace it: file order
    // decides, not the section name.
    b.header("header", ascii("main\nc\n\n"))
        .header("header", ascii("main\nc\tn\nfirst\t\n"))
        .header("header2", utf16_bom("main\nc\nsecond\n"));
    b.volume("disk").sectors(0, 4).done();
    auto image = open_bytes(b.build());
    ASSERT_TRUE(image) << image.error().message();
    ASSERT_TRUE((*image)->info().acquisition);
    EXPECT_EQ((*image)->info().acquisition->case_number, "first");
  }
  {  // Description: invalid UTF-8 in the path shows as U+FFFD; the segment keeps the path.
    E01Builder b = small_image();
    b.standard();
    // The byte FF cannot occur in UTF-8, so the displayed text has to differ from the path itself.
    auto image = ewf_reader_open(memory(b.build()), "/cases/bad\xff.E01");
    ASSERT_TRUE(image);
    EXPECT_EQ((*image)->description(), "/cases/bad\xef\xbf\xbd.E01");
    EXPECT_EQ((*image)->info().segments[0], "/cases/bad\xff.E01");
  }
}

TEST(EwfOpen, SetIdentifierAndStoredDigestTexts) {
  // The bytes differ within each group, so a group reversed by mistake would change the text.
  const std::array<std::uint8_t, 16> id{0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xC0, 0xC1,
                                        0xD0, 0xD1, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5};
  EXPECT_EQ(format_set_identifier(id), "a3a2a1a0-b1b0-c1c0-d0d1-e0e1e2e3e4e5");

  std::optional<std::string> text;
  // An all-zero digest means that none was stored: the call succeeds and leaves the text unset.
  EXPECT_TRUE(record_stored_digest(text, Bytes(16, 0)));
  EXPECT_FALSE(text);
  EXPECT_TRUE(record_stored_digest(text, Bytes{0x01, 0xAB}));
  EXPECT_EQ(text, "01ab");
  // Repeating the same digest is accepted, as happens when hash and digest sections both carry the
  // MD5.
  EXPECT_TRUE(record_stored_digest(text, Bytes{0x01, 0xAB}));
  // Zeros are ignored even after a value has been recorded; they neither clear it nor conflict
  // with it.
  EXPECT_TRUE(record_stored_digest(text, Bytes{0, 0}));
  // A different non-zero digest is the one case here that fails.
  auto conflict = record_stored_digest(text, Bytes{0x01, 0xAC});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), "malformed EWF image: conflicting stored digest");
}

TEST(EwfOpen, AcceptedLayouts) {
  // Each entry lays out the same small image differently. The layout function sets options first
  // and then appends sections in file order.
  const struct {
    const char* what;
    std::function<void(E01Builder&)> layout;
  } cases[] = {
      {"absolute table offsets",
       [](E01Builder& b) {
         b.relative_base = false;
         b.standard();
       }},
      {"disk, then hash before digest",
       [](E01Builder& b) {
         // Both sections must carry the same MD5, since two different ones would be refused as
         // conflicting.
         const Bytes md5 = testing::ewf::md5_of(b.data());
         b.volume("disk").sectors(0, 4).hash(md5).digest(md5, Bytes(20, 1)).done();
       }},
      {"no data, hash or digest", [](E01Builder& b) { b.volume().sectors(0, 4).done(); }},
      {"data after the stored digests",
       [](E01Builder& b) {
         const Bytes md5 = testing::ewf::md5_of(b.data());
         b.volume("disk").sectors(0, 4).digest(md5, Bytes(20, 1)).hash(md5).data_section().done();
       }},
      {"data between hash and digest",
       [](E01Builder& b) {
         const Bytes md5 = testing::ewf::md5_of(b.data());
         b.volume().sectors(0, 4).hash(md5).data_section().digest(md5, Bytes(20, 1)).done();
       }},
      {"three sectors groups",
       [](E01Builder& b) {
         // The arguments are a starting chunk and a count, so the groups cover chunk 0, chunks 1
         // and 2, and chunk 3 without a gap.
         b.volume().sectors(0, 1).sectors(1, 2).sectors(3, 1).data_section().done();
       }},
      {"four headers",
       [](E01Builder& b) {
         for (int i = 0; i < 4; ++i) b.header("header", ascii("main\nc\nx\n"));
         b.volume().sectors(0, 4).done();
       }},
      {"done of size 76",
       [](E01Builder& b) {
         b.done_size = 76;
         b.volume().sectors(0, 4).done();
       }},
  };
  for (const auto& c : cases) {
    // A new builder per case keeps options such as done_size from leaking into the next layout.
    E01Builder b = small_image();
    c.layout(b);
    auto image = open_bytes(b.build());
    ASSERT_TRUE(image) << c.what << ": " << image.error().message();
    // Opening alone would not show that the chunk table points at the right bytes, so the whole
    // image is read back and compared.
    EXPECT_EQ(read_all(**image, 0, b.logical_size()), b.data()) << c.what;
  }
}

TEST(EwfOpen, BackingLengthCeiling) {
  // The source claims one byte more than the ceiling, and its hook fails the test on any read. The
  // length must therefore be refused before a descriptor is fetched.
  auto huge = std::make_shared<zephrin::block::testing::HookedSource>(
      std::make_shared<zephrin::block::testing::SparseSource>(EWF_MAX_BACKING_LENGTH + 1),
      [](const BlockSource&, std::uint64_t,
         std::span<std::uint8_t>) -> zephrin::block::BlockResult<std::uint64_t> {
        ADD_FAILURE() << "nothing may be read";
        return std::unexpected(zephrin::block::BlockError::unavailable());
      });
  auto r = ewf_reader_open(huge, kPath);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "malformed EWF image: invalid EWF backing length");
}

// 16,384 descriptors at most: a chain that ends on the last one opens, one
// descriptor more does not.
TEST(EwfOpen, DescriptorBudget) {
  // Chunks of zeros deflate to very little, which keeps the file small although the larger image
  // describes about 179 MB.
  const auto zeros = [](std::uint64_t) { return Bytes(32768, 0); };
  const auto build = [&](std::uint64_t chunks) {
    E01Builder b;
    b.set_generated(chunks * 32768, zeros);
    b.compress = [](std::uint64_t) { return true; };
    b.volume();
    // One group per chunk uses up descriptors as fast as possible.
    for (std::uint64_t k = 0; k < chunks; ++k) b.sectors(k, 1);
    b.data_section().hash(Bytes(16, 1)).done();
    return b.build();
  };
  // volume + 3 per chunk + data + hash + done.
  auto fits = open_bytes(build((16'384 - 4) / 3));
  // The division is exact: 5460 chunks * 3 + 4 gives 16,384 descriptors.
  EXPECT_TRUE(fits) << fits.error().message();
  // One more chunk adds three descriptors, 16,387 in all, so the done section lies beyond the
  // budget and is not reached.
  EXPECT_EQ(open_error(build((16'384 - 4) / 3 + 1)),
            "malformed EWF image: missing done/section budget or incomplete chunk coverage");
}

TEST(EwfOpen, CancellationAtEveryCheckPoint) {
  E01Builder b = small_image();
  b.standard();
  const Bytes file = b.build();
  CountingHook counter;
  // An undisturbed run comes first, to learn how many checks an opening makes.
  auto image = ewf_reader_open(memory(file), kPath, counter);
  ASSERT_TRUE(image);
  // Start, 10 descriptors, 8 bodies (sectors and done have none), assembly.
  EXPECT_EQ(counter.calls(), 1 + 10 + 8 + 1);
  // Refuses at each check in turn, from 1 to 20, so a refusal that the reader ignored at any one
  // of them would show up.
  for (int n = 1; n <= counter.calls(); ++n) {
    CountingHook refuse(n);
    auto r = ewf_reader_open(memory(file), kPath, refuse);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().message(), "unsupported: Source verification cancelled") << n;
    // The count stops at n, which proves that the reader gives up at the refusal and does not ask
    // again.
    EXPECT_EQ(refuse.calls(), n);
  }
  // The flag is raised before opening starts, so the opening has to fail. The same bytes then open
  // without a hook, which shows that the flag caused the failure.
  zephrin::block::FlagCancelHook flag;
  flag.cancel();
  EXPECT_FALSE(ewf_reader_open(memory(file), kPath, flag));
  EXPECT_TRUE(ewf_reader_open(memory(file), kPath));
}

}  // namespace
}  // namespace zephrin::image
