/*
 * Builds gzip members in memory and compares the validator's described result with an expected
 * string. The first test covers accepted members and where they end, the second damages a good
 * member in one place per case, and the third interrupts the work midway.
 */
#include "zephrin/health/validate/gzip.h"

#include "zephrin/health/validate/gzip_test_support.h"
#include "zephrin/health/validate/validate_test_support.h"

namespace zephrin::health::testing {
namespace {

TEST(HealthGzip, MembersAndTheirEnds) {
  // The 100,000-byte payload exceeds the validator's 65,536-byte output buffer, so the inflate
  // loop must run more than once.
  const Bytes plain = gzip_member(varied_bytes(100'000));
  const Bytes named =
      gzip_member(varied_bytes(10), {"name.txt", "a comment", Bytes(5, 1), true, 0});
  const Bytes empty = gzip_member({});
  // The expected size is that of the first member alone, which pins the end position even though
  // more bytes follow.
  const Bytes two = cat({plain, gzip_member(varied_bytes(50))});
  expect_cases(StructuredFormat::Gzip,
               {
                   {"plain", plain, ok("gzip", plain.size(), "valid")},
                   {"all optional parts", named, ok("gzip", named.size(), "valid")},
                   {"empty payload", empty, ok("gzip", empty.size(), "valid")},
                   {"second member is not read", two, ok("gzip", plain.size(), "valid")},
               });
}

TEST(HealthGzip, EveryRefusal) {
  const Bytes plain = gzip_member(varied_bytes(100'000));
  // The bytes are taken by value, so each case damages its own copy and plain stays intact.
  auto changed = [](Bytes b, auto&& f) {
    f(b);
    return b;
  };
  Bytes bad_deflate = gzip_member(varied_bytes(10));
  // Without optional parts the DEFLATE data starts at offset 10, right after the fixed header.
  bad_deflate[10] = 0xFF;  // block type 3 (reserved)
  Bytes long_name = gzip_member(varied_bytes(10), {std::string(70'000, 'n'), "", {}, false, 0});
  // In the header CRC case the name "n" and its zero fill offsets 10 and 11, so byte 12 is the
  // first CRC byte. In the trailer cases the last byte belongs to ISIZE and the byte eight from
  // the end to the CRC-32.
  expect_cases(
      StructuredFormat::Gzip,
      {
          {"reserved flag", changed(plain, [](Bytes& b) { b[3] = 0x20; }),
           "malformed: GZIP header"},
          {"method 7", changed(plain, [](Bytes& b) { b[2] = 7; }), "malformed: GZIP header"},
          {"header CRC",
           changed(gzip_member(varied_bytes(10), {"n", "", {}, true, 0}),
                   [](Bytes& b) { b[12] ^= 1; }),
           "malformed: GZIP header CRC"},
          {"file name over 64 KiB", long_name, "limit"},
          {"bad DEFLATE block", bad_deflate, "malformed: GZIP DEFLATE"},
          {"CRC right, ISIZE wrong", changed(plain, [](Bytes& b) { b.back() ^= 1; }),
           "malformed: GZIP CRC32/ISIZE mismatch"},
          {"CRC wrong", changed(plain, [](Bytes& b) { b[b.size() - 8] ^= 1; }),
           "malformed: GZIP CRC32/ISIZE mismatch"},
          {"cut inside the DEFLATE data", Bytes(plain.begin(), plain.begin() + 200),
           "malformed: truncated DEFLATE stream"},
          {"cut inside the trailer", Bytes(plain.begin(), plain.end() - 3),
           "eof: structure exceeds source"},
          {"cut inside the header", Bytes(plain.begin(), plain.begin() + 6),
           "eof: structure exceeds source"},
          {"budget ends inside the data", plain, "limit", 300},
      });
}

TEST(HealthGzip, StopRequestEndsTheInflate) {
  // This payload fills the output buffer at least five times, so the loop's stop check is reached
  // repeatedly.
  const Bytes plain = gzip_member(varied_bytes(300'000));
  StoppingSource src(plain, 2);
  EXPECT_EQ(describe(validate_structured(StructuredFormat::Gzip, plain.size(), FULL_BUDGET, src)),
            "interrupted");
}

}  // namespace
}  // namespace zephrin::health::testing
