/*
 * Checks format detection, error texts and the opener helpers against literal expected values.
 * Detection cases are plain byte vectors with signatures placed by hand, which detect wraps in a
 * memory source. The digest test builds its input separately and hashes it in one call, so the
 * framing is not checked against itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "zephrin/block/memory.h"
#include "zephrin/image/image.h"

namespace zephrin::image {
namespace {

std::optional<ImageFormat> detect(std::vector<std::uint8_t> bytes) {
  zephrin::block::MemorySource src(std::move(bytes));
  auto r = detect_image_format(src);
  // A failed read is recorded here, so the nullopt returned for it cannot pass as "none
  // recognised".
  EXPECT_TRUE(r);
  return r ? *r : std::nullopt;
}

// The head must fit in size, since the copy does not grow the vector; the rest stays zero, so no
// footer signature appears by chance.
std::vector<std::uint8_t> with_head(std::string_view head, std::size_t size) {
  std::vector<std::uint8_t> v(size, 0);
  std::copy(head.begin(), head.end(), v.begin());
  return v;
}

// Sizes sit on the detector's limits: 4 bytes for KDMV, 8 for conectix, 21 against 20 for the
// descriptor text.
TEST(DetectImageFormat, SignaturesInOrder) {
  using namespace std::string_view_literals;
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<ImageFormat> expected;
    const char* what;
  } cases[] = {
      {{}, std::nullopt, "empty"},
      {with_head("hello", 300), std::nullopt, "short unknown"},
      {with_head("EVF\x09\x0D\x0A\xFF\x00"sv, 4096), ImageFormat::Ewf, "E01"},
      {with_head("EVF2\x0D\x0A\x81\x00"sv, 4096), ImageFormat::Ewf, "Ex01"},
      {with_head("LVF\x09\x0D\x0A\xFF\x00"sv, 4096), ImageFormat::Ewf, "L01"},
      {with_head("vhdxfile", 4096), ImageFormat::Vhdx, "VHDX"},
      {with_head("KDMV", 4096), ImageFormat::Vmdk, "sparse VMDK"},
      {with_head("KDMV", 4), ImageFormat::Vmdk, "4-byte KDMV"},
      {with_head("# Disk DescriptorFile", 21), ImageFormat::Vmdk, "21-byte descriptor"},
      {with_head("# Disk DescriptorFil", 20), std::nullopt, "20-byte descriptor prefix"},
      {with_head("conectix", 8), ImageFormat::Vhd, "8-byte conectix"},
      {with_head("conectix", 100), ImageFormat::Vhd, "conectix head without footer"},
  };
  for (auto& c : cases) EXPECT_EQ(detect(c.bytes), c.expected) << c.what;
}

TEST(DetectImageFormat, TailFooters) {
  auto standard = std::vector<std::uint8_t>(2048, 0);
  std::string_view sig = "conectix";
  std::copy(sig.begin(), sig.end(), standard.end() - 512);
  EXPECT_EQ(detect(standard), ImageFormat::Vhd);
  // Legacy 511-byte footer: the signature at byte 1 of the last 512.
  auto legacy = std::vector<std::uint8_t>(600, 0);
  // Byte 89 of 600, one past the start of the last 512 bytes at 88.
  std::copy(sig.begin(), sig.end(), legacy.end() - 511);
  EXPECT_EQ(detect(legacy), ImageFormat::Vhd);
  // An EWF signature wins whatever the tail holds.
  auto both = standard;
  // Without the sv suffix this view stops before the zero and holds seven bytes; the eighth is
  // already zero in the buffer.
  std::string_view ewf = "EVF\x09\x0D\x0A\xFF\x00";
  std::copy(ewf.begin(), ewf.end(), both.begin());
  EXPECT_EQ(detect(both), ImageFormat::Ewf);
}

TEST(ImageError, Texts) {
  EXPECT_EQ(ImageError::malformed(ImageFormat::Vhd, "footer checksum mismatch").message(),
            "malformed VHD image: footer checksum mismatch");
  EXPECT_EQ(ImageError::malformed(ImageFormat::SplitRaw, "gap").message(),
            "malformed split RAW image: gap");
  EXPECT_EQ(ImageError::unsupported("dirty log").message(), "unsupported: dirty log");
  EXPECT_EQ(ImageError::missing_segment("/x/disk.002").message(), "missing segment file /x/disk.002");
  EXPECT_EQ(ImageError::integer_overflow().message(), "integer overflow");
  // A block error's text passes through with no prefix.
  EXPECT_EQ(ImageError(zephrin::block::BlockError::unavailable()).message(), "source unavailable");
}

TEST(OpenerFrame, CancelAndDigestStart) {
  zephrin::block::FlagCancelHook hook;
  EXPECT_TRUE(cancel_point(&hook));
  // A null hook means the open cannot be cancelled, so the check point passes.
  EXPECT_TRUE(cancel_point(nullptr));
  hook.cancel();
  auto refused = cancel_point(&hook);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported: Source verification cancelled");
  // Tag, zero byte, length as u64 LE.
  auto d = start_mapping_digest("KLD-VHD-map-v1", 0x0102).finish();
  std::string expected = "KLD-VHD-map-v1";
  expected.push_back('\0');
  // The explicit length 8 keeps the zeros, which would otherwise end the string after two bytes.
  expected += std::string("\x02\x01\0\0\0\0\0\0", 8);
  EXPECT_EQ(d, kld::base::sha256(expected));
}

}  // namespace
}  // namespace zephrin::image
