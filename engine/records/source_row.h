// The source-list row of the scanned source, as the scan state and the
// session cache header hold it, with its JSON form.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/json/json_reader.h"
#include "engine/json/json_writer.h"

namespace kld::engine {

struct Source {
  std::string id;
  std::string name;
  std::string filesystem;
  std::string total;  // decimal text
  std::optional<std::string> free;
  std::string kind;
  bool image = false;
  bool operator==(const Source&) const = default;
};

std::expected<Source, JsonError> read_source_record(JsonReader& r);
std::expected<std::optional<Source>, JsonError> deserialize_option_source(JsonReader& r);
// An open record: the member's position, or none for a key that is skipped.
std::optional<std::size_t> visit_source_field(std::string_view key);

void write_json(JsonOut& o, const Source& v);
std::expected<void, CacheStreamError> serialize_source(const Source& v, CacheValueWriter& w);
// The header value "source" under the header budget.
std::expected<void, CacheStreamError> write_cache_source(OutputBuffer& out, const Source& v);

}  // namespace kld::engine
