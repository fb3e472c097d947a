// A JSON document held in memory, for values a record keeps whole (the
// progress of a disk-imaging job). Objects keep their members in ascending
// byte order of their keys, so a document has one written form.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/json/reply_writer.h"

namespace kld::engine {

struct JsonValue {
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue, std::less<>>;
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      value;

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool v) : value(v) {}
  JsonValue(std::uint64_t v) : value(v) {}
  JsonValue(std::int64_t v) : value(v) {}
  JsonValue(double v) : value(v) {}
  JsonValue(std::string v) : value(std::move(v)) {}
  JsonValue(const char* v) : value(std::string(v)) {}
  JsonValue(Array v) : value(std::move(v)) {}
  JsonValue(Object v) : value(std::move(v)) {}
  bool operator==(const JsonValue&) const = default;
};

// Compact, object members in key order; a float that is not finite is null.
void write_json(JsonOut& o, const JsonValue& v);
ReplyStatus write_json_value_field(ObjectWriter& w, std::string_view key, const JsonValue& v);

}  // namespace kld::engine
