/*
 * Turns an ExtError into the text a user sees: the kind selects a fixed sentence or a prefix, and
 * the stored reason follows the prefix. The directory walk tests compare several of these texts
 * exactly.
 */
#include "engine/ext/volume/ext_error.h"

#include <fmt/format.h>

namespace kld::engine::ext {

std::string ExtError::message() const {
  switch (kind_) {
    case Kind::Stopped:
      return std::string(EXT_STOP_TEXT);
    case Kind::Metadata:
      return fmt::format("Invalid EXT metadata: {}", text_);
    case Kind::ReadFailed:
      // read_failed() stores the source's error and leaves text_ empty, so the detail comes from
      // block_ when it is set.
      return fmt::format("EXT metadata read failed: {}", block_ ? block_->message() : text_);
    case Kind::ShortRead:
      return "Short EXT metadata read";
    case Kind::Layout:
      return fmt::format("Invalid EXT layout: {}", text_);
    case Kind::LayoutBudget:
      return fmt::format("EXT layout budget reached: {}", text_);
    case Kind::Directory:
      return fmt::format("Invalid EXT directory: {}", text_);
    case Kind::DirectoryBudget:
      return fmt::format("EXT directory budget reached: {}", text_);
    case Kind::Provider:
      return fmt::format("Invalid EXT provider: {}", text_);
    case Kind::ProviderBudget:
      return fmt::format("EXT provider budget reached: {}", text_);
    case Kind::Journal:
      return fmt::format("Invalid EXT journal: {}", text_);
    case Kind::JournalBudget:
      return fmt::format("EXT journal ring budget reached: {}", text_);
    case Kind::Historical:
      return fmt::format("Invalid EXT historical metadata: {}", text_);
    case Kind::HistoricalBudget:
      return fmt::format("EXT historical metadata budget reached: {}", text_);
    case Kind::Bare:
      return text_;
  }
  // Each enumerator returns above; without a default case, compilers can warn when a new kind is
  // left out.
  return text_;
}

}  // namespace kld::engine::ext
