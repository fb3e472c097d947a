// Test-only helpers the image readers' tests share: seeded bytes, a sparse
// backing for containers far larger than memory, whole-source reads and range reads checked against
// the guest, the counting cancellation hook, shell commands and the fixture family folders.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "zephrin/block/block_source.h"
#include "zephrin/block/cancel_hook.h"
#include "zephrin/block/read.h"
#include "zephrin/block/sparse_source_test_support.h"
#include "zephrin/image/image.h"

namespace zephrin::image::testing {

inline std::vector<std::uint8_t> random_data(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

using zephrin::block::testing::SparseSource;

struct ReadRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
// Each range read from `image` whole, equal to the same bytes of `guest`.
inline void expect_ranges_read(const zephrin::block::BlockSource& image,
                               const std::vector<std::uint8_t>& guest,
                               std::initializer_list<ReadRange> ranges) {
  for (const ReadRange& r : ranges) {
    ASSERT_LE(r.offset, guest.size());
    ASSERT_LE(r.length, guest.size() - r.offset);
    std::vector<std::uint8_t> got(r.length, 0xAA);
    auto n = image.read_at(r.offset, got);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, r.length);
    EXPECT_TRUE(
        std::equal(got.begin(), got.end(), guest.begin() + static_cast<std::ptrdiff_t>(r.offset)))
        << r.offset << "+" << r.length;
  }
}

// Every byte of a source, read in chunks the source accepts.
inline std::vector<std::uint8_t> read_all(const zephrin::block::BlockSource& s) {
  std::vector<std::uint8_t> bytes(s.len());
  auto ok = zephrin::block::copy_range_chunked(s, 0, bytes);
  EXPECT_TRUE(ok) << ok.error().message();
  return bytes;
}

// The open's error text, or "(opened)".
template <typename T>
std::string error_text(const ImageResult<T>& r) {
  return r ? std::string("(opened)") : r.error().message();
}

// Cancels at the k-th check point (0: never); counts the checks made.
class CountingHook final : public zephrin::block::CancelHook {
 public:
  explicit CountingHook(int cancel_at = 0) : cancel_at_(cancel_at) {}
  bool cancel_requested() const override { return ++calls_ == cancel_at_; }
  int calls() const { return calls_; }

 private:
  int cancel_at_;
  mutable int calls_ = 0;
};

struct Command {
  int status;
  std::string out;
};

// Runs a shell command, its standard error joined to its output.
inline Command run(const std::string& cmd) {
  Command c{-1, {}};
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return c;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) c.out.append(buf, n);
  c.status = ::pclose(p);
  return c;
}

// The number after "key": in qemu-img's JSON, or nullopt.
inline std::optional<std::uint64_t> json_number(const std::string& json, const std::string& key) {
  const std::string pattern = "\"" + key + "\": ";
  const std::size_t at = json.find(pattern);
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(json.substr(at + pattern.size()));
}

// Fixture families built into a private folder, removed when the test
// program ends.
struct PrivateFixtures {
  std::filesystem::path root;
  ~PrivateFixtures() {
    if (!root.empty()) std::filesystem::remove_all(root);
  }
};
inline PrivateFixtures private_fixtures;

// The fixture family's folder. When its images have not been built there
// (the test may run before the fixture step), the family's recipe builds them
// into a private folder, so a concurrent fixture step is never disturbed.
inline std::string family_fixture_dir(const std::string& family) {
  const char* env = std::getenv("KLD_FIXTURES");
  const std::string shared = std::string(env ? env : "build/fixtures") + "/" + family;
  if (std::filesystem::exists(shared + "/.stamp")) return shared;
  const char* src = std::getenv("KLD_SOURCE_DIR");
  const std::filesystem::path root =
      src ? std::filesystem::path(src)
          : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  if (private_fixtures.root.empty())
    private_fixtures.root = std::filesystem::temp_directory_path() /
                            ("kld-fixtures-" + kld::base::uuid_v4().to_string());
  const std::string own = (private_fixtures.root / family).string();
  const auto built =
      run("bash " + (root / ("tests/fixtures/build-" + family + ".sh")).string() + " " + own);
  EXPECT_EQ(built.status, 0) << built.out;
  return own;
}

}  // namespace zephrin::image::testing
