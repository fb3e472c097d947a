// For the tests of the shell's JSON values: the compact text of a value and
// one member of an object value.
#pragma once

#include <string>

#include "engine/json/json_value.h"

namespace kld::app::testing {

inline std::string compact(const engine::JsonValue& v) {
  auto text = engine::encode_reply([&](engine::JsonOut& o) {
    engine::write_json(o, v);
    return engine::reply_status(o);
  });
  return text ? *text : "error: " + text.error().message();
}

inline const engine::JsonValue& member(const engine::JsonValue& object, const std::string& key) {
  return std::get<engine::JsonValue::Object>(object.value).at(key);
}

}  // namespace kld::app::testing
