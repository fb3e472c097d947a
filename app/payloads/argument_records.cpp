/*
 * Reads one JSON command argument from a stream into a store record, or gives one error. Stamps,
 * tokens, queries and tickets are described by tables of fields handed to decode_record, and
 * nested records reach each other's readers through those tables. A selection scope is decoded by
 * hand, because its `kind` chooses the body and, in object form, may come after it. The same
 * ArgReading is handed down through the nested readers, and read_scope sets its `nested` flag
 * before going deeper. The public functions at the end come in two overloads, the text one calling
 * the reader one inside decode_whole.
 */
#include "app/payloads/argument_records.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/payloads/argument_record_engine.h"
#include "engine/json/json_reader.h"
#include "engine/json/json_values.h"

namespace kld::app {

using engine::JsonError;
using engine::JsonPosition;
using engine::JsonReader;
using engine::JsonToken;

namespace {

using namespace record_engine;

// The bounds a query's texts and lists and a scope's lists are kept to; the
// command refuses what is past them when it checks the query or the scope.
constexpr TextBound SEARCH{store::MAX_SEARCH_BYTES};
// Dates and relation words are shorter than any filter text may be.
constexpr TextBound FILTER{store::MAX_FILTER_BYTES};
constexpr ListBound FOLDER{store::MAX_FOLDER_NAMES, store::MAX_FOLDER_NAME_BYTES};
// The 0 puts no byte limit on a single id, so ids are kept whole and held back by the record's
// total alone: 500 ids of 10000 bytes make 5000000 bytes, past the 4194304 one argument may keep.
constexpr ListBound ROWS_IDS{store::MAX_SELECTION_IDS, 0};

// ---------------------------------------------------------------------------
// Member readers

Done read_text(JsonReader& r, std::string& out, const TextBound& bound, ArgReading& reading) {
  // A text past the bound is no error here: it is kept cut slightly past the bound, still long
  // enough for the command's check to refuse it.
  return store_into(r, out, [&](JsonReader& v) { return read_kept_text(v, bound, reading); });
}

Done read_opt_text(JsonReader& r, std::optional<std::string>& out, const TextBound& bound,
                   ArgReading& reading) {
  // The null test wraps the text read, so null stores an empty optional, the same as an absent
  // member, and a string goes on to the bounded read. `search` uses read_text instead and refuses
  // null.
  return store_into(r, out, [&](JsonReader& v) {
    return read_or_null(v, [&](JsonReader& w) { return read_kept_text(w, bound, reading); });
  });
}

std::expected<std::vector<std::string>, JsonError> read_strings(JsonReader& r,
                                                                const ListBound& bound,
                                                                ArgReading& reading) {
  // The result holds at most the bound's count of strings plus one empty text standing for the
  // rest: 501 ids give 500 strings and then "".
  auto list = read_text_list(r, bound, reading);
  if (!list) return std::unexpected(std::move(list.error()));
  return list->strings();
}

Done read_list(JsonReader& r, std::vector<std::string>& out, const ListBound& bound,
               ArgReading& reading) {
  return store_into(r, out, [&](JsonReader& v) { return read_strings(v, bound, reading); });
}

// read_enumeration gives an index into SORT_COLUMN_TEXTS and the cast turns it into the
// enumerator, so the texts and SortColumn must keep the same order. Both `"taken"` and
// `{"taken":null}` are accepted, hence "string or map".
std::expected<store::SortColumn, JsonError> read_sort(JsonReader& r) {
  auto i = read_enumeration(r, store::SORT_COLUMN_TEXTS, "string or map");
  if (!i) return std::unexpected(i.error());
  return static_cast<store::SortColumn>(*i);
}

// ---------------------------------------------------------------------------
// The records

Done read_stamp(JsonReader& r, store::QueryStamp& out, ArgReading& reading);
// Tables and readers refer to each other: TICKET_FIELDS calls read_query, which is defined further
// down and itself needs QUERY_FIELDS. The declarations break that circle.
Done read_query(JsonReader& r, store::CandidateQuery& out, ArgReading& reading);
Done read_ticket(JsonReader& r, store::QueryTicket& out, ArgReading& reading);

// The order of the rows is part of the format: in array form `[1,2,3]` fills session, revision and
// count by position, and of several absent members the first row is the one named. The `true`
// marks a member that must be present.
const std::array<ArgField<store::QueryStamp>, 3> STAMP_FIELDS = {{
    {"session", true,
     [](JsonReader& r, store::QueryStamp& v, ArgReading&) {
       return store_into(r, v.session, read_u64);
     }},
    {"revision", true,
     [](JsonReader& r, store::QueryStamp& v, ArgReading&) {
       return store_into(r, v.revision, read_u64);
     }},
    {"count", true,
     [](JsonReader& r, store::QueryStamp& v, ArgReading&) {
       return store_into(r, v.count, read_u64);
     }},
}};

const std::array<ArgField<store::SelectionToken>, 2> TOKEN_FIELDS = {{
    {"stamp", true,
     [](JsonReader& r, store::SelectionToken& v, ArgReading& reading) {
       // Passing `reading` on lets the nested stamp see the `nested` flag, which changes the
       // message for an over-long array.
       return read_fresh(r, v.stamp, reading, read_stamp);
     }},
    {"version", true,
     [](JsonReader& r, store::SelectionToken& v, ArgReading&) {
       return store_into(r, v.version, read_u64);
     }},
}};

// `#member` makes the JSON key from the C++ field name, so renaming a field of CandidateQuery also
// renames the key that is accepted and the one listed in error messages.
#define KLD_QUERY_TEXT(member, reader, bound)                                            \
  ArgField<store::CandidateQuery> {                                                      \
#member, false,                                                                      \
        [](JsonReader & r, store::CandidateQuery & v,                                    \
           ArgReading & reading) -> Done { return reader(r, v.member, bound, reading); } \
  }
// read_boolean stands without a null test, so `{"recursive":null}` is refused; leaving the member
// out keeps the record's default.
#define KLD_QUERY_FLAG(member)                                                    \
  ArgField<store::CandidateQuery> {                                               \
#member, false,                                                               \
        [](JsonReader & r, store::CandidateQuery & v,                             \
           ArgReading&) -> Done { return store_into(r, v.member, read_boolean); } \
  }

// No row is required, so `{}` and `[]` both give the default query. The order matters twice:
// `["cat","photo"]` fills search and then kind, and the unknown-field message lists the keys as
// they stand here. A new member belongs at the end if existing arrays are to keep their meaning.
const std::array<ArgField<store::CandidateQuery>, 13> QUERY_FIELDS = {{
    KLD_QUERY_TEXT(search, read_text, SEARCH),
    KLD_QUERY_TEXT(kind, read_opt_text, FILTER),
    KLD_QUERY_TEXT(origin, read_opt_text, FILTER),
    KLD_QUERY_TEXT(status, read_opt_text, FILTER),
    {"folder", false,
     [](JsonReader& r, store::CandidateQuery& v, ArgReading& reading) -> Done {
       return store_into(r, v.folder, [&](JsonReader& w) {
         // Null and `[]` stay distinct: null leaves `folder` without a value, while `[]` stores a
         // list that is present and empty.
         return read_or_null(w, [&](JsonReader& x) { return read_strings(x, FOLDER, reading); });
       });
     }},
    KLD_QUERY_FLAG(recursive),
    {"sort", false,
     [](JsonReader& r, store::CandidateQuery& v, ArgReading&) -> Done {
       return store_into(r, v.sort, read_sort);
     }},
    KLD_QUERY_FLAG(descending),
    KLD_QUERY_TEXT(name_evidence, read_opt_text, FILTER),
    KLD_QUERY_TEXT(date_from, read_opt_text, FILTER),
    KLD_QUERY_TEXT(date_to, read_opt_text, FILTER),
    KLD_QUERY_FLAG(unknown_date),
    KLD_QUERY_TEXT(relation, read_opt_text, FILTER),
}};

#undef KLD_QUERY_TEXT
#undef KLD_QUERY_FLAG

const std::array<ArgField<store::QueryTicket>, 2> TICKET_FIELDS = {{
    {"stamp", true,
     [](JsonReader& r, store::QueryTicket& v, ArgReading& reading) {
       return read_fresh(r, v.stamp, reading, read_stamp);
     }},
    {"query", true,
     [](JsonReader& r, store::QueryTicket& v, ArgReading& reading) {
       return read_fresh(r, v.query, reading, read_query);
     }},
}};

Done read_stamp(JsonReader& r, store::QueryStamp& out, ArgReading& reading) {
  // The `false` lets unknown keys pass, so a stamp with extra members still decodes. The last text
  // is used for arrays that are too short, such as `[1,2]`.
  return decode_record(r, STAMP_FIELDS, out, false, reading, "struct QueryStamp",
                       "struct QueryStamp with 3 elements");
}

Done read_token(JsonReader& r, store::SelectionToken& out, ArgReading& reading) {
  return decode_record(r, TOKEN_FIELDS, out, false, reading, "struct SelectionToken",
                       "struct SelectionToken with 2 elements");
}

Done read_query(JsonReader& r, store::CandidateQuery& out, ArgReading& reading) {
  // The `true` refuses unknown keys, unlike the stamp, token and ticket. The short-array text is
  // empty because an array shorter than the table is accepted here, every row being optional.
  return decode_record(r, QUERY_FIELDS, out, true, reading, "struct CandidateQuery", "");
}

Done read_ticket(JsonReader& r, store::QueryTicket& out, ArgReading& reading) {
  return decode_record(r, TICKET_FIELDS, out, false, reading, "struct QueryTicket",
                       "struct QueryTicket with 2 elements");
}

// ---------------------------------------------------------------------------
// The selection scope

const std::array<ArgField<store::RowsScope>, 1> ROWS_FIELDS = {{
    {"ids", true,
     [](JsonReader& r, store::RowsScope& v, ArgReading& reading) {
       return read_list(r, v.ids, ROWS_IDS, reading);
     }},
}};
// The scope tables hold one row each, the body member of their variant. The object form and the
// array form both read it through `fields[0]`, and its key also appears in the messages.
const std::array<ArgField<store::QueryScope>, 1> QUERY_SCOPE_FIELDS = {{
    {"ticket", true,
     [](JsonReader& r, store::QueryScope& v, ArgReading& reading) {
       return read_fresh(r, v.ticket, reading, read_ticket);
     }},
}};
const std::array<ArgField<store::BranchScope>, 1> BRANCH_FIELDS = {{
    {"parent", true,
     [](JsonReader& r, store::BranchScope& v, ArgReading& reading) {
       return read_list(r, v.parent, FOLDER, reading);
     }},
}};

// The enumerators must follow the order of SCOPE_KIND_TEXTS, for read_scope_kind casts the index
// of the text found: "branch" is at index 2 and becomes Branch.
enum class ScopeKind : std::uint8_t { Rows, Query, Branch, Clear };
constexpr std::array<std::string_view, 4> SCOPE_KIND_TEXTS = {"rows", "query", "branch", "clear"};

// Both callers read on after a failure that is not a syntax error, so such a failure must leave
// the reader past the value. A number is refused before any text is read, and a string is matched
// exactly: "Rows" is an unknown variant.
std::expected<ScopeKind, JsonError> read_scope_kind(JsonReader& r) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::String) return std::unexpected(whole_type_error(r, "variant identifier"));
  bool whole = true;
  auto s = r.read_string_prefix(MAX_ARGUMENT_KEY_BYTES, whole);
  if (!s) return std::unexpected(s.error());
  auto i = engine::enum_index_from_text(*s, SCOPE_KIND_TEXTS.data(), SCOPE_KIND_TEXTS.size());
  if (!i) return std::unexpected(r.located(i.error()));
  return static_cast<ScopeKind>(*i);
}

// What the members of a scope object gave, kept until `kind` decides which
// of them is the body. Each body member is read as the variant it belongs to
// would read it; in another variant it is a refused key.
struct ScopeMembers {
  // Starts as the error for an absent `kind`; `has_kind` tells that state from a `kind` that was
  // present but refused, since both hold an error.
  std::expected<ScopeKind, JsonError> kind = std::unexpected(JsonError::missing_field("kind"));
  bool has_kind = false;
  // Three states each: no value when the key did not occur, an error when its value was refused,
  // success otherwise. scope_body depends on telling the first two apart.
  std::optional<Done> ids, ticket, parent;
  store::RowsScope rows;
  store::QueryScope query;
  store::BranchScope branch;
  // The smallest key that is neither `kind` nor a body member.
  std::optional<std::string> other;
  // Where the reader stood after that key, so the error points at the key and not at the end of
  // the object.
  JsonPosition other_at;
};

// Reads a body member before it is known whether the variant wants it. A refused value is
// therefore parked in `outcome` and success returned, and a syntax error alone is passed up at
// once, since the rest of the text cannot be read after it. If the key occurs twice, the later
// outcome replaces the earlier one.
template <class S, std::size_t N>
Done read_scope_member(JsonReader& r, const std::array<ArgField<S>, N>& fields, S& into,
                       std::optional<Done>& outcome, ArgReading& reading) {
  // Reading into a new value keeps the elements of a repeated key from mixing with those of the
  // first.
  S fresh{};
  outcome = fields[0].read(r, fresh, reading);
  if (*outcome) into = std::move(fresh);
  if (!*outcome && is_syntax_error(outcome->error())) return *outcome;
  return {};
}

// The body of the variant: its one member (`own`) and the refused keys.
template <class S, std::size_t N>
std::expected<store::SelectionScope, JsonError> scope_body(
    ScopeMembers& m, const std::array<ArgField<S>, N>& fields, const std::optional<Done>& own,
    S& value, std::initializer_list<std::pair<std::string_view, const std::optional<Done>*>> others,
    JsonPosition end) {
  // Gathers the candidates for the one error to report, each offered with its key. An absent body
  // member is looked at last, so `{"kind":"rows","x":1}` is refused for `x` and not for the absent
  // `ids`.
  FirstFailure decided;
  if (m.other) decided.offer(*m.other, unknown_field_of(*m.other, fields).at(m.other_at));
  // `outcome` points to the optional, so has_value() asks whether the key occurred and not whether
  // its value was good. `{"kind":"branch","parent":[],"ids":5}` thus names `ids` as an unknown
  // field and says nothing about the 5.
  for (const auto& [key, outcome] : others)
    if (outcome->has_value()) decided.offer(key, unknown_field_of(key, fields).at(end));
  if (own && !*own) decided.offer(fields[0].key, own->error());
  if (decided.error()) return std::unexpected(*decided.error());
  if (!own) return std::unexpected(JsonError::missing_field(fields[0].key).at(end));
  // Moves the body out of the caller's ScopeMembers, which must not be read afterwards.
  return store::SelectionScope(std::move(value));
}

// Makes one pass over the members, storing what they give, and judges them after the closing
// brace. The order of the keys therefore does not matter: `{"ids":["a","b"],"kind":"rows"}`
// decodes like its reverse.
std::expected<store::SelectionScope, JsonError> scope_from_object(JsonReader& r,
                                                                  ArgReading& reading) {
  if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
  ScopeMembers m;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(key.error());
    // An empty optional means the closing brace was reached; a failed read was returned the line
    // before.
    if (!*key) break;
    Done got;
    if (**key == "kind") {
      m.has_kind = true;
      m.kind = read_scope_kind(r);
      // Any other failure of `kind` waits until the object is read through. The reader then ends
      // past the value, and malformed text further on is reported in its place.
      if (!m.kind && is_syntax_error(m.kind.error())) return std::unexpected(m.kind.error());
    } else if (**key == "ids") {
      got = read_scope_member(r, ROWS_FIELDS, m.rows, m.ids, reading);
    } else if (**key == "ticket") {
      got = read_scope_member(r, QUERY_SCOPE_FIELDS, m.query, m.ticket, reading);
    } else if (**key == "parent") {
      got = read_scope_member(r, BRANCH_FIELDS, m.branch, m.parent, reading);
    } else {
      // Keeps the smallest key alone, as one error is reported in the end: after `x` and then
      // `check`, `check` stays. The strict comparison keeps the first position when a key is
      // repeated. The key is copied, as reading goes on.
      if (!m.other || **key < *m.other) {
        m.other = std::string(**key);
        m.other_at = r.where();
      }
      got = r.skip_value();
    }
    if (!got) return std::unexpected(got.error());
  }
  const JsonPosition end = r.where();
  // `kind` is judged before the body: `{"ids":5}` is refused for its absent `kind`, not for the 5.
  if (!m.has_kind) return std::unexpected(JsonError::missing_field("kind").at(end));
  if (!m.kind) return std::unexpected(m.kind.error());
  switch (*m.kind) {
    case ScopeKind::Rows:
      return scope_body(m, ROWS_FIELDS, m.ids, m.rows,
                        {{"parent", &m.parent}, {"ticket", &m.ticket}}, end);
    case ScopeKind::Query:
      return scope_body(m, QUERY_SCOPE_FIELDS, m.ticket, m.query,
                        {{"ids", &m.ids}, {"parent", &m.parent}}, end);
    case ScopeKind::Branch:
      return scope_body(m, BRANCH_FIELDS, m.parent, m.branch,
                        {{"ids", &m.ids}, {"ticket", &m.ticket}}, end);
    // A clear scope has no body and returns without scope_body, so its other members are ignored,
    // even one with a value that would be refused elsewhere, as in
    // `{"kind":"clear","x":1,"ids":"no"}`.
    case ScopeKind::Clear:
      break;
  }
  return store::SelectionScope(store::ClearScope{});
}

// The one element of a variant body in array form, then its end.
template <class S, std::size_t N>
std::expected<store::SelectionScope, JsonError> scope_from_elements(
    JsonReader& r, bool& first, const std::array<ArgField<S>, N>& fields,
    std::string_view length_text, ArgReading& reading) {
  // Just `fields[0]` is read, and the lengths and texts below count on a single element.
  static_assert(N == 1);
  auto more = r.next_element(first);
  if (!more) return std::unexpected(more.error());
  // Lengths leave out the `kind` element, which the caller has taken: `["rows"]` has length 0.
  if (!*more) return std::unexpected(r.located(JsonError::invalid_length(0, length_text)));
  S s{};
  if (auto d = fields[0].read(r, s, reading); !d) {
    if (is_syntax_error(d.error())) return std::unexpected(d.error());
    // Reads to the end of the array before reporting, so that the reader stands past it and a
    // syntax error in the rest is reported first.
    if (auto k = skip_rest_of_array(r, first); !k) return std::unexpected(k.error());
    return std::unexpected(d.error());
  }
  more = r.next_element(first);
  if (!more) return std::unexpected(more.error());
  if (*more) {
    auto rest = count_rest_of_array(r, first);
    if (!rest) return std::unexpected(rest.error());
    // The rest includes the element just announced by next_element, so `["rows",[],[]]` gives 1 +
    // 1 = 2.
    return std::unexpected(r.located(JsonError::invalid_length(1 + *rest, in_sequence_text(1))));
  }
  return store::SelectionScope(std::move(s));
}

// Here `kind` must be the first element, so the variant is known before its body is read and
// nothing has to be parked as in the object form.
std::expected<store::SelectionScope, JsonError> scope_from_array(JsonReader& r,
                                                                 ArgReading& reading) {
  if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
  bool first = true;
  auto more = r.next_element(first);
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::unexpected(r.located(JsonError::missing_field("kind")));
  auto kind = read_scope_kind(r);
  if (!kind) {
    if (is_syntax_error(kind.error())) return std::unexpected(kind.error());
    if (auto k = skip_rest_of_array(r, first); !k) return std::unexpected(k.error());
    return std::unexpected(kind.error());
  }
  switch (*kind) {
    case ScopeKind::Rows:
      return scope_from_elements(r, first, ROWS_FIELDS,
                                 "struct variant SelectionScope::Rows with 1 element", reading);
    case ScopeKind::Query:
      return scope_from_elements(r, first, QUERY_SCOPE_FIELDS,
                                 "struct variant SelectionScope::Query with 1 element", reading);
    case ScopeKind::Branch:
      return scope_from_elements(r, first, BRANCH_FIELDS,
                                 "struct variant SelectionScope::Branch with 1 element", reading);
    case ScopeKind::Clear:
      break;
  }
  // Unlike the object form, a clear scope in array form refuses extras: `["clear",1]` has length 1
  // where 0 is expected.
  more = r.next_element(first);
  if (!more) return std::unexpected(more.error());
  if (*more) {
    auto rest = count_rest_of_array(r, first);
    if (!rest) return std::unexpected(rest.error());
    return std::unexpected(r.located(JsonError::invalid_length(*rest, in_sequence_text(0))));
  }
  return store::SelectionScope(store::ClearScope{});
}

Done read_scope(JsonReader& r, store::SelectionScope& out, ArgReading& reading) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  // Inside a scope, an over-long record names the number of elements taken.
  reading.nested = true;
  // The token is only peeked at, so the chosen reader still finds the opening brace or bracket.
  std::expected<store::SelectionScope, JsonError> scope =
      *t == JsonToken::Object ? scope_from_object(r, reading)
      : *t == JsonToken::Array
          ? scope_from_array(r, reading)
          : std::unexpected(whole_type_error(r, "internally tagged enum SelectionScope"));
  if (!scope) return std::unexpected(scope.error());
  // Reached on success alone; after an error `out` is left as it was.
  out = std::move(*scope);
  return {};
}

}  // namespace

// The reader overloads consume one value and leave what follows to the caller, so they can be used
// in the middle of a command's arguments.
ArgResult<store::QueryStamp> decode_query_stamp(JsonReader& r) {
  return record_reader(&read_stamp)(r);
}
ArgResult<store::SelectionToken> decode_selection_token(JsonReader& r) {
  return record_reader(&read_token)(r);
}
ArgResult<store::CandidateQuery> decode_candidate_query(JsonReader& r) {
  return record_reader(&read_query)(r);
}
ArgResult<store::QueryTicket> decode_query_ticket(JsonReader& r) {
  return record_reader(&read_ticket)(r);
}
ArgResult<store::SelectionScope> decode_selection_scope(JsonReader& r) {
  return record_reader(&read_scope)(r);
}

// Decodes a text that must hold this one value and nothing else: `[1,2,3] x` is refused. `at`
// shifts the positions in errors to the argument's place among the command's arguments.
ArgResult<store::QueryStamp> decode_query_stamp(std::string_view json, JsonPosition at) {
  return decode_whole<store::QueryStamp>(json, at,
                                         [](JsonReader& r) { return decode_query_stamp(r); });
}

ArgResult<store::SelectionToken> decode_selection_token(std::string_view json, JsonPosition at) {
  return decode_whole<store::SelectionToken>(
      json, at, [](JsonReader& r) { return decode_selection_token(r); });
}

ArgResult<store::CandidateQuery> decode_candidate_query(std::string_view json, JsonPosition at) {
  return decode_whole<store::CandidateQuery>(
      json, at, [](JsonReader& r) { return decode_candidate_query(r); });
}

ArgResult<store::QueryTicket> decode_query_ticket(std::string_view json, JsonPosition at) {
  return decode_whole<store::QueryTicket>(json, at,
                                          [](JsonReader& r) { return decode_query_ticket(r); });
}

ArgResult<store::SelectionScope> decode_selection_scope(std::string_view json, JsonPosition at) {
  return decode_whole<store::SelectionScope>(
      json, at, [](JsonReader& r) { return decode_selection_scope(r); });
}

}  // namespace kld::app
