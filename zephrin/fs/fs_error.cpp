/*
 * Renders an error by its kind: a wrapped block error supplies its own message, overflow has a
 * fixed text, and the rest put a prefix before the stored text.
 */
#include "zephrin/fs/fs_error.h"

#include <fmt/format.h>

namespace zephrin::fs {

std::string FsError::message() const {
  switch (kind_) {
    case Kind::Block:
      return block_ ? block_->message() : std::string();
    case Kind::IntegerOverflow:
      return "integer overflow in filesystem structure";
    case Kind::Malformed:
      return fmt::format("malformed {}: {}", structure_, text_);
    case Kind::Unsupported:
      return fmt::format("unsupported: {}", text_);
    case Kind::NotFound:
      return fmt::format("not found: {}", text_);
  }
  return {};
}

}  // namespace zephrin::fs
