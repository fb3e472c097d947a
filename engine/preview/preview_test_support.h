// Shared pieces of the codec tests: the fixture pictures, stops that count
// and trip, and an in-memory content stream that can fail.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "engine/preview/decode_limits.h"
#include "zephrin/fs/stream.h"

namespace kld::engine::preview_test {

inline std::filesystem::path images_dir() {
  const char* root = std::getenv("KLD_FIXTURES");
  return std::filesystem::path(root != nullptr ? root : "") / "images";
}

// The bytes of fixture picture NAME; a missing one fails the test.
inline std::vector<std::uint8_t> fixture(const std::string& name) {
  std::ifstream in(images_dir() / name, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "missing fixture " << (images_dir() / name) << " (KLD_FIXTURES)";
    return {};
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// MANIFEST: the content pictures and the pixel format each decodes to.
struct ManifestEntry {
  std::string name;
  std::string colour;
};
inline std::vector<ManifestEntry> manifest() {
  std::vector<ManifestEntry> out;
  std::ifstream in(images_dir() / "MANIFEST");
  ManifestEntry e;
  while (in >> e.name >> e.colour) out.push_back(e);
  if (out.empty()) ADD_FAILURE() << "empty or missing " << (images_dir() / "MANIFEST");
  return out;
}

// A stop that answers false `allow` times, then true; it counts every poll.
struct TrippingStop {
  explicit TrippingStop(std::uint64_t allow = UINT64_MAX) : allow_(allow) {}
  DecodeStop fn() {
    return [this] { return polls_.fetch_add(1) >= allow_; };
  }
  std::uint64_t polls() const { return polls_.load(); }

 private:
  std::uint64_t allow_;
  std::atomic<std::uint64_t> polls_{0};
};

// Content bytes behind a stream that can fail its reads from an offset on;
// it counts the reads it serves.
class MemoryStream final : public zephrin::fs::ByteStream {
 public:
  explicit MemoryStream(std::vector<std::uint8_t> bytes,
                        std::optional<std::uint64_t> fail_from = {})
      : bytes_(std::move(bytes)), fail_from_(fail_from) {}

  zephrin::fs::StreamResult<std::uint64_t> read(std::span<std::uint8_t> buf) override {
    ++reads_;
    if (pos_ >= bytes_.size() || buf.empty()) return 0;
    std::uint64_t n = std::min<std::uint64_t>(buf.size(), bytes_.size() - pos_);
    // A read that reaches the failing offset hands out what lies before it
    // first, then fails.
    if (fail_from_ && pos_ + n > *fail_from_) {
      if (pos_ >= *fail_from_)
        return std::unexpected(zephrin::fs::StreamError::other("injected read error"));
      n = *fail_from_ - pos_;
    }
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  zephrin::fs::StreamResult<std::uint64_t> seek(zephrin::fs::SeekFrom target) override {
    auto p = zephrin::fs::resolve_seek(target, pos_, bytes_.size());
    if (!p) return p;
    pos_ = *p;
    return pos_;
  }
  std::uint64_t length() const { return bytes_.size(); }
  std::uint64_t reads() const { return reads_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::optional<std::uint64_t> fail_from_;
  std::uint64_t pos_ = 0;
  std::uint64_t reads_ = 0;
};

}  // namespace kld::engine::preview_test
