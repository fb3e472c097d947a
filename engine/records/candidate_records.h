// JSON form of the recovery candidate and its timestamps.
#pragma once

#include <expected>
#include <string>

#include "engine/json/json_reader.h"
#include "engine/json/json_writer.h"
#include "zephrin/fs/candidate.h"

namespace kld::engine {

using zephrin::fs::CandidateTimestamps;
using zephrin::fs::RecoveryCandidate;

std::expected<RecoveryCandidate, JsonError> read_recovery_candidate(JsonReader& r);
std::expected<CandidateTimestamps, JsonError> read_candidate_timestamps(JsonReader& r);

void write_json(JsonOut& o, const CandidateTimestamps& v);
void write_json(JsonOut& o, const RecoveryCandidate& v);
std::expected<void, CacheStreamError> serialize_recovery_candidate(const RecoveryCandidate& v,
                                                                   CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_candidate_timestamps(const CandidateTimestamps& v,
                                                                     CacheValueWriter& w);

// The UUID's 36-character lowercase hyphenated text, as a JSON string.
void write_uuid(JsonOut& o, const kld::base::Uuid& u);

}  // namespace kld::engine
