/*
 * Produces the display texts for JSON errors and for failures of the byte streams beneath them. A
 * JsonError gets its kind and text from a factory; its position is added later through at(), and
 * message() joins the two. Names and variants that were not recognized pass through
 * quote_for_error before they enter a text. Both quoting functions share quoted_prefix for
 * shortening and differ only in delimiters and escapes.
 */
#include "engine/json/json_error.h"

#include <fmt/format.h>

namespace kld::engine {

// Only Io and Message use the stored text; the other kinds have fixed wording. An Io error's code
// is not part of the text and is available only through code().
std::string CacheStreamError::message() const {
  switch (kind_) {
    case Kind::Cancelled:
      return std::string(VERIFICATION_CANCELLED_TEXT);
    case Kind::FieldTooLarge:
      return std::string(CACHE_FIELD_LIMIT_TEXT);
    case Kind::SizeLimit:
      return std::string(CACHE_SIZE_LIMIT_TEXT);
    case Kind::Io:
    case Kind::Message:
      return text_;
    case Kind::WriteZero:
      return "failed to write whole buffer";
    case Kind::InvalidPath:
      return "path contains invalid UTF-8 characters";
    case Kind::InvalidText:
      return "text contains invalid UTF-8 characters";
  }
  // Reached only if kind_ holds a value outside the enum. The switch has no default, so compilers
  // can warn when a new kind lacks a case.
  return text_;
}

namespace {

std::string_view syntax_text(JsonError::Kind kind) {
  using K = JsonError::Kind;
  switch (kind) {
    case K::EofValue:
      return "EOF while parsing a value";
    case K::EofObject:
      return "EOF while parsing an object";
    case K::EofList:
      return "EOF while parsing a list";
    case K::EofString:
      return "EOF while parsing a string";
    case K::ExpectedValue:
      return "expected value";
    case K::ExpectedIdent:
      return "expected ident";
    case K::ExpectedColon:
      return "expected `:`";
    case K::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case K::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case K::KeyMustBeString:
      return "key must be a string";
    case K::TrailingComma:
      return "trailing comma";
    case K::TrailingCharacters:
      return "trailing characters";
    case K::InvalidEscape:
      return "invalid escape";
    case K::InvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case K::LoneSurrogate:
      return "lone surrogate in hex escape";
    case K::ControlCharacter:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case K::InvalidUtf8:
      return "invalid UTF-8 in string";
    case K::InvalidNumber:
      return "invalid number";
    case K::NumberOutOfRange:
      return "number out of range";
    case K::RecursionLimit:
      return "recursion limit exceeded";
    // Kinds that carry their own text, such as InvalidType or Custom, end here if passed to
    // syntax(). A newly added syntax kind also lands here, without a compiler warning, until it
    // gets a case.
    default:
      return "invalid JSON";
  }
}

// No names give "there are none", one gives "expected `id`", and two give "expected one of `id`,
// `name`". With a count of 0 the pointer is never read, so it may be null.
std::string list_names(const std::string_view* known, std::size_t count) {
  if (count == 0) return "there are none";
  std::string out = count == 1 ? "expected " : "expected one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ", ";
    out += '`';
    out += known[i];
    out += '`';
  }
  return out;
}

}  // namespace

JsonError JsonError::syntax(Kind kind) { return JsonError(kind, std::string(syntax_text(kind))); }

// The found text is inserted as given, here and in invalid_value, so any escaping or shortening
// has to happen before the call.
JsonError JsonError::invalid_type(std::string_view found, std::string_view expected) {
  return JsonError(Kind::InvalidType,
                   fmt::format("invalid type: {}, expected {}", found, expected));
}

JsonError JsonError::invalid_value(std::string_view found, std::string_view expected) {
  return JsonError(Kind::InvalidValue,
                   fmt::format("invalid value: {}, expected {}", found, expected));
}

JsonError JsonError::invalid_length(std::uint64_t found, std::string_view expected) {
  return JsonError(Kind::InvalidLength,
                   fmt::format("invalid length {}, expected {}", found, expected));
}

JsonError JsonError::missing_field(std::string_view name) {
  return JsonError(Kind::MissingField, fmt::format("missing field `{}`", name));
}

JsonError JsonError::duplicate_field(std::string_view name) {
  return JsonError(Kind::DuplicateField, fmt::format("duplicate field `{}`", name));
}

JsonError JsonError::unknown_field(std::string_view name, const std::string_view* known,
                                   std::size_t count) {
  // The unknown name is quoted and cut because it comes from the input; the known names are listed
  // as they are. An example is "unknown field `x`, expected `id`".
  return JsonError(Kind::UnknownField, fmt::format("unknown field {}, {}", quote_for_error(name),
                                                   list_names(known, count)));
}

JsonError JsonError::unknown_variant(std::string_view text, const std::string_view* known,
                                     std::size_t count) {
  return JsonError(
      Kind::UnknownVariant,
      fmt::format("unknown variant {}, {}", quote_for_error(text), list_names(known, count)));
}

JsonError JsonError::custom(std::string text) { return JsonError(Kind::Custom, std::move(text)); }

JsonError JsonError::stream(CacheStreamError error) {
  // The text is taken before the error is moved into stream_. Keeping the whole error lets callers
  // distinguish, say, a cancellation from a size limit without parsing text.
  JsonError e(Kind::Stream, error.message());
  e.stream_ = std::move(error);
  return e;
}

JsonError& JsonError::at(JsonPosition where) {
  if (kind_ != Kind::Stream && !position_) position_ = where;
  return *this;
}

std::string JsonError::message() const {
  if (!position_) return text_;
  return fmt::format("{} at line {} column {}", text_, position_->line, position_->column);
}

namespace {

// Counts characters before escaping, so the quoted text can be longer: 64 control characters at
// six bytes each become 384 bytes.
constexpr std::size_t MAX_QUOTED = 64;

// Calls `put` for each byte of the first `max_chars` characters and says
// whether the text was cut. Cuts fall only before a lead byte, so the quote
// stays UTF-8.
template <class Put>
bool quoted_prefix(std::string_view text, std::size_t max_chars, Put&& put) {
  std::size_t shown = 0;
  for (unsigned char c : text) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. With a limit of
    // 1, a two-byte letter followed by "!" is put out in full, and the cut comes at the "!". Text
    // of exactly the limit ends the loop normally and is not reported as cut.
    if ((c & 0xC0) != 0x80) {
      if (shown == max_chars) return true;
      ++shown;
    }
    put(c);
  }
  return false;
}

}  // namespace

std::string quote_json_for_error(std::string_view text, std::size_t max_chars) {
  std::string out = "\"";
  const bool cut = quoted_prefix(text, max_chars, [&](unsigned char c) {
    switch (c) {
      case '"':
        out += "\\\"";
        return;
      case '\\':
        out += "\\\\";
        return;
      case '\n':
        out += "\\n";
        return;
      case '\r':
        out += "\\r";
        return;
      case '\t':
        out += "\\t";
        return;
      case '\b':
        out += "\\b";
        return;
      case '\f':
        out += "\\f";
        return;
      default:
        break;
    }
    if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  });
  // The dots go inside the closing quote, here and in quote_for_error.
  if (cut) out += "...";
  out += '"';
  return out;
}

std::string quote_for_error(std::string_view text) {
  std::string out = "`";
  const bool cut = quoted_prefix(text, MAX_QUOTED, [&](unsigned char c) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c == '`' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  });
  if (cut) out += "...";
  out += '`';
  return out;
}

}  // namespace kld::engine
