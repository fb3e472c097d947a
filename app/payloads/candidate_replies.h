// The candidate row object that every list, page and update of candidates
// carries, with its journal-name and journal-scope views, the photo metadata
// object, and the array replies built of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/json/reply_writer.h"
#include "engine/output/raw_probe_client.h"
#include "engine/records/photo_metadata.h"
#include "engine/store/candidate_row.h"
#include "engine/store/result_store.h"

namespace kld::app {

using engine::JsonOut;
using engine::PhotoMetadata;
using engine::ReplyStatus;
using engine::ReplyText;
using store::CandidateRow;

// "scope" left out when absent, then name, historical_path (or null),
// original_name (or null), the references and the event.
ReplyStatus write_journal_name(JsonOut& o, const store::JournalNameDisplay& v);
// "journal_id" and "lowest_valid_usn" left out when absent.
ReplyStatus write_journal_scope(JsonOut& o, const store::JournalScopeDisplay& v);
// 23 keys at most, 17 at least: physical_view, created, photo and
// journal_name are left out when absent, integrity_only and generated_name
// when false.
ReplyStatus write_candidate_row(JsonOut& o, const CandidateRow& row);
ReplyStatus write_photo_metadata(JsonOut& o, const PhotoMetadata& v);

ReplyText encode_candidate_row(CandidateRow row);
ReplyText encode_photo_metadata(PhotoMetadata photo);

// One element of the photo-batch reply.
struct PhotoBatchRow {
  std::string id;
  std::optional<PhotoMetadata> photo;
  std::optional<std::string> error;
  std::optional<store::QueryStamp> published_stamp;
};
ReplyStatus write_photo_batch_row(JsonOut& o, const PhotoBatchRow& v);

// One element of the RAW-validation reply: id, name and the tool's verdict.
using RawValidationRow = engine::RawValidation;
ReplyStatus write_raw_validation_row(JsonOut& o, const RawValidationRow& v);

// A candidate row with its index in the result store.
using IndexedRow = std::pair<std::uint64_t, CandidateRow>;
// [index,row]
ReplyStatus write_indexed_row(JsonOut& o, const IndexedRow& v);

// Array replies, elements in the order given ("[]" when empty).
ReplyText encode_candidate_rows(std::vector<CandidateRow> rows);
ReplyText encode_indexed_rows(std::vector<IndexedRow> rows);
ReplyText encode_photo_batch(std::vector<PhotoBatchRow> rows);
ReplyText encode_raw_validations(std::vector<RawValidationRow> rows);
// Candidate ids.
ReplyText encode_text_list(std::vector<std::string> texts);

}  // namespace kld::app
