// Shared pieces of the photo tests: a TIFF builder for directories no tool
// writes (bad counts, loops, values past the end), and the photo fixtures.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kld::engine::photo_test {

inline std::filesystem::path photo_dir() {
  const char* root = std::getenv("KLD_FIXTURES");
  return std::filesystem::path(root != nullptr ? root : "") / "photo";
}

// The bytes of photo fixture NAME; a missing one fails the test.
inline std::vector<std::uint8_t> photo_fixture(const std::string& name) {
  std::ifstream in(photo_dir() / name, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "missing fixture " << (photo_dir() / name) << " (KLD_FIXTURES)";
    return {};
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Entry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::array<std::uint8_t, 4> value{};
};

// Builds a TIFF structure in either byte order: values and directories are
// appended where asked, and the first-directory link is set apart.
class TiffBuilder {
 public:
  explicit TiffBuilder(bool little = true) : le_(little) {
    bytes_ = little ? std::vector<std::uint8_t>{0x49, 0x49, 0x2A, 0}
                    : std::vector<std::uint8_t>{0x4D, 0x4D, 0, 0x2A};
    u32(0);
  }
  std::uint32_t here() const { return static_cast<std::uint32_t>(bytes_.size()); }
  void first(std::uint32_t offset) { put32(4, offset); }

  void u16(std::uint16_t v) {
    if (le_) {
      bytes_.push_back(v & 0xFF);
      bytes_.push_back(v >> 8);
    } else {
      bytes_.push_back(v >> 8);
      bytes_.push_back(v & 0xFF);
    }
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(0);
    put32(here() - 4, v);
  }
  void put32(std::uint32_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      bytes_[at + i] = static_cast<std::uint8_t>(le_ ? v >> (8 * i) : v >> (24 - 8 * i));
  }
  std::uint32_t blob(const std::vector<std::uint8_t>& data) {
    if (bytes_.size() % 2) bytes_.push_back(0);
    const std::uint32_t at = here();
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return at;
  }
  std::array<std::uint8_t, 4> word(std::uint32_t v) const {
    std::array<std::uint8_t, 4> w{};
    for (int i = 0; i < 4; ++i)
      w[i] = static_cast<std::uint8_t>(le_ ? v >> (8 * i) : v >> (24 - 8 * i));
    return w;
  }
  std::array<std::uint8_t, 4> half(std::uint16_t v) const {
    return le_ ? std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(v & 0xFF),
                                             static_cast<std::uint8_t>(v >> 8), 0, 0}
               : std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(v >> 8),
                                             static_cast<std::uint8_t>(v & 0xFF), 0, 0};
  }

  Entry shorts(std::uint16_t tag, std::uint16_t v, std::uint32_t count = 1) const {
    return {tag, 3, count, half(v)};
  }
  Entry longs(std::uint16_t tag, std::uint32_t v, std::uint16_t type = 4,
              std::uint32_t count = 1) const {
    return {tag, type, count, word(v)};
  }
  // Counted with its NUL; out of line when longer than 4 bytes.
  Entry ascii(std::uint16_t tag, const std::string& text) {
    std::vector<std::uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    return raw(tag, 2, static_cast<std::uint32_t>(data.size()), data);
  }
  Entry rational(std::uint16_t tag, std::uint32_t n, std::uint32_t d) {
    std::vector<std::uint8_t> data;
    for (std::uint32_t v : {n, d}) {
      auto w = word(v);
      data.insert(data.end(), w.begin(), w.end());
    }
    return raw(tag, 5, 1, data);
  }
  Entry raw(std::uint16_t tag, std::uint16_t type, std::uint32_t count,
            const std::vector<std::uint8_t>& data) {
    Entry e{tag, type, count, {}};
    if (data.size() <= 4)
      std::copy(data.begin(), data.end(), e.value.begin());
    else
      e.value = word(blob(data));
    return e;
  }
  // A directory of the entries and the next link; its offset.
  std::uint32_t directory(const std::vector<Entry>& entries, std::uint32_t next = 0,
                          std::optional<std::uint16_t> count = std::nullopt) {
    if (bytes_.size() % 2) bytes_.push_back(0);
    const std::uint32_t at = here();
    u16(count.value_or(static_cast<std::uint16_t>(entries.size())));
    for (const Entry& e : entries) {
      u16(e.tag);
      u16(e.type);
      u32(e.count);
      bytes_.insert(bytes_.end(), e.value.begin(), e.value.end());
    }
    u32(next);
    return at;
  }
  // The offset of directory AT's next link.
  std::uint32_t next_link_of(std::uint32_t at, std::uint16_t entries) const {
    return at + 2 + 12u * entries;
  }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  bool le_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace kld::engine::photo_test
