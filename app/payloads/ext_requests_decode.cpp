/*
 * Turns the JSON arguments of the EXT preview and recovery commands into typed requests, or into a
 * refusal text. Each record is described by a table of fields, and the shared record engine walks
 * that table for both the object form and the positional array form. Table order therefore carries
 * meaning: it sets the place of each array element and which missing member is reported. The two
 * requests share most field definitions through templates and pass through one step that relaxes
 * the expected digest for objects. The text overloads wrap the reader overloads, so both follow
 * the same rules.
 */
#include "app/payloads/ext_requests_decode.h"

#include "app/payloads/argument_record_engine.h"

namespace kld::app {

namespace ext = engine::ext;

namespace {

using namespace record_engine;

// One of the three texts, exactly, or the general enumeration form: an
// object of one member, a text as key and null as value.
std::expected<ext::ExtReadMode, JsonError> read_mode(JsonReader& r) {
  // The enumeration reader answers with an index into this same table, so the text looked up below
  // is one of its entries. The result is dereferenced unchecked, which requires that each text in
  // the table map to a mode.
  const auto& texts = ext::EXT_READ_MODE_TEXTS;
  auto i = read_enumeration(r, texts, "string or map");
  if (!i) return std::unexpected(i.error());
  return *ext::ext_read_mode_from_text(texts[*i]);
}

// The texts are taken as they come, within the argument's bound.
std::expected<std::string, JsonError> read_string(JsonReader& r, ArgReading& reading) {
  return read_kept_text(r, {}, reading);
}

// Swapping the rows would change the meaning of the array form: ["d","r"] is the digest and then
// the row id.
const std::array<ArgField<ext::ExtPreviewSelection>, 2> SELECTION_FIELDS = {{
    {"evidence_digest", true,
     [](JsonReader& r, ext::ExtPreviewSelection& v, ArgReading& reading) {
       return store_into(r, v.evidence_digest,
                         [&](JsonReader& w) { return read_string(w, reading); });
     }},
    {"row_id", true,
     [](JsonReader& r, ext::ExtPreviewSelection& v, ArgReading& reading) {
       return store_into(r, v.row_id, [&](JsonReader& w) { return read_string(w, reading); });
     }},
}};

Done read_selection(JsonReader& r, ext::ExtPreviewSelection& out, ArgReading& reading) {
  return decode_record(r, SELECTION_FIELDS, out, true, reading, "struct ExtPreviewSelection",
                       "struct ExtPreviewSelection with 2 elements");
}

// The members both requests share, around the one each has of its own.
template <class R>
constexpr ArgField<R> selection_field() {
  return {"selection", true, [](JsonReader& r, R& v, ArgReading& reading) {
            // The nested selection goes through its own record reader, so it may be an object or
            // an array whatever form the request around it has.
            return read_fresh(r, v.selection, reading, read_selection);
          }};
}
template <class R>
constexpr ArgField<R> observation_field() {
  return {"observation_id", true, [](JsonReader& r, R& v, ArgReading& reading) {
            return store_into(r, v.observation_id,
                              [&](JsonReader& w) { return read_string(w, reading); });
          }};
}
template <class R>
constexpr ArgField<R> mode_field() {
  return {"mode", true,
          [](JsonReader& r, R& v, ArgReading&) { return store_into(r, v.mode, read_mode); }};
}
template <class R>
constexpr ArgField<R> expected_field() {
  // Marked required for the sake of the array form; decode_request lifts this for objects. A null
  // is accepted in both forms and reads as no digest.
  return {"expected_sha256", true, [](JsonReader& r, R& v, ArgReading& reading) {
            return store_into(r, v.expected_sha256, [&](JsonReader& w) {
              return read_or_null(w, [&](JsonReader& x) { return read_string(x, reading); });
            });
          }};
}
template <class R>
constexpr ArgField<R> consent_field() {
  return {"acknowledge_unverified", true, [](JsonReader& r, R& v, ArgReading&) {
            return store_into(r, v.acknowledge_unverified, read_boolean);
          }};
}

// Seven rows, matching the count in the length message of read_preview_request; a row added or
// removed here needs that text changed too. The offset is kept as text while the length is a u32.
const std::array<ArgField<ext::ExtPreviewRequest>, 7> PREVIEW_FIELDS = {{
    selection_field<ext::ExtPreviewRequest>(),
    observation_field<ext::ExtPreviewRequest>(),
    mode_field<ext::ExtPreviewRequest>(),
    {"logical_offset", true,
     [](JsonReader& r, ext::ExtPreviewRequest& v, ArgReading& reading) {
       return store_into(r, v.logical_offset,
                         [&](JsonReader& w) { return read_string(w, reading); });
     }},
    {"length", true,
     [](JsonReader& r, ext::ExtPreviewRequest& v, ArgReading&) {
       return store_into(r, v.length, read_u32);
     }},
    expected_field<ext::ExtPreviewRequest>(),
    consent_field<ext::ExtPreviewRequest>(),
}};

// The single u32 logical_bytes takes the place of the preview's offset and length, hence six rows,
// and the length message of read_recover_request states that count.
const std::array<ArgField<ext::ExtRecoverRequest>, 6> RECOVER_FIELDS = {{
    selection_field<ext::ExtRecoverRequest>(),
    observation_field<ext::ExtRecoverRequest>(),
    mode_field<ext::ExtRecoverRequest>(),
    {"logical_bytes", true,
     [](JsonReader& r, ext::ExtRecoverRequest& v, ArgReading&) {
       return store_into(r, v.logical_bytes, read_u32);
     }},
    expected_field<ext::ExtRecoverRequest>(),
    consent_field<ext::ExtRecoverRequest>(),
}};

// An object may leave `expected_sha256` out (none); the positional form
// must carry every element, null standing for none.
template <class R, std::size_t N>
Done decode_request(JsonReader& r, std::array<ArgField<R>, N> fields, R& out, ArgReading& reading,
                    std::string_view type_name, std::string_view length_text) {
  // Peeking leaves the token unread, so decode_record still sees the value from its start. A
  // reading error is passed on at once.
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t == JsonToken::Object) {
    // `fields` was taken by value, so the change touches this call's copy and the shared table
    // stays strict. An object without the digest then decodes to none, while a preview array of
    // six elements is still refused as "invalid length 6".
    for (auto& f : fields)
      if (f.key == "expected_sha256") f.required = false;
  }
  return decode_record(r, fields, out, true, reading, type_name, length_text);
}

Done read_preview_request(JsonReader& r, ext::ExtPreviewRequest& out, ArgReading& reading) {
  return decode_request(r, PREVIEW_FIELDS, out, reading, "struct ExtPreviewRequest",
                        "struct ExtPreviewRequest with 7 elements");
}

Done read_recover_request(JsonReader& r, ext::ExtRecoverRequest& out, ArgReading& reading) {
  return decode_request(r, RECOVER_FIELDS, out, reading, "struct ExtRecoverRequest",
                        "struct ExtRecoverRequest with 6 elements");
}

}  // namespace

ArgResult<ext::ExtPreviewSelection> decode_ext_preview_selection(JsonReader& r) {
  // The reader overloads decode one value from a reader the caller already holds.
  return record_reader(&read_selection)(r);
}

ArgResult<ext::ExtPreviewRequest> decode_ext_preview_request(JsonReader& r) {
  return record_reader(&read_preview_request)(r);
}

ArgResult<ext::ExtRecoverRequest> decode_ext_recover_request(JsonReader& r) {
  return record_reader(&read_recover_request)(r);
}

ArgResult<ext::ExtPreviewSelection> decode_ext_preview_selection(std::string_view json,
                                                                 JsonPosition at) {
  // The lambda picks the reader overload by its parameter type; the bare function name is
  // overloaded and could not be passed to a template by itself.
  return decode_whole<ext::ExtPreviewSelection>(
      json, at, [](JsonReader& r) { return decode_ext_preview_selection(r); });
}

ArgResult<ext::ExtPreviewRequest> decode_ext_preview_request(std::string_view json,
                                                             JsonPosition at) {
  return decode_whole<ext::ExtPreviewRequest>(
      json, at, [](JsonReader& r) { return decode_ext_preview_request(r); });
}

ArgResult<ext::ExtRecoverRequest> decode_ext_recover_request(std::string_view json,
                                                             JsonPosition at) {
  return decode_whole<ext::ExtRecoverRequest>(
      json, at, [](JsonReader& r) { return decode_ext_recover_request(r); });
}

}  // namespace kld::app
