// Decoders of the structured command arguments: the stamps, tokens, queries
// and tickets the replies wrote, sent back as they were, and one change to
// the paged selection. Each reads the JSON text of one argument (as the
// command layer captured it) and gives the record or one error; nothing is
// kept from a failed decoding.
#pragma once

#include <expected>
#include <string_view>

#include "engine/json/json_error.h"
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

}  // namespace kld::app
