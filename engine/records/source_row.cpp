/*
 * Reads and writes the source row as JSON, alone or as the optional member of a scan state. The
 * field table drives reading and the handwritten write_json must keep its names and order. The
 * cache functions pass the same value through a CacheValueWriter, with a budget for the header
 * form.
 */
#include "engine/records/source_row.h"

#include "engine/json/json_values.h"
#include "engine/json/record_support.h"

namespace kld::engine {

namespace {

// Only free may be missing. The total is taken as text, so its digits are not checked here.
constexpr std::array<FieldSpec<Source>, 7> SOURCE_FIELDS = {{
    KLD_FIELD(Source, id, Required, json_read_string),
    KLD_FIELD(Source, name, Required, json_read_string),
    KLD_FIELD(Source, filesystem, Required, json_read_string),
    KLD_FIELD(Source, total, Required, json_read_string),
    KLD_FIELD(Source, free, Optional, deserialize_option_string),
    KLD_FIELD(Source, kind, Required, json_read_string),
    KLD_FIELD(Source, image, Required, json_read_bool),
}};

}  // namespace

std::expected<Source, JsonError> read_source_record(JsonReader& r) {
  return read_as(r, SOURCE_FIELDS, RecordKind::Open, "struct Source");
}

std::expected<std::optional<Source>, JsonError> deserialize_option_source(JsonReader& r) {
  return read_optional(r, read_source_record);
}

std::optional<std::size_t> visit_source_field(std::string_view key) {
  return open_field_position(SOURCE_FIELDS, key);
}

void write_json(JsonOut& o, const Source& v) {
  o.raw("{\"id\":").string(v.id);
  o.raw(",\"name\":").string(v.name);
  o.raw(",\"filesystem\":").string(v.filesystem);
  o.raw(",\"total\":").string(v.total);
  // The key is written even when free is none, so a row has seven members in every case.
  o.raw(",\"free\":").opt_string(v.free);
  o.raw(",\"kind\":").string(v.kind);
  o.raw(",\"image\":").boolean(v.image).raw("}");
}

std::expected<void, CacheStreamError> serialize_source(const Source& v, CacheValueWriter& w) {
  return serialize_value(v, w);
}

std::expected<void, CacheStreamError> write_cache_source(OutputBuffer& out, const Source& v) {
  CacheValueWriter w(out, CACHE_HEADER_VALUE_BUDGET);
  return serialize_source(v, w);
}

}  // namespace kld::engine
