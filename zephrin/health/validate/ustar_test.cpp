/*
 * Checks the octal field parser on single fields and the archive walk on whole byte images. The
 * archive cases start from small images built by ustar_member plus 1,024 zero bytes, break one
 * rule at a time, and compare the described outcome with an exact string. Since the validator
 * returns its first error, a changed image has to stay correct in everything checked before the
 * rule under test.
 */
#include "zephrin/health/validate/ustar.h"

#include "zephrin/health/validate/ustar_test_support.h"
#include "zephrin/health/validate/validate_test_support.h"

namespace zephrin::health::testing {
namespace {

TEST(HealthUstar, OctalFields) {
  auto field = [](std::string_view s) { return parse_ustar_octal(text(s)); };
  EXPECT_EQ(field("0000644 "), 0644u);
  EXPECT_EQ(field(std::string_view("0000644\0", 8)), 0644u);
  EXPECT_EQ(field("   17\0\0\0"), 017u);              // leading spaces
  EXPECT_EQ(field("777777777777"), 0777777777777u);   // all digits, no terminator
  EXPECT_FALSE(field("        "));                    // no digit
  EXPECT_FALSE(field("0001 002"));                    // two digit groups
  // The octal escape takes three digits, so the literal holds a zero byte, '1' and the terminator;
  // the explicit length of 3 keeps all of them.
  EXPECT_FALSE(field(std::string_view("\0001", 3)));  // zero byte before the digits
  EXPECT_FALSE(field("0008    "));                    // not octal
}

TEST(HealthUstar, ArchivesAndEveryRefusal) {
  const Bytes end(1'024, 0);
  const Bytes one = cat({ustar_member("a.txt", varied_bytes(700)), end});
  // The 512-byte payload ends on a block boundary, which covers the path with no padding to read.
  const Bytes two =
      cat({ustar_member("dir/", {}, '5'), ustar_member("dir/b", varied_bytes(512)), end});
  // Takes the image by value, so each case edits its own copy and one stays intact for the others.
  auto changed = [](Bytes b, auto&& f) {
    f(b);
    return b;
  };
  // Repairs the checksum after the edit; otherwise a bad mode or size field would be refused as a
  // checksum mismatch before its own check ran.
  auto header_change = [&](auto&& f) {
    return changed(one, [&](Bytes& b) {
      f(b);
      ustar_fix_checksum(b, 0);
    });
  };
  // For one, 512 header bytes, 700 bytes padded to 1,024 and 1,024 end bytes give 2,560. Its
  // padding covers offsets 1212 to 1535, so the byte set at 1312 lies inside it.
  expect_cases(
      StructuredFormat::Tar,
      {
          {"one member", one, ok("tar", 512 + 1'024 + 1'024)},
          {"directory and file", two, ok("tar", two.size())},
          {"followed by more zeros", cat({one, Bytes(4'096, 0)}), ok("tar", one.size())},
          {"one zero block", Bytes(512, 0), "malformed: USTAR end marker"},
          {"one end block then data",
           cat({ustar_member("a", varied_bytes(1)), Bytes(512, 0), Bytes(512, 1)}),
           "malformed: USTAR end marker"},
          {"GNU magic", header_change([](Bytes& b) { b[262] = ' '; }),
           "malformed: unsupported USTAR header"},
          {"version", header_change([](Bytes& b) { b[264] = '1'; }),
           "malformed: unsupported USTAR header"},
          {"symbolic link", header_change([](Bytes& b) { b[156] = '2'; }),
           "malformed: unsupported USTAR header"},
          {"empty name", header_change([](Bytes& b) { b[0] = 0; }),
           "malformed: unsupported USTAR header"},
          {"checksum of spaces",
           changed(one, [](Bytes& b) { std::fill(b.begin() + 148, b.begin() + 156, ' '); }),
           "malformed: USTAR checksum field"},
          {"checksum", changed(one, [](Bytes& b) { b[1] ^= 1; }), "malformed: USTAR checksum"},
          {"mode field", header_change([](Bytes& b) { b[100] = 'x'; }),
           "malformed: USTAR checksum"},
          {"size field", header_change([](Bytes& b) { b[124] = 'x'; }), "malformed: USTAR size"},
          {"directory with a size",
           changed(cat({ustar_header("d/", 1, '5'), Bytes(512, 0), end}), [](Bytes&) {}),
           "malformed: USTAR directory size"},
          {"padding not zero", changed(one, [](Bytes& b) { b[512 + 800] = 1; }),
           "malformed: USTAR nonzero padding"},
          {"cut in the payload", Bytes(one.begin(), one.begin() + 900),
           "eof: structure exceeds source"},
      });
}

}  // namespace
}  // namespace zephrin::health::testing
