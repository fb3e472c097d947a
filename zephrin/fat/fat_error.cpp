/*
 * Turns a FatError into display text and into the common FsError. Both functions switch on the
 * kind, and the kinds that carry a text pass it into the result.
 */
#include "zephrin/fat/fat_error.h"

#include <fmt/format.h>

namespace zephrin::fat {

std::string FatError::message() const {
  switch (kind_) {
    case Kind::Block:
      return block_ ? block_->message() : std::string();
    case Kind::IntegerOverflow:
      return "integer overflow in FAT structure";
    case Kind::InvalidBootSector:
      return fmt::format("invalid FAT boot sector: {}", text_);
    case Kind::InvalidChain:
      return fmt::format("invalid cluster chain: {}", text_);
    case Kind::NotFound:
      return fmt::format("not found: {}", text_);
    case Kind::Unsupported:
      return fmt::format("unsupported: {}", text_);
  }
  // Reached only if kind_ holds a value outside the enumerators, since every named kind returns
  // above.
  return {};
}

zephrin::fs::FsError fat_error_to_fs_error(const FatError& e) {
  using zephrin::fs::FsError;
  switch (e.kind()) {
    case FatError::Kind::Block:
      // The dereference needs no test: the converting constructor, the one that sets Kind::Block,
      // fills block_ as well.
      return FsError(*e.block());
    case FatError::Kind::IntegerOverflow:
      return FsError::integer_overflow();
    case FatError::Kind::InvalidBootSector:
      return FsError::malformed("FAT boot sector", e.text());
    case FatError::Kind::InvalidChain:
      return FsError::malformed("FAT cluster chain", e.text());
    case FatError::Kind::NotFound:
      return FsError::not_found(e.text());
    case FatError::Kind::Unsupported:
      return FsError::unsupported(e.text());
  }
  return FsError::integer_overflow();
}

}  // namespace zephrin::fat
