// The one error of the carving library, and its conversion into the
// file-system layer's error wherever carved candidates are served.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "zephrin/block/block_source.h"
#include "zephrin/fs/fs_error.h"

namespace zephrin::carve {

using zephrin::block::BlockError;
using zephrin::fs::FsError;

class CarveError {
 public:
  enum class Kind { Block, Fs, RegionEnd, InvalidSignature, Message, StructuredLimit, Overflow };

  static CarveError block(BlockError e) {
    CarveError c(Kind::Block);
    c.block_ = std::move(e);
    return c;
  }
  static CarveError fs(FsError e) {
    CarveError c(Kind::Fs);
    c.fs_ = std::move(e);
    return c;
  }
  static CarveError region_end(std::uint64_t offset, std::uint64_t len, std::uint64_t end) {
    CarveError c(Kind::RegionEnd);
    c.offset_ = offset;
    c.len_ = len;
    c.region_end_ = end;
    return c;
  }
  static CarveError invalid_signature(std::string text) {
    CarveError c(Kind::InvalidSignature);
    c.text_ = std::move(text);
    return c;
  }
  static CarveError with_message(std::string text) {
    CarveError c(Kind::Message);
    c.text_ = std::move(text);
    return c;
  }
  static CarveError structured_limit() { return CarveError(Kind::StructuredLimit); }
  static CarveError overflow() { return CarveError(Kind::Overflow); }

  Kind kind() const { return kind_; }
  const std::optional<BlockError>& block_error() const { return block_; }
  const std::optional<FsError>& fs_error() const { return fs_; }
  // RegionEnd
  std::uint64_t offset() const { return offset_; }
  std::uint64_t len() const { return len_; }
  std::uint64_t region_end() const { return region_end_; }
  // InvalidSignature, Message
  const std::string& text() const { return text_; }

  // The display text: the wrapped error's text, "read of {len} bytes at
  // offset {offset} exceeds the region end {region_end}", "invalid signature
  // definition: {}", the message alone, "structured format validation limit
  // reached" or "arithmetic overflow while interpreting on-disk values".
  std::string message() const;

  bool operator==(const CarveError& o) const {
    return kind_ == o.kind_ && block_ == o.block_ && fs_ == o.fs_ && offset_ == o.offset_ &&
           len_ == o.len_ && region_end_ == o.region_end_ && text_ == o.text_;
  }

 private:
  explicit CarveError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<BlockError> block_;
  std::optional<FsError> fs_;
  std::uint64_t offset_ = 0;
  std::uint64_t len_ = 0;
  std::uint64_t region_end_ = 0;
  std::string text_;
};

template <typename T>
using CarveResult = std::expected<T, CarveError>;

// Block and Fs keep the wrapped error, Message becomes not-found with its
// text, everything else malformed "carving" with the display text.
FsError carve_error_to_fs_error(const CarveError& error);

}  // namespace zephrin::carve
