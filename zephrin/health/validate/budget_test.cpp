// Every structured validator against its budget: the bytes it fetches never
// pass the source or the caller's limit, and a limit below what the structure
// needs ends the validation as an exhausted budget, not as damage.
#include "zephrin/health/validate/cab_test_support.h"
#include "zephrin/health/validate/dxf_test_support.h"
#include "zephrin/health/validate/ebml_test_support.h"
#include "zephrin/health/validate/flac_test_support.h"
#include "zephrin/health/validate/gzip_test_support.h"
#include "zephrin/health/validate/mp3_test_support.h"
#include "zephrin/health/validate/mpeg_ts_test_support.h"
#include "zephrin/health/validate/ogg_test_support.h"
#include "zephrin/health/validate/ole_test_support.h"
#include "zephrin/health/validate/psd_test_support.h"
#include "zephrin/health/validate/ustar_test_support.h"
#include "zephrin/health/validate/validate_test_support.h"

namespace zephrin::health::testing {
namespace {

// Serves a byte vector and records how much was fetched and whether a request ever left it. It
// keeps a reference, so the vector must outlive the source.
class CountingSource final : public StructuredSource {
 public:
  explicit CountingSource(const Bytes& b) : bytes_(b) {}
  std::uint64_t fetched = 0;
  bool outside = false;
  StructuredResult<Bytes> fetch(std::uint64_t offset, std::uint64_t len) override {
    // Subtracting instead of adding offset and len means a huge len cannot wrap; the offset is
    // tested first so that the difference stays in range.
    if (offset > bytes_.size() || len > bytes_.size() - offset) {
      // The request is answered with zeros, not an error, so the flag reveals it whatever the
      // validator then concludes. These bytes are not counted as fetched.
      outside = true;
      return Bytes(len, 0);
    }
    fetched += len;
    return Bytes(bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                 bytes_.begin() + static_cast<std::ptrdiff_t>(offset + len));
  }

 private:
  const Bytes& bytes_;
};

struct Sample {
  StructuredFormat format;
  Bytes bytes;
};

// Both tests walk this list, so a format added here is covered by both.
std::vector<Sample> samples() {
  FlacInfo flac;
  // Equals the sum of the three 1'000 entries passed to flac_stream below.
  flac.total = 3'000;
  return {
      {StructuredFormat::Psd, psd_file({})},
      {StructuredFormat::Ogg, vorbis_stream()},
      {StructuredFormat::Gzip, gzip_member(Bytes(200'000, 3))},
      {StructuredFormat::Tar, cat({ustar_member("a", Bytes(5'000, 1)), Bytes(1'024, 0)})},
      {StructuredFormat::Ole, cfb_file({{"Small", Bytes(100, 1)}, {"Big", Bytes(9'000, 2)}}).bytes},
      {StructuredFormat::Flac, flac_stream(flac, {1'000, 1'000, 1'000}, flac_verbatim)},
      {StructuredFormat::Ebml, mkv_minimal()},
      {StructuredFormat::Mp3, mp3_stream(20)},
      {StructuredFormat::MpegTs, ts_stream(30)},
      {StructuredFormat::Cab, cab_file(cab_simple({{"a", 70'000}}))},
      {StructuredFormat::Dxf, dxf_minimal()},
  };
}

TEST(HealthStructuredBudget, NoValidatorReadsPastItsBudget) {
  for (const auto& s : samples()) {
    SCOPED_TRACE(std::string(structured_format_id(s.format)));
    CountingSource full(s.bytes);
    // This run measures the cost that the two later limits are derived from, so a failure here
    // stops the test.
    auto r = validate_structured(s.format, s.bytes.size(), FULL_BUDGET, full);
    ASSERT_TRUE(r) << describe(r);
    EXPECT_FALSE(full.outside);
    // Half of what the whole walk fetched is not enough.
    const std::uint64_t half = full.fetched / 2;
    CountingSource part(s.bytes);
    EXPECT_EQ(describe(validate_structured(s.format, s.bytes.size(), half, part)), "limit");
    EXPECT_LE(part.fetched, half);
    EXPECT_FALSE(part.outside);
    // Exactly what it fetched is enough.
    CountingSource exact(s.bytes);
    EXPECT_TRUE(validate_structured(s.format, s.bytes.size(), full.fetched, exact));
  }
}

TEST(HealthStructuredBudget, EveryCutEndsWithoutReadingPastTheSource) {
  for (const auto& s : samples()) {
    SCOPED_TRACE(std::string(structured_format_id(s.format)));
    // The step keeps the number of cuts at 97 or fewer: 970 bytes give a step of 11 and 89 cuts.
    // Samples under 97 bytes are cut at every length, and the empty source is included.
    for (std::size_t cut = 0; cut < s.bytes.size(); cut += 1 + s.bytes.size() / 97) {
      const Bytes shorter(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
      CountingSource src(shorter);
      auto r = validate_structured(s.format, shorter.size(), FULL_BUDGET, src);
      EXPECT_FALSE(src.outside) << cut;
      // A shortened file may still validate, but the length reported for it must fit in what is
      // left.
      if (r) {
        EXPECT_LE(r->length, shorter.size()) << cut;
      }
    }
  }
}

}  // namespace
}  // namespace zephrin::health::testing
