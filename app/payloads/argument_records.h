// Decoders of the structured command arguments: the stamps, tokens, queries
// and tickets the replies wrote, sent back as they were, and one change to
// the paged selection. Each reads the JSON of one argument as it streams in
// and gives the record or one error; nothing is kept from a failed decoding.
//
// The lists and texts a record keeps are held to the bounds their commands
// set (500 ids in a scope, 128 folder names of 4096 bytes, a query's search
// and filter lengths) while they are read: what is past one is not kept, only
// marked (argument_lists.h), and the command refuses it when it checks the
// record. All the text one record keeps is bounded too
// (MAX_RECORD_TEXT_BYTES).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/json/json_error.h"
#include "engine/json/json_reader.h"
#include "engine/store/candidate_query.h"
#include "engine/store/paged_selection.h"
#include "engine/store/query_eval.h"
#include "engine/store/result_store.h"

namespace kld::app {

template <class T>
using ArgResult = std::expected<T, engine::JsonError>;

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

// The same from a reader standing before the argument's value (the command's
// arguments as they stream in). Afterwards the reader stands past the value,
// unless the JSON is malformed.
ArgResult<store::QueryStamp> decode_query_stamp(engine::JsonReader& r);
ArgResult<store::SelectionToken> decode_selection_token(engine::JsonReader& r);
ArgResult<store::CandidateQuery> decode_candidate_query(engine::JsonReader& r);
ArgResult<store::QueryTicket> decode_query_ticket(engine::JsonReader& r);
ArgResult<store::SelectionScope> decode_selection_scope(engine::JsonReader& r);

}  // namespace kld::app
