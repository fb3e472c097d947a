// The one error of the EXT readers: an English text, either bare or one of the
// component wrappers around a short reason. The kind keeps the wrapper apart
// so callers that treat one family specially (an invalid inode cached as
// "invalid" by the directory walk) test the kind, not a text prefix.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "zephrin/block/block_source.h"

namespace kld::engine::ext {

inline constexpr std::string_view EXT_STOP_TEXT =
    "EXT metadata inspection cancelled or read budget reached";

class ExtError {
 public:
  enum class Kind {
    Stopped,           // EXT_STOP_TEXT
    Metadata,          // "Invalid EXT metadata: {}"
    ReadFailed,        // "EXT metadata read failed: {}" around the source's error
    ShortRead,         // "Short EXT metadata read"
    Layout,            // "Invalid EXT layout: {}"
    LayoutBudget,      // "EXT layout budget reached: {}"
    Directory,         // "Invalid EXT directory: {}"
    DirectoryBudget,   // "EXT directory budget reached: {}"
    Provider,          // "Invalid EXT provider: {}"
    ProviderBudget,    // "EXT provider budget reached: {}"
    Journal,           // "Invalid EXT journal: {}"
    JournalBudget,     // "EXT journal ring budget reached: {}"
    Historical,        // "Invalid EXT historical metadata: {}"
    HistoricalBudget,  // "EXT historical metadata budget reached: {}"
    Bare,              // a text of its own
  };

  static ExtError stopped() { return ExtError(Kind::Stopped, {}); }
  static ExtError metadata(std::string_view reason) { return ExtError(Kind::Metadata, reason); }
  static ExtError read_failed(zephrin::block::BlockError e) {
    ExtError r(Kind::ReadFailed, {});
    r.block_ = std::move(e);
    return r;
  }
  static ExtError short_read() { return ExtError(Kind::ShortRead, {}); }
  static ExtError layout(std::string_view reason) { return ExtError(Kind::Layout, reason); }
  static ExtError layout_budget(std::string_view what) {
    return ExtError(Kind::LayoutBudget, what);
  }
  static ExtError directory(std::string_view reason) { return ExtError(Kind::Directory, reason); }
  static ExtError directory_budget(std::string_view what) {
    return ExtError(Kind::DirectoryBudget, what);
  }
  static ExtError provider(std::string_view reason) { return ExtError(Kind::Provider, reason); }
  static ExtError provider_budget(std::string_view what) {
    return ExtError(Kind::ProviderBudget, what);
  }
  static ExtError journal(std::string_view reason) { return ExtError(Kind::Journal, reason); }
  static ExtError journal_budget(std::string_view what) {
    return ExtError(Kind::JournalBudget, what);
  }
  static ExtError historical(std::string_view reason) { return ExtError(Kind::Historical, reason); }
  static ExtError historical_budget(std::string_view what) {
    return ExtError(Kind::HistoricalBudget, what);
  }
  static ExtError bare(std::string_view text) { return ExtError(Kind::Bare, text); }

  Kind kind() const { return kind_; }
  // The reason inside a wrapper, or the bare text; empty for the fixed texts.
  const std::string& reason() const { return text_; }
  const std::optional<zephrin::block::BlockError>& block_error() const { return block_; }
  // The text the user sees.
  std::string message() const;
  bool operator==(const ExtError&) const = default;

 private:
  ExtError(Kind kind, std::string_view text) : kind_(kind), text_(text) {}
  Kind kind_;
  std::string text_;
  std::optional<zephrin::block::BlockError> block_;
};

template <typename T>
using ExtResult = std::expected<T, ExtError>;

}  // namespace kld::engine::ext
