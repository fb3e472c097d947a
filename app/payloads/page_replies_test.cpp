/*
 * Fills store records by hand, encodes each one and compares the reply byte for byte with a
 * literal. Each test hands one table to expect_reply_goldens, which also has Python read the texts
 * and dump them again, so a golden must be strict JSON in compact form as well as the exact bytes.
 * STAMP and EMPTY_QUERY are spliced into larger goldens in all three tests, so a change to how a
 * stamp or an unfiltered query is written shows in many rows at once. Candidate rows are the
 * exception: their expected text comes from encode_candidate_row itself, so only their place in a
 * page is fixed here.
 */
#include "app/payloads/page_replies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/payloads/payloads_test_support.h"

namespace kld::app {
namespace {

using testing::expect_reply_goldens;
using testing::text_or_error;

// 2^64 - 1, the largest std::uint64_t. A writer going through a signed type would print -1, and
// one going through a double would print a rounded value, so the exact digits show that the number
// stays an unsigned integer.
constexpr std::uint64_t BIG = 18446744073709551615ULL;
// The text of stamp(), to be changed together with it. The session is 2^53 + 1, the first whole
// number a double cannot hold: it would come out as 9007199254740992.
const std::string STAMP =
    R"({"session":9007199254740993,"revision":18446744073709551615,"count":0})";
// A default-constructed CandidateQuery. Filters that are not set are null, but search is an empty
// text, sort already names a column and the three flags are false, so a reader cannot take null as
// the sign of "unset" for every key.
const std::string EMPTY_QUERY =
    R"({"search":"","kind":null,"origin":null,"status":null,"folder":null,"recursive":false,)"
    R"("sort":"name","descending":false,"name_evidence":null,"date_from":null,"date_to":null,)"
    R"("unknown_date":false,"relation":null})";

// The braces fill session, revision and count in declaration order, so reordering those members in
// the store would silently swap values here and break STAMP.
store::QueryStamp stamp() { return {9007199254740993ULL, BIG, 0}; }

// Sets only the id and the size, which is text and not a number; the rest keeps its defaults. The
// id is what tells two rows apart in a page.
store::CandidateRow row(std::string id) {
  store::CandidateRow r;
  r.id = std::move(id);
  r.size = "1";
  return r;
}

TEST(PageReply, StampsTokensQueriesAndTickets) {
  store::CandidateQuery full;
  // The two bytes of the accented letter must pass through as raw UTF-8, while the quotes gain a
  // backslash in the reply.
  full.search = "caf\xc3\xa9 \"x\"";
  full.kind = "Photos";
  full.origin = "Deleted";
  full.status = "Possible";
  full.folder = std::vector<std::string>{"Original Structure", "\xe6\x97\xa5"};
  full.recursive = true;
  // Not the default column, so a writer that ignored the member would print "name" and fail.
  full.sort = store::SortColumn::Taken;
  full.descending = true;
  full.name_evidence = "usn";
  full.date_from = "2020-01-01";
  full.date_to = "2020-12-31";
  full.unknown_date = true;
  full.relation = "carved";
  store::CandidateQuery empty_folder;
  // emplace() makes the optional hold an empty list. Without this call the folder would stay
  // absent and be written as null, which is a different query from one with the filter [].
  empty_folder.folder.emplace();
  empty_folder.sort = store::SortColumn::Modified;
  expect_reply_goldens({
      {"stamp above 2^53", encode_query_stamp(stamp()), STAMP},
      {"token", encode_selection_token({stamp(), BIG}),
       R"({"stamp":)" + STAMP + R"(,"version":18446744073709551615})"},
      {"query without filters", encode_candidate_query({}), EMPTY_QUERY},
      {"folder [] is not null", encode_candidate_query(empty_folder),
       R"({"search":"","kind":null,"origin":null,"status":null,"folder":[],"recursive":false,)"
       R"("sort":"modified","descending":false,"name_evidence":null,"date_from":null,)"
       R"("date_to":null,"unknown_date":false,"relation":null})"},
      {"every filter", encode_candidate_query(full),
       "{\"search\":\"caf\xc3\xa9 \\\"x\\\"\",\"kind\":\"Photos\",\"origin\":\"Deleted\","
       "\"status\":\"Possible\",\"folder\":[\"Original Structure\",\"\xe6\x97\xa5\"],"
       "\"recursive\":true,\"sort\":\"taken\",\"descending\":true,\"name_evidence\":\"usn\","
       "\"date_from\":\"2020-01-01\",\"date_to\":\"2020-12-31\",\"unknown_date\":true,"
       "\"relation\":\"carved\"}"},
      {"ticket", encode_query_ticket({stamp(), {}}),
       R"({"stamp":)" + STAMP + R"(,"query":)" + EMPTY_QUERY + "}"},
      {"summary child", encode_summary_child({"a/b", 3}), R"({"name":"a/b","checked":3})"},
      {"folder child", encode_folder_child({"x", BIG, 0}),
       R"({"name":"x","count":18446744073709551615,"eligible":0})"},
  });
}

TEST(PageReply, SelectionStatesAndSummary) {
  store::SelectionSummary summary;
  summary.token = {stamp(), 4};
  summary.ticket = {stamp(), {}};
  // One path component, giving an array of one text; a path is never joined with slashes in the
  // reply.
  summary.parent = {"Original Structure"};
  // Deliberately out of alphabetical order: the reply keeps the children as given, "b" before "a".
  summary.children = {{"b", 2}, {"a", 0}};
  // The five counts from here run 5, 4, 3, 2, 1, so two members written under each other's key
  // would show.
  summary.count = 5;
  summary.matching = 4;
  summary.branch = 3;
  summary.raw = 2;
  summary.unknown = 1;
  // 2^128 - 1. Byte totals travel as decimal text, so they may exceed what any 64-bit JSON number
  // could carry.
  summary.known_bytes = "340282366920938463463374607431768211455";
  expect_reply_goldens({
      {"nothing selected", encode_selection_token_reply({{stamp(), 0}, 0, {}}),
       R"({"token":{"stamp":)" + STAMP + R"(,"version":0},"count":0,"checked":[]})"},
      {"refresh with a state",
       encode_selection_state(store::SelectionState{{stamp(), 1}, 2, {"x", "y"}}),
       R"({"token":{"stamp":)" + STAMP + R"(,"version":1},"count":2,"checked":["x","y"]})"},
      {"refresh of a stale token", encode_selection_state(std::nullopt), "null"},
      {"summary", encode_selection_summary(summary),
       R"({"token":{"stamp":)" + STAMP + R"(,"version":4},"ticket":{"stamp":)" + STAMP +
           R"(,"query":)" + EMPTY_QUERY +
           R"(},"parent":["Original Structure"],"children":[{"name":"b","checked":2},)"
           R"({"name":"a","checked":0}],"count":5,"matching":4,"branch":3,"raw":2,"unknown":1,)"
           R"("known_bytes":"340282366920938463463374607431768211455"})"},
  });
}

TEST(PageReply, FolderLiveAndQueryPagesAndUpdates) {
  store::FolderPage folders;
  folders.stamp = stamp();
  // An empty parent path is written as [], not null.
  folders.parent = {};
  store::FolderPage with_children = folders;
  with_children.parent = {"Original Structure"};
  with_children.total = 3;
  with_children.eligible = 2;
  // Larger than the two children listed below: child_count is a member of its own and is not
  // derived from the length of the list.
  with_children.child_count = 7;
  with_children.children = {{"A", 1, 1}, {"b", 2, 1}};
  store::CandidatePage empty_page;
  empty_page.ticket = {stamp(), {}};
  empty_page.known_bytes = "0";
  empty_page.session_known_bytes = "0";
  // Copies the empty page, so the ticket carries over and only the totals, counts and rows differ.
  store::CandidatePage page = empty_page;
  page.total = 2;
  page.eligible = 1;
  page.known_bytes = "2";
  // 2^64, one more than BIG, so it fits only because this total is text.
  page.session_known_bytes = "18446744073709551616";
  // Given out of order. The reply sorts by byte value, where capitals come before small letters: D
  // is 0x44, P is 0x50 and a is 0x61, hence Documents, Photos, archives. A sort that ignored case
  // would put archives first.
  page.counts = {{"Photos", 1}, {"Documents", 1}, {"archives", BIG}};
  page.rows = {row("r1"), row("r2")};
  // Taken from the row encoder, so the goldens below check the order of the rows and the commas
  // between them, not the keys inside a row.
  const std::string r1 = text_or_error(encode_candidate_row(row("r1")));
  const std::string r2 = text_or_error(encode_candidate_row(row("r2")));
  // An update list is nested arrays without keys: the revision first, then [index,row] pairs. With
  // no rows, {41, {}} still gives the revision and an empty list, "[41,[]]".
  expect_reply_goldens({
      {"folder without children", encode_folder_page(folders),
       R"({"stamp":)" + STAMP +
           R"(,"parent":[],"total":0,"eligible":0,"child_count":0,"children":[]})"},
      {"folder page", encode_folder_page(with_children),
       R"({"stamp":)" + STAMP +
           R"(,"parent":["Original Structure"],"total":3,"eligible":2,"child_count":7,)"
           R"("children":[{"name":"A","count":1,"eligible":1},{"name":"b","count":2,)"
           R"("eligible":1}]})"},
      {"empty live page", encode_live_page({stamp(), BIG, {}}),
       R"({"stamp":)" + STAMP + R"(,"start":18446744073709551615,"rows":[]})"},
      {"live page", encode_live_page({stamp(), 5, {row("r1"), row("r2")}}),
       R"({"stamp":)" + STAMP + R"(,"start":5,"rows":[)" + r1 + "," + r2 + "]}"},
      {"empty query page", encode_query_page(empty_page),
       R"({"ticket":{"stamp":)" + STAMP + R"(,"query":)" + EMPTY_QUERY +
           R"(},"total":0,"eligible":0,"known_bytes":"0","session_known_bytes":"0",)"
           R"("counts":{},"rows":[]})"},
      {"query page, counts in byte order", encode_query_page(page),
       R"({"ticket":{"stamp":)" + STAMP + R"(,"query":)" + EMPTY_QUERY +
           R"(},"total":2,"eligible":1,"known_bytes":"2",)"
           R"("session_known_bytes":"18446744073709551616","counts":{"Documents":1,"Photos":1,)"
           R"("archives":18446744073709551615},"rows":[)" +
           r1 + "," + r2 + "]}"},
      {"nothing new since", encode_candidate_updates({41, {}}), "[41,[]]"},
      {"updates", encode_candidate_updates({BIG, {{0, row("r1")}, {BIG, row("r2")}}}),
       "[18446744073709551615,[[0," + r1 + "],[18446744073709551615," + r2 + "]]]"},
  });
}

}  // namespace
}  // namespace kld::app
