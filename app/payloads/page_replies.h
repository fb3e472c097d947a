// The records and replies of browsing the result store: stamps, tokens,
// queries and tickets, the paged selection and its summary, folder, live and
// query pages, and the list of changed rows. Every key is always present; an
// absent value is null.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "app/payloads/candidate_replies.h"
#include "engine/json/reply_writer.h"
#include "engine/store/candidate_pages.h"
#include "engine/store/candidate_query.h"
#include "engine/store/folder_pages.h"
#include "engine/store/paged_selection.h"
#include "engine/store/query_eval.h"
#include "engine/store/result_store.h"
#include "engine/store/selection_summary.h"

namespace kld::app {

ReplyStatus write_query_stamp(JsonOut& o, const store::QueryStamp& v);
ReplyStatus write_selection_token(JsonOut& o, const store::SelectionToken& v);
// "folder" null (not []) without a folder filter; "sort" its column text.
ReplyStatus write_candidate_query(JsonOut& o, const store::CandidateQuery& v);
ReplyStatus write_query_ticket(JsonOut& o, const store::QueryTicket& v);
ReplyStatus write_selection_state(JsonOut& o, const store::SelectionState& v);
ReplyStatus write_summary_child(JsonOut& o, const store::SummaryChild& v);
ReplyStatus write_folder_child(JsonOut& o, const store::FolderChild& v);

ReplyText encode_query_stamp(store::QueryStamp stamp);
ReplyText encode_selection_token(store::SelectionToken token);
ReplyText encode_candidate_query(store::CandidateQuery query);
ReplyText encode_query_ticket(store::QueryTicket ticket);
ReplyText encode_summary_child(store::SummaryChild child);
ReplyText encode_folder_child(store::FolderChild child);
// The reply of the reset, page and update commands of the paged selection.
ReplyText encode_selection_token_reply(store::SelectionState state);
// The refresh reply: the state, or a bare null when the caller's token no
// longer names the held selection.
ReplyText encode_selection_state(std::optional<store::SelectionState> state);
ReplyText encode_selection_summary(store::SelectionSummary summary);
ReplyText encode_folder_page(store::FolderPage page);
ReplyText encode_live_page(store::LivePage page);
ReplyText encode_query_page(store::CandidatePage page);

// The rows changed since a revision: the revision the list covers (the
// caller's `since` when it covers none) and each row with its index.
struct CandidateUpdates {
  std::uint64_t revision = 0;
  std::vector<IndexedRow> rows;
};
// [revision,[[index,row],...]]
ReplyText encode_candidate_updates(CandidateUpdates updates);

}  // namespace kld::app
