/*
 * Turns an exFAT reader error into readable text, and into the common file-system error the layers
 * above expect. Both functions switch on the stored kind, which decides whether the block error or
 * the text carries the detail.
 */
#include "zephrin/exfat/exfat_error.h"

#include <fmt/format.h>

namespace zephrin::exfat {

std::string ExFatError::message() const {
  switch (kind_) {
    case Kind::Block:
      return block_ ? block_->message() : std::string();
    case Kind::IntegerOverflow:
      return "integer overflow in exFAT structure";
    case Kind::InvalidBootSector:
      return fmt::format("invalid exFAT boot sector: {}", text_);
    case Kind::Malformed:
      return fmt::format("malformed exFAT structure: {}", text_);
    case Kind::NotFound:
      return fmt::format("not found: {}", text_);
    case Kind::Unsupported:
      return fmt::format("unsupported: {}", text_);
  }
  return {};
}

zephrin::fs::FsError exfat_error_to_fs_error(const ExFatError& e) {
  using zephrin::fs::FsError;
  switch (e.kind()) {
    case ExFatError::Kind::Block:
      // The dereference relies on the Block kind being set just by the constructor that also fills
      // block_; the named factories leave it empty.
      return FsError(*e.block());
    case ExFatError::Kind::IntegerOverflow:
      return FsError::integer_overflow();
    case ExFatError::Kind::InvalidBootSector:
      return FsError::malformed("exFAT boot sector", e.text());
    case ExFatError::Kind::Malformed:
      return FsError::malformed("exFAT directory", e.text());
    case ExFatError::Kind::NotFound:
      return FsError::not_found(e.text());
    case ExFatError::Kind::Unsupported:
      return FsError::unsupported(e.text());
  }
  // Reached just when the kind matches none of the enumerators, since each case above returns.
  return FsError::integer_overflow();
}

}  // namespace zephrin::exfat
