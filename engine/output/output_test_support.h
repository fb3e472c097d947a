// For tests of the output steps: a content stream over bytes in memory, small
// file helpers and output sources with a chosen aliasing answer.
#pragma once

#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "engine/output/output_source.h"
#include "zephrin/fs/stream.h"

namespace kld::engine::testing {

// The bytes of a text; `fail_at` makes the read that reaches that offset
// fail with `fail_text`.
class BytesStream final : public zephrin::fs::ByteStream {
 public:
  explicit BytesStream(std::string bytes, std::optional<std::uint64_t> fail_at = std::nullopt,
                       std::string fail_text = "injected read failure")
      : bytes_(std::move(bytes)), fail_at_(fail_at), fail_text_(std::move(fail_text)) {}

  zephrin::fs::StreamResult<std::uint64_t> read(std::span<std::uint8_t> buf) override {
    if (pos_ >= bytes_.size() || buf.empty()) return 0;
    std::uint64_t n = std::min<std::uint64_t>(buf.size(), bytes_.size() - pos_);
    if (fail_at_ && pos_ + n > *fail_at_) {
      if (pos_ >= *fail_at_) return std::unexpected(zephrin::fs::StreamError::other(fail_text_));
      n = *fail_at_ - pos_;
    }
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    reads_ += 1;
    return n;
  }
  zephrin::fs::StreamResult<std::uint64_t> seek(zephrin::fs::SeekFrom target) override {
    auto p = zephrin::fs::resolve_seek(target, pos_, bytes_.size());
    if (p) pos_ = *p;
    return p;
  }
  std::uint64_t reads() const { return reads_; }

 private:
  std::string bytes_;
  std::optional<std::uint64_t> fail_at_;
  std::string fail_text_;
  std::uint64_t pos_ = 0;
  std::uint64_t reads_ = 0;
};

inline void write_text(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A source whose backing files nothing aliases.
inline OutputSource unaliased_source(std::string path = "/nonexistent/source.img",
                                     bool image = false) {
  auto spec = std::make_shared<SourceSpec>();
  spec->path = std::move(path);
  spec->image = image;
  OutputSource s;
  s.spec = spec;
  s.check_output_aliasing =
      [](const SourceSpec&, const std::string&) -> std::expected<void, std::string> { return {}; };
  return s;
}

// A source that refuses exactly `refused` with `text`.
inline OutputSource refusing_source(std::string refused, std::string text) {
  OutputSource s = unaliased_source();
  s.check_output_aliasing = [refused, text](
                                const SourceSpec&,
                                const std::string& output) -> std::expected<void, std::string> {
    if (output == refused) return std::unexpected(text);
    return {};
  };
  return s;
}

}  // namespace kld::engine::testing
