// The error of the FAT reader and its mapping onto the common file-system
// error.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "zephrin/block/block_source.h"
#include "zephrin/fs/fs_error.h"

namespace zephrin::fat {

using zephrin::block::BlockError;

class FatError {
 public:
  enum class Kind {
    Block,
    IntegerOverflow,
    InvalidBootSector,
    InvalidChain,
    NotFound,
    Unsupported
  };

  FatError(BlockError e) : kind_(Kind::Block), block_(std::move(e)) {}  // NOLINT: converts
  static FatError integer_overflow() { return FatError(Kind::IntegerOverflow, {}); }
  static FatError invalid_boot_sector(std::string reason) {
    return FatError(Kind::InvalidBootSector, std::move(reason));
  }
  static FatError invalid_chain(std::string reason) {
    return FatError(Kind::InvalidChain, std::move(reason));
  }
  static FatError not_found(std::string text) { return FatError(Kind::NotFound, std::move(text)); }
  static FatError unsupported(std::string text) {
    return FatError(Kind::Unsupported, std::move(text));
  }

  Kind kind() const { return kind_; }
  const std::optional<BlockError>& block() const { return block_; }
  // The reason or text of the kinds that carry one.
  const std::string& text() const { return text_; }

  std::string message() const;
  bool operator==(const FatError& o) const {
    return kind_ == o.kind_ && block_ == o.block_ && text_ == o.text_;
  }

 private:
  FatError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::optional<BlockError> block_;
  std::string text_;
};

template <typename T>
using FatResult = std::expected<T, FatError>;

// How FAT errors reach the common file-system interfaces.
zephrin::fs::FsError fat_error_to_fs_error(const FatError& error);

}  // namespace zephrin::fat
