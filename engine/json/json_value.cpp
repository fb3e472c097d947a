/*
 * Writes a JsonValue as compact JSON by visiting its variant; arrays and objects call write_json
 * again for their children, so the call depth follows the nesting of the document.
 * write_json_value_field writes such a value as a member through an ObjectWriter and returns that
 * writer's status.
 */
#include "engine/json/json_value.h"

#include <variant>

namespace kld::engine {

void write_json(JsonOut& o, const JsonValue& v) {
  struct Visit {
    JsonOut& o;
    void operator()(std::monostate) const { o.null(); }
    void operator()(bool b) const { o.boolean(b); }
    void operator()(std::uint64_t n) const { o.u64(n); }
    void operator()(std::int64_t n) const { o.i64(n); }
    void operator()(double f) const { o.f64_or_null(f); }
    void operator()(const std::string& s) const { o.string(s); }
    void operator()(const JsonValue::Array& a) const {
      o.raw("[");
      for (std::size_t i = 0; i < a.size(); ++i) {
        // The comma goes before every element but the first, so an empty array comes out as [].
        if (i != 0) o.raw(",");
        write_json(o, a[i]);
      }
      o.raw("]");
    }
    void operator()(const JsonValue::Object& m) const {
      o.raw("{");
      bool first = true;
      for (const auto& [k, x] : m) {
        if (!first) o.raw(",");
        first = false;
        o.string(k).raw(":");
        write_json(o, x);
      }
      o.raw("}");
    }
  };
  std::visit(Visit{o}, v.value);
}

ReplyStatus write_json_value_field(ObjectWriter& w, std::string_view key, const JsonValue& v) {
  write_json(w.member(key), v);
  return w.status();
}

}  // namespace kld::engine
