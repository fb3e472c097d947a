// The common error of the file-system layer; every reader's own error converts
// into it, and it wraps the block error below.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "zephrin/block/block_source.h"

namespace zephrin::fs {

using zephrin::block::BlockError;

class FsError {
 public:
  enum class Kind { Block, IntegerOverflow, Malformed, Unsupported, NotFound };

  FsError(BlockError e) : kind_(Kind::Block), block_(std::move(e)) {}  // NOLINT: converts
  static FsError integer_overflow() { return FsError(Kind::IntegerOverflow); }
  // `structure` names the damaged on-disk structure ("extent list", "FAT boot
  // sector", ...); it is a static text.
  static FsError malformed(const char* structure, std::string message) {
    FsError e(Kind::Malformed);
    e.structure_ = structure;
    e.text_ = std::move(message);
    return e;
  }
  static FsError unsupported(std::string text) {
    FsError e(Kind::Unsupported);
    e.text_ = std::move(text);
    return e;
  }
  static FsError not_found(std::string text) {
    FsError e(Kind::NotFound);
    e.text_ = std::move(text);
    return e;
  }

  Kind kind() const { return kind_; }
  const std::optional<BlockError>& block() const { return block_; }
  // Malformed: the structure's name (empty otherwise).
  const char* structure() const { return structure_; }
  // Malformed: the message; Unsupported, NotFound: the text.
  const std::string& text() const { return text_; }

  // "malformed {structure}: {message}", "unsupported: {}", "not found: {}",
  // "integer overflow in filesystem structure", or the block error's text.
  std::string message() const;

  bool operator==(const FsError& o) const {
    return kind_ == o.kind_ && block_ == o.block_ && std::string(structure_) == o.structure_ &&
           text_ == o.text_;
  }

 private:
  explicit FsError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<BlockError> block_;
  const char* structure_ = "";
  std::string text_;
};

template <typename T>
using FsResult = std::expected<T, FsError>;

}  // namespace zephrin::fs
