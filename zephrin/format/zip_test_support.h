// A ZIP archive written by hand for tests: local headers with their data
// (and descriptors, or ZIP64 sizes), then central headers and the end record.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zephrin/format/format_test_support.h"

namespace zephrin::format::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  enum class Descriptor { None, Signed, Unsigned } descriptor = Descriptor::None;
  bool declare_size = true;  // false: sizes 0 in the local header (streamed)
  bool zip64 = false;        // sizes FFFFFFFF, the real ones in the extra field
};

class ZipWriter {
 public:
  ZipWriter& add(ZipEntry e) {
    offsets_.push_back(w_.size());
    const bool dd = e.descriptor != ZipEntry::Descriptor::None;
    const std::uint32_t declared = e.declare_size ? static_cast<std::uint32_t>(e.data.size()) : 0;
    w_.le32(0x04034b50).le16(20).le16(dd ? 0x0008 : 0).le16(0).le32(0).le32(0);
    if (e.zip64) {
      w_.le32(0xFFFFFFFF).le32(0xFFFFFFFF).le16(e.name.size()).le16(20);
      w_.text(e.name).le16(1).le16(16).le64(e.data.size()).le64(e.data.size());
    } else {
      w_.le32(declared).le32(declared).le16(e.name.size()).le16(0).text(e.name);
    }
    w_.text(e.data);
    if (e.descriptor == ZipEntry::Descriptor::Signed) w_.le32(0x08074b50);
    if (dd) w_.le32(0).le32(e.data.size()).le32(e.data.size());
    entries_.push_back(std::move(e));
    return *this;
  }
  ZipWriter& central(std::size_t count = SIZE_MAX) {
    central_at_ = w_.size();
    for (std::size_t i = 0; i < std::min(count, entries_.size()); ++i) {
      const auto& e = entries_[i];
      w_.le32(0x02014b50).le16(20).le16(20).le16(0).le16(0).le32(0).le32(0);
      w_.le32(e.data.size()).le32(e.data.size()).le16(e.name.size()).le16(0).le16(0);
      w_.le16(0).le16(0).le32(0).le32(offsets_[i]).text(e.name);
      ++central_count_;
    }
    return *this;
  }
  ZipWriter& end(std::string_view comment = "") {
    const std::size_t directory_size = w_.size() - central_at_;
    w_.le32(0x06054b50).le16(0).le16(0).le16(central_count_).le16(central_count_);
    w_.le32(directory_size).le32(central_at_).le16(comment.size()).text(comment);
    return *this;
  }
  ZipWriter& raw(std::string_view bytes) {
    w_.text(bytes);
    return *this;
  }
  std::vector<std::uint8_t> bytes() const { return w_.bytes(); }
  std::size_t size() const { return w_.size(); }
  std::size_t offset_of(std::size_t entry) const { return offsets_[entry]; }
  std::size_t central_at() const { return central_at_; }

 private:
  Builder w_;
  std::vector<ZipEntry> entries_;
  std::vector<std::size_t> offsets_;
  std::size_t central_at_ = 0;
  std::size_t central_count_ = 0;
};

}  // namespace zephrin::format::testing
