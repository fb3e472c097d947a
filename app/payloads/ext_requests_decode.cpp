#include "app/payloads/ext_requests_decode.h"

#include "app/payloads/argument_record_engine.h"

namespace kld::app {

namespace ext = engine::ext;

namespace {

using namespace record_engine;

// One of the three texts, exactly, or the general enumeration form: an
// object of one member, a text as key and null as value.
std::expected<ext::ExtReadMode, JsonError> read_mode(JsonReader& r) {
  const auto& texts = ext::EXT_READ_MODE_TEXTS;
  const auto from = [&](std::string_view text) -> std::expected<ext::ExtReadMode, JsonError> {
    if (auto m = ext::ext_read_mode_from_text(text)) return *m;
    return std::unexpected(JsonError::unknown_variant(text, texts.data(), texts.size()));
  };
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t == JsonToken::String) {
    auto s = r.read_string_view();
    if (!s) return std::unexpected(s.error());
    auto m = from(*s);
    if (!m) return std::unexpected(r.located(m.error()));
    return *m;
  }
  if (*t != JsonToken::Object) return std::unexpected(r.type_error("string or map"));
  auto members = capture_sorted_members(r);
  if (!members) return std::unexpected(members.error());
  if (members->size() != 1)
    return std::unexpected(r.located(JsonError::invalid_value("map", "map with a single key")));
  const Member& m = members->front();
  auto mode = from(m.key);
  if (!mode) return std::unexpected(r.located(mode.error()));
  JsonReader v(m.json, m.at, m.depth, JsonReader::MAX_DEPTH);
  arg_dialect(v);
  auto vt = v.peek_token();
  if (!vt) return std::unexpected(vt.error());
  if (*vt != JsonToken::Null) return std::unexpected(v.type_error("unit variant"));
  return *mode;
}

std::expected<std::optional<std::string>, JsonError> read_opt_string(JsonReader& r) {
  return engine::read_optional(r, engine::json_read_string);
}

const std::array<ArgField<ext::ExtPreviewSelection>, 2> SELECTION_FIELDS = {{
    {"evidence_digest", true,
     [](JsonReader& r, ext::ExtPreviewSelection& v, bool) {
       return store_into(r, v.evidence_digest, engine::json_read_string);
     }},
    {"row_id", true,
     [](JsonReader& r, ext::ExtPreviewSelection& v, bool) {
       return store_into(r, v.row_id, engine::json_read_string);
     }},
}};

Done read_selection(JsonReader& r, ext::ExtPreviewSelection& out, bool nested) {
  return decode_record(r, SELECTION_FIELDS, out, true, nested, "struct ExtPreviewSelection",
                       "struct ExtPreviewSelection with 2 elements");
}

// The members both requests share, around the one each has of its own.
template <class R>
constexpr ArgField<R> selection_field() {
  return {"selection", true,
          [](JsonReader& r, R& v, bool nested) { return read_selection(r, v.selection, nested); }};
}
template <class R>
constexpr ArgField<R> observation_field() {
  return {"observation_id", true, [](JsonReader& r, R& v, bool) {
            return store_into(r, v.observation_id, engine::json_read_string);
          }};
}
template <class R>
constexpr ArgField<R> mode_field() {
  return {"mode", true, [](JsonReader& r, R& v, bool) { return store_into(r, v.mode, read_mode); }};
}
template <class R>
constexpr ArgField<R> expected_field() {
  return {"expected_sha256", true, [](JsonReader& r, R& v, bool) {
            return store_into(r, v.expected_sha256, read_opt_string);
          }};
}
template <class R>
constexpr ArgField<R> consent_field() {
  return {"acknowledge_unverified", true, [](JsonReader& r, R& v, bool) {
            return store_into(r, v.acknowledge_unverified, read_boolean);
          }};
}

const std::array<ArgField<ext::ExtPreviewRequest>, 7> PREVIEW_FIELDS = {{
    selection_field<ext::ExtPreviewRequest>(),
    observation_field<ext::ExtPreviewRequest>(),
    mode_field<ext::ExtPreviewRequest>(),
    {"logical_offset", true,
     [](JsonReader& r, ext::ExtPreviewRequest& v, bool) {
       return store_into(r, v.logical_offset, engine::json_read_string);
     }},
    {"length", true,
     [](JsonReader& r, ext::ExtPreviewRequest& v, bool) {
       return store_into(r, v.length, engine::json_read_u32);
     }},
    expected_field<ext::ExtPreviewRequest>(),
    consent_field<ext::ExtPreviewRequest>(),
}};

const std::array<ArgField<ext::ExtRecoverRequest>, 6> RECOVER_FIELDS = {{
    selection_field<ext::ExtRecoverRequest>(),
    observation_field<ext::ExtRecoverRequest>(),
    mode_field<ext::ExtRecoverRequest>(),
    {"logical_bytes", true,
     [](JsonReader& r, ext::ExtRecoverRequest& v, bool) {
       return store_into(r, v.logical_bytes, engine::json_read_u32);
     }},
    expected_field<ext::ExtRecoverRequest>(),
    consent_field<ext::ExtRecoverRequest>(),
}};

// An object may leave `expected_sha256` out (none); the positional form
// must carry every element, null standing for none.
template <class R, std::size_t N>
Done decode_request(JsonReader& r, std::array<ArgField<R>, N> fields, R& out,
                    std::string_view type_name, std::string_view length_text) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t == JsonToken::Object) {
    for (auto& f : fields)
      if (f.key == "expected_sha256") f.required = false;
  }
  return decode_record(r, fields, out, true, false, type_name, length_text);
}

}  // namespace

ArgResult<ext::ExtPreviewSelection> decode_ext_preview_selection(std::string_view json,
                                                                 JsonPosition at) {
  return decode_whole<ext::ExtPreviewSelection>(json, at, record_reader(&read_selection));
}

ArgResult<ext::ExtPreviewRequest> decode_ext_preview_request(std::string_view json,
                                                             JsonPosition at) {
  return decode_whole<ext::ExtPreviewRequest>(
      json, at, [](JsonReader& r) -> ArgResult<ext::ExtPreviewRequest> {
        ext::ExtPreviewRequest out;
        if (auto d = decode_request(r, PREVIEW_FIELDS, out, "struct ExtPreviewRequest",
                                    "struct ExtPreviewRequest with 7 elements");
            !d)
          return std::unexpected(d.error());
        return out;
      });
}

ArgResult<ext::ExtRecoverRequest> decode_ext_recover_request(std::string_view json,
                                                             JsonPosition at) {
  return decode_whole<ext::ExtRecoverRequest>(
      json, at, [](JsonReader& r) -> ArgResult<ext::ExtRecoverRequest> {
        ext::ExtRecoverRequest out;
        if (auto d = decode_request(r, RECOVER_FIELDS, out, "struct ExtRecoverRequest",
                                    "struct ExtRecoverRequest with 6 elements");
            !d)
          return std::unexpected(d.error());
        return out;
      });
}

}  // namespace kld::app
