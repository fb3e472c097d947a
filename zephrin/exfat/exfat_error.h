// The error of the whole exFAT reader and its mapping onto the common
// file-system error.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "zephrin/block/block_source.h"
#include "zephrin/fs/fs_error.h"

namespace zephrin::exfat {

using zephrin::block::BlockError;

class ExFatError {
 public:
  enum class Kind { Block, IntegerOverflow, InvalidBootSector, Malformed, NotFound, Unsupported };

  ExFatError(BlockError e) : kind_(Kind::Block), block_(std::move(e)) {}  // NOLINT: converts
  static ExFatError integer_overflow() { return ExFatError(Kind::IntegerOverflow, {}); }
  static ExFatError invalid_boot_sector(std::string reason) {
    return ExFatError(Kind::InvalidBootSector, std::move(reason));
  }
  static ExFatError malformed(std::string text) {
    return ExFatError(Kind::Malformed, std::move(text));
  }
  static ExFatError not_found(std::string text) {
    return ExFatError(Kind::NotFound, std::move(text));
  }
  static ExFatError unsupported(std::string text) {
    return ExFatError(Kind::Unsupported, std::move(text));
  }

  Kind kind() const { return kind_; }
  const std::optional<BlockError>& block() const { return block_; }
  // The reason or text of the kinds that carry one.
  const std::string& text() const { return text_; }

  std::string message() const;
  bool operator==(const ExFatError& o) const {
    return kind_ == o.kind_ && block_ == o.block_ && text_ == o.text_;
  }

 private:
  ExFatError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::optional<BlockError> block_;
  std::string text_;
};

template <typename T>
using ExFatResult = std::expected<T, ExFatError>;

// How exFAT errors leave through the common file-system interfaces.
zephrin::fs::FsError exfat_error_to_fs_error(const ExFatError& error);

}  // namespace zephrin::exfat
