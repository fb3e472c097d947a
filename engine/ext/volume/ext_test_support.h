// Shared pieces of the EXT tests: the fixture images, independent tools run
// as oracles, stop checks that count or fire, and sources that fail or patch.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/digest.h"
#include "engine/ext/volume/ext_digest.h"
#include "engine/ext/volume/ext_metadata.h"
#include "zephrin/block/memory.h"
#include "zephrin/block/patched.h"
#include "zephrin/block/raw.h"
#include "zephrin/block/sparse_source_test_support.h"
#include "zephrin/device/device_path.h"

namespace kld::engine::ext::testing {

inline std::filesystem::path fixture_path(const std::string& name) {
  const char* root = std::getenv("KLD_FIXTURES");
  return std::filesystem::path(root ? root : "build/fixtures") / "ext" / name;
}

// A file of the journal-history fixtures (build-ext-history.sh).
inline std::filesystem::path history_path(const std::string& name) {
  const char* root = std::getenv("KLD_FIXTURES");
  return std::filesystem::path(root ? root : "build/fixtures") / "ext-history" / name;
}

// The whole text of a history fixture file; a missing or empty one fails.
inline std::string history_text(const std::string& name) {
  std::ifstream f(history_path(name));
  std::stringstream s;
  s << f.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

inline zephrin::block::SharedSource open_fixture(const std::string& name) {
  auto s = zephrin::device::open_image_file(fixture_path(name).string());
  EXPECT_TRUE(s) << name << ": " << (s ? "" : s.error().message());
  return s ? zephrin::block::SharedSource(*s) : nullptr;
}

// Standard output of a shell command; nullopt (and a test failure) when it
// does not exit 0 or prints nothing, so a tool that did not run never
// compares equal to anything.
inline std::optional<std::string> run_tool(const std::string& command) {
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run: " << command;
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0 || out.empty()) {
    ADD_FAILURE() << "tool failed or printed nothing: " << command;
    return std::nullopt;
  }
  return out;
}

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// The bytes of a file region, read by the test itself (not by the reader).
inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path, std::uint64_t offset,
                                            std::size_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<std::uint8_t> out(length);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
  EXPECT_EQ(static_cast<std::size_t>(in.gcount()), length) << path;
  return out;
}

inline StopCheck never_stop() {
  return [] { return false; };
}

// Counts its calls; answers true from call number `fire_at` on (1-based; 0: never).
struct CountingStop {
  std::uint64_t calls = 0;
  std::uint64_t fire_at = 0;
  StopCheck check() {
    return [this] {
      ++calls;
      return fire_at != 0 && calls >= fire_at;
    };
  }
};

using zephrin::block::testing::SparseSource;

// A fixture image with a few bytes changed over it (the file stays as it is).
inline zephrin::block::SharedSource patched(zephrin::block::SharedSource inner,
                                            std::vector<zephrin::block::Patch> patches) {
  auto p = zephrin::block::new_patched_source(std::move(inner), std::move(patches));
  EXPECT_TRUE(p);
  return p ? zephrin::block::SharedSource(*p) : nullptr;
}

// A record's canonical JSON text (its one encoder into a text).
template <typename T>
std::string json_text_of(const T& v) {
  auto t = canonical_json([&](JsonOut& o) { write_json(o, v); });
  EXPECT_TRUE(t);
  return t.value_or("");
}

// The record's encoder gives the same bytes into a text and into a digest.
template <typename T>
void expect_same_bytes_both_sinks(const T& v) {
  auto d = canonical_digest("", [&](JsonOut& o) { write_json(o, v); });
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, kld::base::sha256(json_text_of(v)));
}

template <typename T>
std::vector<std::uint8_t> le_bytes(T v) {
  std::vector<std::uint8_t> b(sizeof(T));
  kld::base::put_le<T>(b, 0, v);
  return b;
}

}  // namespace kld::engine::ext::testing
