/*
 * Writes the candidate store's pages, selections and query records as JSON. The small writers
 * stack up: a stamp goes into a token and a ticket, a ticket also carries its query, and the pages
 * and summaries place these ahead of their lists. Nearly every encoder runs through encode_one,
 * which lends the record to its writer and asks for output room by the expected size. Candidate
 * updates are the exception in shape, an array instead of an object.
 */
#include "app/payloads/page_replies.h"

#include <utility>

namespace kld::app {

using engine::ObjectWriter;

namespace {

// One record as a whole reply, through its writer.
template <class T, class Writer>
ReplyText encode_one(const T& v, Writer&& writer, std::size_t expected_bytes = 0) {
  // The estimate is added to the usual starting room, so a caller that gives none still gets
  // REPLY_INITIAL_BYTES. The record is held by reference and has to live until encode_reply
  // returns.
  return engine::encode_reply([&](JsonOut& o) { return writer(o, v); },
                              engine::REPLY_INITIAL_BYTES + expected_bytes);
}

// About what a candidate row writes: room for a page is taken at once.
constexpr std::size_t ROW_BYTES = 512;

}  // namespace

// Part of tokens, tickets, folder pages and live pages, so a member added here appears in all of
// those replies. Its three values are bare numbers, not strings.
ReplyStatus write_query_stamp(JsonOut& o, const store::QueryStamp& v) {
  ObjectWriter w(o);
  engine::write_u64_field(w, "session", v.session);
  engine::write_u64_field(w, "revision", v.revision);
  engine::write_u64_field(w, "count", v.count);
  return w.end();
}

ReplyStatus write_selection_token(JsonOut& o, const store::SelectionToken& v) {
  ObjectWriter w(o);
  engine::write_record_field(w, "stamp", v.stamp, write_query_stamp);
  engine::write_u64_field(w, "version", v.version);
  return w.end();
}

// An unset filter is written as null and keeps its key, whereas search is a plain string that is
// merely empty when there is nothing to look for.
ReplyStatus write_candidate_query(JsonOut& o, const store::CandidateQuery& v) {
  ObjectWriter w(o);
  engine::write_string_field(w, "search", v.search);
  engine::write_optional_string_field(w, "kind", v.kind);
  engine::write_optional_string_field(w, "origin", v.origin);
  engine::write_optional_string_field(w, "status", v.status);
  // An optional list has two empty forms that stay distinct: null for no folder given, and an
  // empty list for a folder path without parts.
  engine::write_optional_string_list_field(w, "folder", v.folder);
  engine::write_bool_field(w, "recursive", v.recursive);
  engine::write_enum_field(w, "sort", v.sort, store::SORT_COLUMN_TEXTS);
  engine::write_bool_field(w, "descending", v.descending);
  engine::write_optional_string_field(w, "name_evidence", v.name_evidence);
  engine::write_optional_string_field(w, "date_from", v.date_from);
  engine::write_optional_string_field(w, "date_to", v.date_to);
  engine::write_bool_field(w, "unknown_date", v.unknown_date);
  engine::write_optional_string_field(w, "relation", v.relation);
  return w.end();
}

// The stamp and the full query travel together, so whoever holds the ticket can see which filters
// and order the stamp's count belongs to.
ReplyStatus write_query_ticket(JsonOut& o, const store::QueryTicket& v) {
  ObjectWriter w(o);
  engine::write_record_field(w, "stamp", v.stamp, write_query_stamp);
  engine::write_record_field(w, "query", v.query, write_candidate_query);
  return w.end();
}

// count is the number stored in the state and is not derived from the checked list, so the two are
// written independently.
ReplyStatus write_selection_state(JsonOut& o, const store::SelectionState& v) {
  ObjectWriter w(o);
  engine::write_record_field(w, "token", v.token, write_selection_token);
  engine::write_u64_field(w, "count", v.count);
  engine::write_string_list_field(w, "checked", v.checked);
  return w.end();
}

ReplyStatus write_summary_child(JsonOut& o, const store::SummaryChild& v) {
  ObjectWriter w(o);
  engine::write_string_field(w, "name", v.name);
  engine::write_u64_field(w, "checked", v.checked);
  return w.end();
}

ReplyStatus write_folder_child(JsonOut& o, const store::FolderChild& v) {
  ObjectWriter w(o);
  engine::write_string_field(w, "name", v.name);
  engine::write_u64_field(w, "count", v.count);
  engine::write_u64_field(w, "eligible", v.eligible);
  return w.end();
}

ReplyText encode_query_stamp(store::QueryStamp stamp) {
  return encode_one(stamp, write_query_stamp);
}
ReplyText encode_selection_token(store::SelectionToken token) {
  return encode_one(token, write_selection_token);
}
ReplyText encode_candidate_query(store::CandidateQuery query) {
  return encode_one(query, write_candidate_query);
}
ReplyText encode_query_ticket(store::QueryTicket ticket) {
  return encode_one(ticket, write_query_ticket);
}
ReplyText encode_summary_child(store::SummaryChild child) {
  return encode_one(child, write_summary_child);
}
ReplyText encode_folder_child(store::FolderChild child) {
  return encode_one(child, write_folder_child);
}

ReplyText encode_selection_token_reply(store::SelectionState state) {
  // Despite the function's name the whole state is written, with the token as its first member.
  // The room grows by 40 bytes for each checked entry, so 100 entries ask for 4000 extra. The
  // state is passed by reference, so reading its size in the same call is sound.
  return encode_one(state, write_selection_state, state.checked.size() * 40);
}

ReplyText encode_selection_state(std::optional<store::SelectionState> state) {
  // No selection state is answered with a bare JSON null; a state with nothing checked is still an
  // object.
  if (!state) return std::string("null");
  return encode_selection_token_reply(std::move(*state));
}

ReplyText encode_selection_summary(store::SelectionSummary summary) {
  // The counters are bare numbers, but known_bytes is a string, as byte totals are in the query
  // page too.
  return encode_one(summary, [](JsonOut& o, const store::SelectionSummary& v) {
    ObjectWriter w(o);
    engine::write_record_field(w, "token", v.token, write_selection_token);
    engine::write_record_field(w, "ticket", v.ticket, write_query_ticket);
    engine::write_string_list_field(w, "parent", v.parent);
    engine::write_record_list_field(w, "children", v.children, write_summary_child);
    engine::write_u64_field(w, "count", v.count);
    engine::write_u64_field(w, "matching", v.matching);
    engine::write_u64_field(w, "branch", v.branch);
    engine::write_u64_field(w, "raw", v.raw);
    engine::write_u64_field(w, "unknown", v.unknown);
    engine::write_string_field(w, "known_bytes", v.known_bytes);
    return w.end();
  });
}

ReplyText encode_folder_page(store::FolderPage page) {
  return encode_one(page, [](JsonOut& o, const store::FolderPage& v) {
    ObjectWriter w(o);
    engine::write_record_field(w, "stamp", v.stamp, write_query_stamp);
    engine::write_string_list_field(w, "parent", v.parent);
    engine::write_u64_field(w, "total", v.total);
    engine::write_u64_field(w, "eligible", v.eligible);
    // Taken from the page as it is, not counted from the children written next.
    engine::write_u64_field(w, "child_count", v.child_count);
    engine::write_record_list_field(w, "children", v.children, write_folder_child);
    return w.end();
  });
}

ReplyText encode_live_page(store::LivePage page) {
  // A live page carries only a stamp, without the query that a query page's ticket brings along.
  return encode_one(
      page,
      [](JsonOut& o, const store::LivePage& v) {
        ObjectWriter w(o);
        engine::write_record_field(w, "stamp", v.stamp, write_query_stamp);
        engine::write_u64_field(w, "start", v.start);
        engine::write_record_list_field(w, "rows", v.rows, write_candidate_row);
        return w.end();
      },
      page.rows.size() * ROW_BYTES);
}

ReplyText encode_query_page(store::CandidatePage page) {
  return encode_one(
      page,
      [](JsonOut& o, const store::CandidatePage& v) {
        ObjectWriter w(o);
        // The ticket comes first and repeats the query, so a page can be matched to the request
        // that it answers.
        engine::write_record_field(w, "ticket", v.ticket, write_query_ticket);
        engine::write_u64_field(w, "total", v.total);
        engine::write_u64_field(w, "eligible", v.eligible);
        engine::write_string_field(w, "known_bytes", v.known_bytes);
        engine::write_string_field(w, "session_known_bytes", v.session_known_bytes);
        engine::write_count_map_field(w, "counts", v.counts);
        engine::write_record_list_field(w, "rows", v.rows, write_candidate_row);
        return w.end();
      },
      page.rows.size() * ROW_BYTES);
}

ReplyText encode_candidate_updates(CandidateUpdates updates) {
  return encode_one(
      updates,
      [](JsonOut& o, const CandidateUpdates& v) -> ReplyStatus {
        // Written by hand as a two-element array, the revision and then the list of rows, so the
        // brackets and the comma have to be balanced here. With revision 7 the text starts with
        // [7, and ends with the outer bracket.
        o.raw("[").u64(v.revision).raw(",");
        // These rows use the indexed writer, unlike those of the pages above. If it fails, the
        // array stays unclosed, which is harmless because the failed status is returned in place
        // of a finished text.
        if (auto r = engine::write_record_list(o, v.rows, write_indexed_row); !r) return r;
        o.raw("]");
        // Without an ObjectWriter there is no end() to supply the status, so it is taken from the
        // output itself.
        return engine::reply_status(o);
      },
      updates.rows.size() * ROW_BYTES);
}

}  // namespace kld::app
