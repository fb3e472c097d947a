#include "app/payloads/argument_records.h"

#include "app/payloads/argument_record_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/json/json_reader.h"
#include "engine/json/json_values.h"

namespace kld::app {

using engine::JsonError;
using engine::JsonPosition;
using engine::JsonReader;
using engine::JsonToken;

namespace {

using namespace record_engine;

// ---------------------------------------------------------------------------
// Member readers

std::expected<std::vector<std::string>, JsonError> read_strings(JsonReader& r) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::Array) return std::unexpected(r.type_error("a sequence"));
  return engine::json_read_list(r, engine::json_read_string);
}

std::expected<store::SortColumn, JsonError> read_sort(JsonReader& r) {
  const auto& texts = store::SORT_COLUMN_TEXTS;
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t == JsonToken::String) {
    auto s = r.read_string_view();
    if (!s) return std::unexpected(s.error());
    auto i = engine::enum_index_from_text(*s, texts.data(), texts.size());
    if (!i) return std::unexpected(r.located(i.error()));
    return static_cast<store::SortColumn>(*i);
  }
  if (*t != JsonToken::Object) return std::unexpected(r.type_error("string or map"));
  auto members = capture_sorted_members(r);
  if (!members) return std::unexpected(members.error());
  if (members->size() != 1)
    return std::unexpected(r.located(JsonError::invalid_value("map", "map with a single key")));
  const Member& m = members->front();
  auto i = engine::enum_index_from_text(m.key, texts.data(), texts.size());
  if (!i) return std::unexpected(r.located(i.error()));
  JsonReader v(m.json, m.at, m.depth, JsonReader::MAX_DEPTH);
  arg_dialect(v);
  auto vt = v.peek_token();
  if (!vt) return std::unexpected(vt.error());
  if (*vt != JsonToken::Null) return std::unexpected(v.type_error("unit variant"));
  return static_cast<store::SortColumn>(*i);
}

// ---------------------------------------------------------------------------
// The records

Done read_stamp(JsonReader& r, store::QueryStamp& out, bool nested);
Done read_query(JsonReader& r, store::CandidateQuery& out, bool nested);
Done read_ticket(JsonReader& r, store::QueryTicket& out, bool nested);

const std::array<ArgField<store::QueryStamp>, 3> STAMP_FIELDS = {{
    {"session", true,
     [](JsonReader& r, store::QueryStamp& v, bool) {
       return store_into(r, v.session, engine::json_read_u64);
     }},
    {"revision", true,
     [](JsonReader& r, store::QueryStamp& v, bool) {
       return store_into(r, v.revision, engine::json_read_u64);
     }},
    {"count", true,
     [](JsonReader& r, store::QueryStamp& v, bool) {
       return store_into(r, v.count, engine::json_read_u64);
     }},
}};

const std::array<ArgField<store::SelectionToken>, 2> TOKEN_FIELDS = {{
    {"stamp", true,
     [](JsonReader& r, store::SelectionToken& v, bool nested) {
       return read_stamp(r, v.stamp, nested);
     }},
    {"version", true,
     [](JsonReader& r, store::SelectionToken& v, bool) {
       return store_into(r, v.version, engine::json_read_u64);
     }},
}};

std::expected<std::optional<std::string>, JsonError> read_opt_string(JsonReader& r) {
  return engine::read_optional(r, engine::json_read_string);
}

std::expected<std::optional<std::vector<std::string>>, JsonError> read_opt_strings(JsonReader& r) {
  return engine::read_optional(r, read_strings);
}

#define KLD_ARG_FIELD(R, member, reader)                                                    \
  ArgField<R> {                                                                             \
#member, false,                                                                         \
        [](JsonReader & r, R & v, bool) -> Done { return store_into(r, v.member, reader); } \
  }

using Q = store::CandidateQuery;
const std::array<ArgField<Q>, 13> QUERY_FIELDS = {{
    KLD_ARG_FIELD(Q, search, engine::json_read_string),
    KLD_ARG_FIELD(Q, kind, read_opt_string),
    KLD_ARG_FIELD(Q, origin, read_opt_string),
    KLD_ARG_FIELD(Q, status, read_opt_string),
    KLD_ARG_FIELD(Q, folder, read_opt_strings),
    KLD_ARG_FIELD(Q, recursive, read_boolean),
    KLD_ARG_FIELD(Q, sort, read_sort),
    KLD_ARG_FIELD(Q, descending, read_boolean),
    KLD_ARG_FIELD(Q, name_evidence, read_opt_string),
    KLD_ARG_FIELD(Q, date_from, read_opt_string),
    KLD_ARG_FIELD(Q, date_to, read_opt_string),
    KLD_ARG_FIELD(Q, unknown_date, read_boolean),
    KLD_ARG_FIELD(Q, relation, read_opt_string),
}};

const std::array<ArgField<store::QueryTicket>, 2> TICKET_FIELDS = {{
    {"stamp", true,
     [](JsonReader& r, store::QueryTicket& v, bool nested) {
       return read_stamp(r, v.stamp, nested);
     }},
    {"query", true,
     [](JsonReader& r, store::QueryTicket& v, bool nested) {
       return read_query(r, v.query, nested);
     }},
}};

Done read_stamp(JsonReader& r, store::QueryStamp& out, bool nested) {
  return decode_record(r, STAMP_FIELDS, out, false, nested, "struct QueryStamp",
                       "struct QueryStamp with 3 elements");
}

Done read_query(JsonReader& r, store::CandidateQuery& out, bool nested) {
  return decode_record(r, QUERY_FIELDS, out, true, nested, "struct CandidateQuery", "");
}

Done read_ticket(JsonReader& r, store::QueryTicket& out, bool nested) {
  return decode_record(r, TICKET_FIELDS, out, false, nested, "struct QueryTicket",
                       "struct QueryTicket with 2 elements");
}

const std::array<ArgField<store::RowsScope>, 1> ROWS_FIELDS = {{
    {"ids", true,
     [](JsonReader& r, store::RowsScope& v, bool) { return store_into(r, v.ids, read_strings); }},
}};
const std::array<ArgField<store::QueryScope>, 1> QUERY_SCOPE_FIELDS = {{
    {"ticket", true,
     [](JsonReader& r, store::QueryScope& v, bool) { return read_ticket(r, v.ticket, true); }},
}};
const std::array<ArgField<store::BranchScope>, 1> BRANCH_FIELDS = {{
    {"parent", true,
     [](JsonReader& r, store::BranchScope& v, bool) {
       return store_into(r, v.parent, read_strings);
     }},
}};

enum class ScopeKind : std::uint8_t { Rows, Query, Branch, Clear };
constexpr std::array<std::string_view, 4> SCOPE_KIND_TEXTS = {"rows", "query", "branch", "clear"};

std::expected<ScopeKind, JsonError> read_scope_kind(JsonReader& r) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::String) return std::unexpected(r.type_error("variant identifier"));
  auto s = r.read_string_view();
  if (!s) return std::unexpected(s.error());
  auto i = engine::enum_index_from_text(*s, SCOPE_KIND_TEXTS.data(), SCOPE_KIND_TEXTS.size());
  if (!i) return std::unexpected(r.located(i.error()));
  return static_cast<ScopeKind>(*i);
}

template <class S, std::size_t N>
std::expected<store::SelectionScope, JsonError> scope_from_members(
    const std::vector<Member>& body, const std::array<ArgField<S>, N>& fields, JsonPosition end) {
  S s;
  if (auto d = decode_members(body, fields, s, true, true, end); !d)
    return std::unexpected(d.error());
  return store::SelectionScope(std::move(s));
}

std::expected<store::SelectionScope, JsonError> scope_from_object(JsonReader& r) {
  auto members = capture_sorted_members(r);
  if (!members) return std::unexpected(members.error());
  const JsonPosition end = r.where();
  auto it = std::find_if(members->begin(), members->end(),
                         [](const Member& m) { return m.key == "kind"; });
  if (it == members->end()) return std::unexpected(JsonError::missing_field("kind").at(end));
  JsonReader kr(it->json, it->at, it->depth, JsonReader::MAX_DEPTH);
  auto kind = read_scope_kind(arg_dialect(kr));
  if (!kind) return std::unexpected(kind.error());
  members->erase(it);
  switch (*kind) {
    case ScopeKind::Rows:
      return scope_from_members(*members, ROWS_FIELDS, end);
    case ScopeKind::Query:
      return scope_from_members(*members, QUERY_SCOPE_FIELDS, end);
    case ScopeKind::Branch:
      return scope_from_members(*members, BRANCH_FIELDS, end);
    case ScopeKind::Clear:
      break;
  }
  return store::SelectionScope(store::ClearScope{});
}

// The one element of a variant body in array form, then its end.
template <class S, std::size_t N>
std::expected<store::SelectionScope, JsonError> scope_from_elements(
    JsonReader& r, bool& first, const std::array<ArgField<S>, N>& fields,
    std::string_view length_text) {
  static_assert(N == 1);
  auto more = r.next_element(first);
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::unexpected(r.located(JsonError::invalid_length(0, length_text)));
  S s;
  if (auto d = fields[0].read(r, s, true); !d) return std::unexpected(d.error());
  more = r.next_element(first);
  if (!more) return std::unexpected(more.error());
  if (*more) {
    auto rest = count_rest(r, first);
    if (!rest) return std::unexpected(rest.error());
    return std::unexpected(r.located(JsonError::invalid_length(1 + *rest, in_sequence_text(1))));
  }
  return store::SelectionScope(std::move(s));
}

std::expected<store::SelectionScope, JsonError> scope_from_array(JsonReader& r) {
  if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
  bool first = true;
  auto more = r.next_element(first);
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::unexpected(r.located(JsonError::missing_field("kind")));
  auto kind = read_scope_kind(r);
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case ScopeKind::Rows:
      return scope_from_elements(r, first, ROWS_FIELDS,
                                 "struct variant SelectionScope::Rows with 1 element");
    case ScopeKind::Query:
      return scope_from_elements(r, first, QUERY_SCOPE_FIELDS,
                                 "struct variant SelectionScope::Query with 1 element");
    case ScopeKind::Branch:
      return scope_from_elements(r, first, BRANCH_FIELDS,
                                 "struct variant SelectionScope::Branch with 1 element");
    case ScopeKind::Clear:
      break;
  }
  more = r.next_element(first);
  if (!more) return std::unexpected(more.error());
  if (*more) {
    auto rest = count_rest(r, first);
    if (!rest) return std::unexpected(rest.error());
    return std::unexpected(r.located(JsonError::invalid_length(*rest, in_sequence_text(0))));
  }
  return store::SelectionScope(store::ClearScope{});
}


}  // namespace

ArgResult<std::vector<ArgMember>> capture_sorted_members(JsonReader& r) {
  if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
  std::vector<Member> members;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    Member m;
    m.key = std::string(**key);
    m.depth = r.depth();
    auto at = r.capture_value(m.json);
    if (!at) return std::unexpected(at.error());
    m.at = *at;
    members.push_back(std::move(m));
  }
  // char_traits<char> compares as unsigned bytes.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  std::vector<Member> unique;
  unique.reserve(members.size());
  for (auto& m : members) {
    if (!unique.empty() && unique.back().key == m.key)
      unique.back() = std::move(m);
    else
      unique.push_back(std::move(m));
  }
  return unique;
}

ArgResult<store::QueryStamp> decode_query_stamp(std::string_view json, JsonPosition at) {
  return decode_whole<store::QueryStamp>(json, at, record_reader(&read_stamp));
}

ArgResult<store::SelectionToken> decode_selection_token(std::string_view json, JsonPosition at) {
  return decode_whole<store::SelectionToken>(
      json, at,
      record_reader<store::SelectionToken>([](JsonReader& r, store::SelectionToken& v, bool n) {
        return decode_record(r, TOKEN_FIELDS, v, false, n, "struct SelectionToken",
                             "struct SelectionToken with 2 elements");
      }));
}

ArgResult<store::CandidateQuery> decode_candidate_query(std::string_view json, JsonPosition at) {
  return decode_whole<store::CandidateQuery>(json, at, record_reader(&read_query));
}

ArgResult<store::QueryTicket> decode_query_ticket(std::string_view json, JsonPosition at) {
  return decode_whole<store::QueryTicket>(json, at, record_reader(&read_ticket));
}

ArgResult<store::SelectionScope> decode_selection_scope(std::string_view json, JsonPosition at) {
  return decode_whole<store::SelectionScope>(
      json, at, [](JsonReader& r) -> ArgResult<store::SelectionScope> {
        auto t = r.peek_token();
        if (!t) return std::unexpected(t.error());
        if (*t == JsonToken::Object) return scope_from_object(r);
        if (*t == JsonToken::Array) return scope_from_array(r);
        return std::unexpected(r.type_error("internally tagged enum SelectionScope"));
      });
}

}  // namespace kld::app
