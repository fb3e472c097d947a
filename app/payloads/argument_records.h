// Decoders of the structured command arguments: the stamps, tokens, queries
// and tickets the replies wrote, sent back as they were, and one change to
// the paged selection. Each reads the JSON text of one argument (as the
// command layer captured it) and gives the record or one error; nothing is
// kept from a failed decoding.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/json/json_error.h"
#include "engine/json/json_reader.h"
#include "engine/store/candidate_query.h"
#include "engine/store/paged_selection.h"
#include "engine/store/query_eval.h"
#include "engine/store/result_store.h"

namespace kld::app {

template <class T>
using ArgResult = std::expected<T, engine::JsonError>;

// One member of an object, held as text so the members can be examined in
// key order whatever order they came in.
struct ArgMember {
  std::string key;
  std::string json;
  engine::JsonPosition at;
  std::uint32_t depth = 0;
};

// The members of the object ahead ('{' and on), sorted by key bytes; of a
// repeated key the last one stays. The command arguments and every record
// decoder read their members this way.
ArgResult<std::vector<ArgMember>> capture_sorted_members(engine::JsonReader& r);

// `at` is where the argument's text began in the command's arguments.
ArgResult<store::QueryStamp> decode_query_stamp(std::string_view json,
                                                engine::JsonPosition at = {});
ArgResult<store::SelectionToken> decode_selection_token(std::string_view json,
                                                        engine::JsonPosition at = {});
ArgResult<store::CandidateQuery> decode_candidate_query(std::string_view json,
                                                        engine::JsonPosition at = {});
ArgResult<store::QueryTicket> decode_query_ticket(std::string_view json,
                                                  engine::JsonPosition at = {});
ArgResult<store::SelectionScope> decode_selection_scope(std::string_view json,
                                                        engine::JsonPosition at = {});

}  // namespace kld::app
