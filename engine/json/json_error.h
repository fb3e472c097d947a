// Errors of the record JSON reader and writer and of the byte streams below
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kld::engine {

// A failure of the session-cache byte streams (reading or writing). These
// carry no position: the stream knows bytes, not lines.
class CacheStreamError {
 public:
  enum class Kind : std::uint8_t {
    Cancelled,      // "Source verification cancelled"
    FieldTooLarge,  // "Cache record or header field exceeds size limit"
    SizeLimit,      // "Cache exceeds size limit"
    Io,             // the system's text
    WriteZero,      // a write accepted no bytes
    InvalidPath,    // "path contains invalid UTF-8 characters"
    InvalidText,    // a text member that is not UTF-8
    Message,        // a caller's own refusal text (validators, hooks)
  };

  static CacheStreamError cancelled() { return CacheStreamError(Kind::Cancelled, {}); }
  static CacheStreamError field_too_large() { return CacheStreamError(Kind::FieldTooLarge, {}); }
  static CacheStreamError size_limit() { return CacheStreamError(Kind::SizeLimit, {}); }
  static CacheStreamError io(int code, std::string text) {
    CacheStreamError e(Kind::Io, std::move(text));
    e.code_ = code;
    return e;
  }
  static CacheStreamError write_zero() { return CacheStreamError(Kind::WriteZero, {}); }
  static CacheStreamError invalid_path() { return CacheStreamError(Kind::InvalidPath, {}); }
  static CacheStreamError invalid_text() { return CacheStreamError(Kind::InvalidText, {}); }
  static CacheStreamError with_message(std::string text) {
    return CacheStreamError(Kind::Message, std::move(text));
  }

  Kind kind() const { return kind_; }
  int code() const { return code_; }
  std::string message() const;
  bool operator==(const CacheStreamError&) const = default;

 private:
  CacheStreamError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  int code_ = 0;
  std::string text_;
};

inline constexpr std::string_view CACHE_SIZE_LIMIT_TEXT = "Cache exceeds size limit";
inline constexpr std::string_view CACHE_FIELD_LIMIT_TEXT =
    "Cache record or header field exceeds size limit";
inline constexpr std::string_view VERIFICATION_CANCELLED_TEXT = "Source verification cancelled";

// Where the reader stood when it failed: line from 1, column = bytes of that
// line consumed so far (the failing byte included).
struct JsonPosition {
  std::uint64_t line = 1;
  std::uint64_t column = 0;
  bool operator==(const JsonPosition&) const = default;
};

// A reading error: malformed JSON, a value that does not fit its member, or a
// failure of the byte source underneath.
class JsonError {
 public:
  enum class Kind : std::uint8_t {
    EofValue,
    EofObject,
    EofList,
    EofString,
    ExpectedValue,
    ExpectedIdent,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    KeyMustBeString,
    TrailingComma,
    TrailingCharacters,
    InvalidEscape,
    InvalidUnicodeCodePoint,
    LoneSurrogate,
    ControlCharacter,
    InvalidUtf8,
    InvalidNumber,
    NumberOutOfRange,
    RecursionLimit,
    InvalidType,
    InvalidValue,
    InvalidLength,
    MissingField,
    DuplicateField,
    UnknownField,
    UnknownVariant,
    Custom,
    Stream,
  };

  // An error of the syntax kinds, whose text is fixed.
  static JsonError syntax(Kind kind);
  // "invalid type: {found}, expected {expected}"
  static JsonError invalid_type(std::string_view found, std::string_view expected);
  // "invalid value: {found}, expected {expected}"
  static JsonError invalid_value(std::string_view found, std::string_view expected);
  // "invalid length {found}, expected {expected}"
  static JsonError invalid_length(std::uint64_t found, std::string_view expected);
  static JsonError missing_field(std::string_view name);
  static JsonError duplicate_field(std::string_view name);
  // The known names are listed after the offending one.
  static JsonError unknown_field(std::string_view name, const std::string_view* known,
                                 std::size_t count);
  static JsonError unknown_variant(std::string_view text, const std::string_view* known,
                                   std::size_t count);
  static JsonError custom(std::string text);
  static JsonError stream(CacheStreamError error);

  Kind kind() const { return kind_; }
  // The text without the position.
  const std::string& text() const { return text_; }
  const std::optional<JsonPosition>& position() const { return position_; }
  const std::optional<CacheStreamError>& stream_error() const { return stream_; }
  // Sets the position unless the error already has one or comes from the
  // byte stream.
  JsonError& at(JsonPosition where);
  // The display text: the message, then " at line L column C" when known.
  std::string message() const;

 private:
  JsonError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<JsonPosition> position_;
  std::optional<CacheStreamError> stream_;
};

// A text quoted in an error: escaped and cut short, since it may come from a
// hostile file and ends up in front of the user.
std::string quote_for_error(std::string_view text);
// The same in JSON's double quotes and escapes, cut after `max_chars`
// characters.
std::string quote_json_for_error(std::string_view text, std::size_t max_chars = 64);

}  // namespace kld::engine
