// Bounded zlib inflation of header sections and compressed chunks.
#include "zephrin/image/ewf_inflate.h"

#include <gtest/gtest.h>

#include <functional>

#include "zephrin/image/ewf.h"
#include "zephrin/image/ewf_test_support.h"

namespace zephrin::image {
namespace {

using testing::ewf::Bytes;
using testing::ewf::noise;
using testing::ewf::zlib_compress;

// ---- inflation ----

TEST(EwfInflate, ExactLengthNoTrailingData) {
  const Bytes data = noise(5000, 3);
  const Bytes z = zlib_compress(data);
  {
    // A limit equal to the decoded length is accepted.
    auto r = inflate_zlib_bounded(z, 5000, true, 5000);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, data);
    // With exact false the expected length is ignored, so 0 does no harm. The limit is the largest
    // one allowed.
    auto loose = inflate_zlib_bounded(z, 1'048'576, false, 0);
    ASSERT_TRUE(loose);
    EXPECT_EQ(*loose, data);
  }
  const std::string bad = "I/O error: EWF invalid zlib stream/checksum";
  const std::string incomplete =
      "I/O error: EWF zlib stream incomplete, trailing data or invalid decoded length";
  // Edits a copy, so each case damages a fresh, valid stream.
  const auto with = [&](const std::function<void(Bytes&)>& edit) {
    Bytes s = z;
    edit(s);
    return s;
  };
  // The output buffer holds limit + 1 bytes. With limit 4999 all 5000 bytes still decode, and the
  // length test then reports the excess. Cut streams and leftover input count as incomplete, while
  // a wrong Adler-32 trailer or header is a data error. 78 BB passes the header check (30907 is 31
  // * 997) but asks for a dictionary, and 07 sets the final-block bit with the reserved block type
  // 3.
  const struct {
    const char* what;
    Bytes stream;
    std::uint64_t limit;
    bool exact;
    std::uint64_t expected;
    std::string message;
  } cases[] = {
      {"one byte short of expected", z, 5001, true, 5001, incomplete},
      {"one byte more than expected", z, 4999, true, 4999, incomplete},
      {"over the limit", z, 4999, false, 0, incomplete},
      {"trailing byte", with([](Bytes& s) { s.push_back(0); }), 5000, true, 5000, incomplete},
      {"trailer cut", with([](Bytes& s) { s.pop_back(); }), 5000, true, 5000, incomplete},
      {"stream cut in half", with([](Bytes& s) { s.resize(s.size() / 2); }), 5000, true, 5000,
       incomplete},
      {"empty input", Bytes{}, 5000, true, 5000, incomplete},
      {"damaged trailer", with([](Bytes& s) { s.back() ^= 1; }), 5000, true, 5000, bad},
      {"bad header check", with([](Bytes& s) { s[1] ^= 1; }), 5000, true, 5000, bad},
      {"not deflate", with([](Bytes& s) { s[0] = 0x79; }), 5000, true, 5000, bad},
      {"preset dictionary", Bytes{0x78, 0xBB, 0, 0, 0, 1, 3, 0}, 5000, false, 0, bad},
      {"invalid block type", Bytes{0x78, 0x9C, 0x07, 0, 0, 0, 0}, 5000, false, 0, bad},
  };
  for (const auto& c : cases) {
    auto r = inflate_zlib_bounded(c.stream, c.limit, c.exact, c.expected);
    // The placeholder text makes an unexpected success fail the comparison with a readable result.
    EXPECT_EQ(r ? std::string("inflated") : r.error().message(), c.message) << c.what;
  }
}

}  // namespace
}  // namespace zephrin::image
