/*
 * Runs the PSD validator over documents built in memory and compares each result with an expected
 * outcome or error text. with() changes the parts before encoding, so section lengths stay
 * consistent, while patched() overwrites bytes afterwards. The validator stops at its first
 * failure, so a refusal case has to pass the checks that come before the one it targets.
 */
#include "zephrin/health/validate/psd.h"

#include "zephrin/health/validate/psd_test_support.h"
#include "zephrin/health/validate/validate_test_support.h"

namespace zephrin::health::testing {
namespace {

Bytes with(PsdParts p, auto&& change) {
  change(p);
  return psd_file(p);
}

// Flip one header field in an otherwise sound file.
Bytes patched(Bytes b, std::size_t at, std::initializer_list<std::uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  return b;
}

TEST(HealthPsd, SoundFilesAndTheirLengths) {
  const Bytes raw = psd_file({});
  const Bytes rle = with({}, [](PsdParts& p) { p.compression = 1; });
  // Each 30,001-byte row takes 234 runs of 128 and one of 49, or 470 compressed bytes, with a
  // 4-byte entry in the PSB count table.
  const Bytes psb = with({}, [](PsdParts& p) {
    p.version = 2;
    p.width = 30'001;
    p.channels = 1;
    p.mode = 1;
    p.compression = 1;
  });
  const Bytes rich = with({}, [](PsdParts& p) {
    p.resources = cat({psd_resource(1005, "", Bytes(16, 1)),      // 12 bytes before the data
                       psd_resource(1006, "abc", Bytes(3, 2))});  // odd size: one pad byte
    // Count -2 is stored as a nonzero 16-bit value and passes; 13 is the shortest nonempty mask
    // accepted.
    p.layers = psd_layers(false, -2, 0, 13);
    p.mode = 2;
    p.channels = 1;
    p.color = Bytes(768, 9);
  });
  Bytes trailing = raw;
  // The expected length stays raw.size(), 26 + 12 + 2 + 18 = 58 bytes, without the 100 added here.
  trailing.insert(trailing.end(), 100, 0xEE);
  // In the last case the layer body adds 4 + 2 + 4 = 10 bytes: info length, layer count and mask
  // length.
  expect_cases(
      StructuredFormat::Psd,
      {
          {"raw composite", raw, ok("psd", raw.size())},
          {"PackBits composite", rle, ok("psd", rle.size())},
          {"30,001 columns in PSB", psb, ok("psb", psb.size())},
          {"resources, layers, global mask 13", rich, ok("psd", rich.size())},
          {"bytes after the image data", trailing, ok("psd", raw.size())},
          {"global mask 0", with({}, [](PsdParts& p) { p.layers = psd_layers(false, 1, 0, 0); }),
           ok("psd", psd_file({}).size() + 10)},
      });
}

TEST(HealthPsd, EveryRefusal) {
  const Bytes sound = psd_file({});
  // Wraps one compressed row in a grayscale file 4 pixels wide and 1 high, so the row must decode
  // to 4 bytes. The stored count comes from the row's size: an empty row gives count 0, and those
  // 2 bytes keep the image nonempty, so the builder does not substitute its default composite.
  auto rle_with_row = [](Bytes row) {
    PsdParts p;
    p.channels = 1;
    p.mode = 1;
    p.height = 1;
    p.width = 4;
    p.compression = 1;
    Bytes image;
    be(image, row.size(), 2);
    append(image, row);
    p.image = image;
    return psd_file(p);
  };
  // In the PackBits cases 0xFB repeats 6 times, above the 4 wanted; the two-byte row with 0xFE
  // gives 3, too few; 0xFD gives exactly 4. Where 0xFE comes last, the literal has already filled
  // the row and the missing repeat value is what fails.
  expect_cases(
      StructuredFormat::Psd,
      {
          {"signature", patched(sound, 0, {'8', 'B', 'P', 'X'}),
           "malformed: PSD signature/version/reserved"},
          {"version 3", patched(sound, 5, {3}), "malformed: PSD signature/version/reserved"},
          {"reserved byte", patched(sound, 9, {1}), "malformed: PSD signature/version/reserved"},
          {"30,001 columns in PSD", with({}, [](PsdParts& p) { p.width = 30'001; }),
           "malformed: PSD image geometry"},
          {"57 channels", patched(sound, 12, {0, 57}), "malformed: PSD image geometry"},
          {"depth 7", patched(sound, 22, {0, 7}), "malformed: PSD image geometry"},
          {"mode 5", patched(sound, 24, {0, 5}), "malformed: PSD image geometry"},
          {"RGB with two channels", with({}, [](PsdParts& p) { p.channels = 2; }),
           "malformed: PSD image geometry"},
          {"bitmap at depth 8",
           with({},
                [](PsdParts& p) {
                  p.mode = 0;
                  p.channels = 1;
                }),
           "malformed: PSD image geometry"},
          {"131,073 rows",
           with({},
                [](PsdParts& p) {
                  // 5 * 26,215 = 131,075 rows exceed the cap of 131,072, while a width of 1 keeps
                  // the raw size far below its own cap.
                  p.channels = 5;
                  p.height = 26'215;
                  p.width = 1;
                  p.mode = 7;
                  // A nonempty image keeps the builder from making a full composite; the limit is
                  // returned before the image data is read.
                  p.image = Bytes{1};
                }),
           "limit"},
          {"raw size above 256 MiB",
           with({},
                [](PsdParts& p) {
                  // 90,000 rows pass the row cap, but at 30,000 bytes each they make 2,700,000,000
                  // bytes.
                  p.channels = 3;
                  p.height = 30'000;
                  p.width = 30'000;
                  p.image = Bytes{1};
                }),
           "limit"},
          {"RGB with color data", with({}, [](PsdParts& p) { p.color = Bytes(4, 0); }),
           "malformed: PSD color mode data"},
          {"indexed without a palette",
           with({},
                [](PsdParts& p) {
                  p.mode = 2;
                  p.channels = 1;
                }),
           "malformed: PSD color mode data"},
          {"resource shorter than 12 bytes",
           with({}, [](PsdParts& p) { p.resources = Bytes(11, 0); }),
           "malformed: PSD resource header"},
          {"resource signature",
           with({},
                [](PsdParts& p) {
                  p.resources = psd_resource(1, "", Bytes(4, 0));
                  p.resources[3] = 'X';
                }),
           "malformed: PSD resource signature"},
          {"resource name past the section",
           with({},
                [](PsdParts& p) {
                  p.resources = psd_resource(1, "", Bytes{});
                  // Name length 40 puts name_end 48 bytes into a block of 12.
                  p.resources[6] = 40;
                }),
           "malformed: PSD resource name length"},
          {"resource data past the section",
           with({},
                [](PsdParts& p) {
                  p.resources = psd_resource(1, "", Bytes(4, 0));
                  // Byte 11 is the low byte of the data length: 5 bytes plus a pad need a block of
                  // 18, and this one has 16.
                  p.resources[11] = 5;
                }),
           "malformed: PSD resource length"},
          {"layer section of 4 bytes", with({}, [](PsdParts& p) { p.layers = Bytes(4, 0); }),
           "malformed: PSD layer envelope"},
          {"odd layer info",
           with({},
                [](PsdParts& p) {
                  // One extra byte makes the info length 3; parity is tested before the info end
                  // is compared with the section end.
                  p.layers = psd_layers(false, 1, 1, 0);
                  p.layers.push_back(0);
                }),
           "malformed: PSD layer info size"},
          {"layer count 0", with({}, [](PsdParts& p) { p.layers = psd_layers(false, 0, 0, 0); }),
           "malformed: PSD layer count"},
          {"global mask 12", with({}, [](PsdParts& p) { p.layers = psd_layers(false, 1, 0, 12); }),
           "malformed: PSD global mask length"},
          {"ZIP composite", with({}, [](PsdParts& p) { p.compression = 2; }),
           "malformed: PSD ZIP/unsupported composite encoding"},
          {"RLE row count 0", rle_with_row({}), "malformed: PSD RLE row count"},
          {"only no-op headers", rle_with_row({128, 128}), "malformed: PSD PackBits row short"},
          {"repeat header last", rle_with_row({3, 1, 2, 3, 4, 0xFE}),
           "malformed: PSD PackBits repeat"},
          {"literal past the row", rle_with_row({5, 1, 2}), "malformed: PSD PackBits literal"},
          {"row decodes too long", rle_with_row({0xFB, 0}), "malformed: PSD PackBits row overflow"},
          {"row decodes short", rle_with_row({0xFE, 0}), "malformed: PSD PackBits row short"},
          {"exact row", rle_with_row({0xFD, 0}), ok("psd", 26 + 12 + 2 + 2 + 2)},
          {"cut in the image data", Bytes(sound.begin(), sound.end() - 1),
           "eof: structure exceeds source"},
      });
}

}  // namespace
}  // namespace zephrin::health::testing
