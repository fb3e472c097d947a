#include "base/base64.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

// The coreutils tool is the oracle on buffers that cross the encoder's
// internal pieces (3 MiB) and that are split into parallel stretches (from
// 12 MiB), with each remainder.
TEST(Base64, AgreesWithBase64Tool) {
  char dir_template[] = "/tmp/kld-base64-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  for (std::size_t n :
       {std::size_t{3} << 20, (std::size_t{3} << 20) + 1, (std::size_t{7} << 20) + 2}) {
    std::vector<std::uint8_t> data(n);
    std::uint32_t x = 12345;
    for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 23);
    const std::string path = dir + "/in";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(n));
    FILE* p = popen(("base64 -w0 " + path).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string want;
    std::array<char, 65536> buf;
    for (std::size_t got; (got = std::fread(buf.data(), 1, buf.size(), p)) > 0;)
      want.append(buf.data(), got);
    ASSERT_EQ(pclose(p), 0) << "base64 did not run";
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(encode_base64(data), want) << n;
    std::vector<std::uint8_t> taken = data;
    EXPECT_EQ(encode_base64_bytes(std::move(taken)), want) << n;
    EXPECT_TRUE(taken.empty());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kld::base
