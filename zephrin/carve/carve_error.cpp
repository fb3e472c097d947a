/*
 * Renders carving errors as text and converts them to file-system errors, in both cases by a
 * switch over the error's kind.
 */
#include "zephrin/carve/carve_error.h"

#include <fmt/format.h>

namespace zephrin::carve {

std::string CarveError::message() const {
  switch (kind_) {
    case Kind::Block:
      return block_ ? block_->message() : std::string();
    case Kind::Fs:
      return fs_ ? fs_->message() : std::string();
    case Kind::RegionEnd:
      return fmt::format("read of {} bytes at offset {} exceeds the region end {}", len_, offset_,
                         region_end_);
    case Kind::InvalidSignature:
      return fmt::format("invalid signature definition: {}", text_);
    case Kind::Message:
      return text_;
    case Kind::StructuredLimit:
      return "structured format validation limit reached";
    case Kind::Overflow:
      return "arithmetic overflow while interpreting on-disk values";
  }
  return {};
}

FsError carve_error_to_fs_error(const CarveError& error) {
  switch (error.kind()) {
    case CarveError::Kind::Block:
      // Dereferenced without a test: the constructor taking a kind is private, and block() and
      // fs() each fill the optional that belongs to theirs.
      return FsError(*error.block_error());
    case CarveError::Kind::Fs:
      return *error.fs_error();
    case CarveError::Kind::Message:
      // This is how a lookup that matches no signature reaches callers as not found instead of
      // malformed.
      return FsError::not_found(error.text());
    case CarveError::Kind::RegionEnd:
    case CarveError::Kind::InvalidSignature:
    case CarveError::Kind::StructuredLimit:
    case CarveError::Kind::Overflow:
      // These kinds wrap no other error, so they share the conversion below and keep only their
      // display text.
      break;
  }
  return FsError::malformed("carving", error.message());
}

}  // namespace zephrin::carve
