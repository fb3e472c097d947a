#include "base/base64.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kld::base {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(encode_base64(bytes_of(in)), out) << in;
  const std::vector<std::uint8_t> high = {0xFB, 0xFF, 0xBF};  // the two last alphabet letters
  EXPECT_EQ(encode_base64(high), "+/+/");
}

// The coreutils tool's text of `data`, written to `path` first; empty when
// the tool could not run (the callers assert it ran).
std::string tool_base64(const std::string& path, const std::vector<std::uint8_t>& data, bool& ran) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  FILE* p = popen(("base64 -w0 " + path).c_str(), "r");
  std::string want;
  if (p == nullptr) return want;
  std::array<char, 65536> buf;
  for (std::size_t got; (got = std::fread(buf.data(), 1, buf.size(), p)) > 0;)
    want.append(buf.data(), got);
  ran = pclose(p) == 0;
  return want;
}

std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> data(n);
  for (auto& b : data) b = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 23);
  return data;
}

// The coreutils tool is the oracle on every length around the encoder's
// 24-byte steps (and the 28 bytes a step reads), on every byte value, and on
// a large buffer with each remainder.
TEST(Base64, AgreesWithBase64Tool) {
  char dir_template[] = "/tmp/kld-base64-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  std::vector<std::vector<std::uint8_t>> inputs;
  for (std::size_t n = 1; n <= 100; ++n) inputs.push_back(noise(n, static_cast<std::uint32_t>(n)));
  std::vector<std::uint8_t> every(3 * 256 + 28);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i * 7);
  inputs.push_back(every);
  for (std::size_t r = 0; r < 3; ++r) inputs.push_back(noise((std::size_t{7} << 20) + r, 99));
  for (const auto& data : inputs) {
    bool ran = false;
    const std::string want = tool_base64(dir + "/in", data, ran);
    ASSERT_TRUE(ran) << "base64 did not run";
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(encode_base64(data), want) << data.size();
    std::vector<std::uint8_t> taken = data;
    EXPECT_EQ(encode_base64_bytes(std::move(taken)), want) << data.size();
    EXPECT_TRUE(taken.empty());
  }
  std::filesystem::remove_all(dir);
}

// Pieces of whole groups written one after another make the text of the
// whole, whatever the piece sizes.
TEST(Base64, PiecesOfWholeGroupsJoin) {
  const auto data = noise(10'000, 7);
  const std::string whole = encode_base64(data);
  for (std::size_t piece : {3, 24, 27, 30, 75, 3 * 1000}) {
    std::string text(base64_length(data.size()), '\0');
    std::size_t at = 0, written = 0;
    while (at < data.size()) {
      const std::size_t n = std::min(piece, data.size() - at);
      const std::span<const std::uint8_t> part(data.data() + at, n);
      encode_base64_to(part, text.data() + written);
      written += base64_length(n);
      at += n;
    }
    EXPECT_EQ(written, text.size()) << piece;
    EXPECT_EQ(text, whole) << piece;
  }
}

// The decoder takes back every text the encoder writes (the encoder is held
// to the coreutils tool above), and refuses each text that is not the one
// canonical form of its bytes.
TEST(Base64, DecodesOnlyCanonicalText) {
  for (std::size_t n = 0; n <= 100; ++n) {
    const auto data = noise(n, static_cast<std::uint32_t>(n) + 7);
    EXPECT_EQ(decode_base64(encode_base64(data)), data) << n;
  }
  EXPECT_EQ(decode_base64("Zm9vYmE="), bytes_of("fooba"));
  EXPECT_EQ(decode_base64("Zg=="), bytes_of("f"));
  const char* refused[] = {
      "Zg",         // padding missing
      "Zg=",        // short group
      "Zh==",       // unused bits set
      "Zm9=",       // unused bits set
      "Zg==Zm8=",   // padding inside
      "Z===",       // three pad characters
      "Zm9v\n",     // line break
      "Zm-v",       // URL alphabet
      "Zm9v Zm9v",  // space
      "=Zm9",       // padding first
  };
  for (const char* text : refused) EXPECT_EQ(decode_base64(text), std::nullopt) << text;
}

}  // namespace
}  // namespace kld::base
