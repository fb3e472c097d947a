/*
 * Answers the paged browsing and selection commands by checking the caller's stamp or token
 * against the session, calling the store function that does the work and turning its result into
 * JSON. The query commands each run these steps themselves, while the selection commands share
 * them through on_current_selection. The shared state is the application record: its store, its
 * live rows and its selection. Arguments are decoded before the lock is taken, so a malformed call
 * is refused whatever state the session is in. A dispatcher can route these command names here
 * once wire_selection_commands has run on it.
 */
#include "app/command/selection_cmd.h"

#include <optional>
#include <string>
#include <utility>

#include "app/payloads/argument_records.h"
#include "app/payloads/page_replies.h"
#include "app/shell/source_ticket.h"
#include "engine/store/candidate_pages.h"
#include "engine/store/folder_pages.h"
#include "engine/store/selection_commands.h"
#include "engine/store/selection_summary.h"

namespace kld::app {

namespace {

using kld::store::QueryStamp;

// Sent when the session is still the caller's but the rest of the stamp differs, for instance
// after a new revision.
constexpr std::string_view STALE_CANDIDATE_QUERY = "Stale candidate query";
// Refuses the id lists while the flag is set; the row and folder pages do not test it and still
// answer.
constexpr std::string_view SOURCE_IDENTITY_UNAVAILABLE = "Source identity unavailable";

// A record argument, decoded in its turn with the others.
template <class T>
std::expected<T, std::string> record_arg(const CommandCall& call, std::string_view key) {
  const T* r = call.args.record<T>(key);
  if (r == nullptr)  // the table makes these required; kept for safety
    return std::unexpected(invalid_args_text(key, call.args.spec().name,
                                             "command " + std::string(call.args.spec().name) +
                                                 " missing required key " + std::string(key)));
  // The record is copied out, so the caller holds a value that does not depend on the decoded
  // arguments.
  return *r;
}

// Turns an encoder's result into a command's answer; an encoding failure becomes an error text
// with its own prefix, which tells it apart from a refusal by the store.
template <class T>
CommandResult reply(const std::expected<T, engine::JsonError>& text) {
  if (!text) return std::unexpected("JSON error: " + text.error().message());
  return *text;
}

// Writes the ids as a JSON array in the order given; no ids give "[]", not an error.
CommandResult id_list(const std::vector<std::string>& ids) {
  return reply(engine::encode_reply([&](engine::JsonOut& o) { engine::write_text_list(o, ids); }));
}

// Chooses the source of a page: true means the live list, false the store. The null test must come
// first because the size is read through the pointer. A count of 0 or an empty list falls back to
// the store.
bool live_rows_held(const AppStateInner& app) {
  return app.live_rows && app.live_candidate_count != 0 && app.live_rows->size() != 0;
}

// The settled snapshot of the caller's session, equal to `expected`.
std::expected<QueryStamp, std::string> current_stamp(const AppStateInner& app,
                                                     const QueryStamp& expected) {
  // This comes before the comparison so that another session, or one that is not settled, is
  // reported with its own text instead of as a stale query.
  auto snapshot = settled_session_snapshot(app, expected.session);
  if (!snapshot) return std::unexpected(snapshot.error());
  // The test is equality, not order, so a stamp whose revision is ahead of the session's is
  // refused just like one behind it.
  if (!(*snapshot == expected)) return std::unexpected(std::string(STALE_CANDIDATE_QUERY));
  return *snapshot;
}

// Both records are decoded in turn, so when both are bad the caller hears about `expected` first.
CommandResult query_candidate_page(const CommandCall& call) {
  auto expected = record_arg<QueryStamp>(call, "expected");
  if (!expected) return std::unexpected(expected.error());
  auto query = record_arg<store::CandidateQuery>(call, "query");
  if (!query) return std::unexpected(query.error());
  const std::uint64_t start = call.args.number("start");
  const std::uint64_t limit = call.args.number("limit");
  AppStateInner& app = *call.context->app;
  auto guard = lock_app(app);
  if (!guard) return std::unexpected(guard.error());
  if (auto c = current_stamp(app, *expected); !c) return std::unexpected(c.error());
  // The choice is made under the same lock as the query, so the list cannot be swapped between the
  // two by another holder of the lock.
  auto page = live_rows_held(app)
                  ? store::query_live_candidates(*app.live_rows, *expected, *query, start, limit)
                  : store::query_store_candidates(*app.store, *expected, *query, start, limit);
  if (!page) return std::unexpected(page.error().message());
  // The JSON is built while the guard is still alive; it is released when the function returns.
  return reply(encode_query_page(std::move(*page)));
}

// Works like query_candidate_page, with a folder path in place of a query. An empty `parent`
// stands for the root.
CommandResult query_folder_page(const CommandCall& call) {
  auto expected = record_arg<QueryStamp>(call, "expected");
  if (!expected) return std::unexpected(expected.error());
  const auto& parent = call.args.texts("parent");
  const std::uint64_t start = call.args.number("start");
  const std::uint64_t limit = call.args.number("limit");
  AppStateInner& app = *call.context->app;
  auto guard = lock_app(app);
  if (!guard) return std::unexpected(guard.error());
  if (auto c = current_stamp(app, *expected); !c) return std::unexpected(c.error());
  auto page = live_rows_held(app)
                  ? store::live_folder_page(*app.live_rows, *expected, parent, start, limit)
                  : store::store_folder_page(*app.store, *expected, parent, start, limit);
  if (!page) return std::unexpected(page.error().message());
  return reply(encode_folder_page(std::move(*page)));
}

// Lists ids for a query ticket. Only the ticket's session is checked here; the store function
// receives both the fresh snapshot and the ticket, and a ticket with an old revision is refused
// there. Ids come from the store even when live rows are held.
CommandResult query_candidate_selection(const CommandCall& call) {
  auto ticket = record_arg<store::QueryTicket>(call, "ticket");
  if (!ticket) return std::unexpected(ticket.error());
  const std::uint64_t start = call.args.number("start");
  const std::uint64_t limit = call.args.number("limit");
  AppStateInner& app = *call.context->app;
  auto guard = lock_app(app);
  if (!guard) return std::unexpected(guard.error());
  auto snapshot = settled_session_snapshot(app, ticket->stamp.session);
  if (!snapshot) return std::unexpected(snapshot.error());
  // Tested after the snapshot, so a running scan or a changed session is the error reported when
  // both apply.
  if (app.source_identity_unavailable)
    return std::unexpected(std::string(SOURCE_IDENTITY_UNAVAILABLE));
  auto ids = store::query_selection_page(*app.store, *snapshot, *ticket, start, limit);
  if (!ids) return std::unexpected(ids.error().message());
  return id_list(*ids);
}

// The same as query_candidate_selection, but for the rows under a folder path rather than those
// matching a query.
CommandResult query_branch_selection(const CommandCall& call) {
  auto expected = record_arg<QueryStamp>(call, "expected");
  if (!expected) return std::unexpected(expected.error());
  const auto& parent = call.args.texts("parent");
  const std::uint64_t start = call.args.number("start");
  const std::uint64_t limit = call.args.number("limit");
  AppStateInner& app = *call.context->app;
  auto guard = lock_app(app);
  if (!guard) return std::unexpected(guard.error());
  auto snapshot = settled_session_snapshot(app, expected->session);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (app.source_identity_unavailable)
    return std::unexpected(std::string(SOURCE_IDENTITY_UNAVAILABLE));
  // The caller's stamp and the snapshot both go in, since only the session has been compared so
  // far; the store function refuses a stamp that differs in the rest.
  auto ids =
      store::query_branch_selection_page(*app.store, *expected, *snapshot, parent, start, limit);
  if (!ids) return std::unexpected(ids.error().message());
  return id_list(*ids);
}

// The token always travels under the key "expected". It holds a stamp and a version, and the
// commands below use the stamp for the session check and leave the version to the store.
std::expected<store::SelectionToken, std::string> token_arg(const CommandCall& call) {
  return record_arg<store::SelectionToken>(call, "expected");
}

// The key is a parameter because a refresh sends its stamp as "current", while a reset sends it as
// "expected".
std::expected<QueryStamp, std::string> stamp_arg(const CommandCall& call, std::string_view key) {
  return record_arg<QueryStamp>(call, key);
}

// Under the lock, with the caller's stamp proven current: `op(app, stamp)`'s
// answer written by `encode`.
template <class Op, class Encode>
CommandResult on_current_selection(const CommandCall& call, const QueryStamp& stamp, Op&& op,
                                   Encode&& encode) {
  AppStateInner& app = *call.context->app;
  auto guard = lock_app(app);
  if (!guard) return std::unexpected(guard.error());
  // Must succeed before `op` runs, because `op` may change the selection. The stamp it returns,
  // not the caller's, is what `op` receives.
  auto current = check_paged_selection_stamp(app, stamp);
  if (!current) return std::unexpected(current.error());
  // `op` runs at once, under the lock, so the callers' lambdas may capture their local arguments
  // by reference.
  auto answer = op(app, *current);
  if (!answer) return std::unexpected(answer.error().message());
  return reply(encode(std::move(*answer)));
}

// Shared by reset, page and update, which all answer with a selection state: token, count and
// checked ids.
const auto token_reply = [](store::SelectionState state) {
  return encode_selection_token_reply(std::move(state));
};

// Takes a bare stamp instead of a token, since this is how a caller gets its first token: before a
// reset there is no version to quote.
CommandResult reset_paged_selection(const CommandCall& call) {
  auto expected = stamp_arg(call, "expected");
  if (!expected) return std::unexpected(expected.error());
  return on_current_selection(
      call, *expected,
      [](AppStateInner& app, const QueryStamp& current) {
        // The store:: prefix matters: the command in this file has the same name.
        return store::reset_paged_selection(app.selection, *app.store, current);
      },
      token_reply);
}

// Reports which of `ids` are checked without changing the selection, so the version in the token
// stays as it was.
CommandResult paged_selection_page(const CommandCall& call) {
  auto token = token_arg(call);
  if (!token) return std::unexpected(token.error());
  const auto& ids = call.args.texts("ids");
  return on_current_selection(
      call, token->stamp,
      [&](AppStateInner& app, const QueryStamp& current) {
        return store::paged_selection_page(app.selection, *app.store, current, *token, ids);
      },
      token_reply);
}

// Brings a token to the session's present stamp. The check is made on `current`, not on the
// token's own stamp, so a token from an earlier revision can get as far as the store. A version
// that no longer matches is answered with null rather than an error.
CommandResult refresh_paged_selection(const CommandCall& call) {
  auto token = token_arg(call);
  if (!token) return std::unexpected(token.error());
  auto stamp = stamp_arg(call, "current");
  if (!stamp) return std::unexpected(stamp.error());
  const auto& ids = call.args.texts("ids");
  return on_current_selection(
      call, *stamp,
      [&](AppStateInner& app, const QueryStamp& current) {
        return store::refresh_paged_selection(app.selection, *app.store, current, *token, ids);
      },
      [](auto state) { return encode_selection_state(std::move(state)); });
}

// Checks or unchecks the rows named by `scope`. `ids` does not choose what changes; it only asks
// which of those ids are checked afterwards. With two rows in the scope and one of them in `ids`,
// the count is 2 and one id comes back.
CommandResult update_paged_selection(const CommandCall& call) {
  auto token = token_arg(call);
  if (!token) return std::unexpected(token.error());
  auto scope = record_arg<store::SelectionScope>(call, "scope");
  if (!scope) return std::unexpected(scope.error());
  const bool check = call.args.flag("check");
  const auto& ids = call.args.texts("ids");
  return on_current_selection(
      call, token->stamp,
      [&](AppStateInner& app, const QueryStamp& current) {
        return store::update_paged_selection(app.selection, *app.store, current, *token, *scope,
                                             check, ids);
      },
      token_reply);
}

// Counts the checked rows against a query ticket and a folder with its named children. The token's
// stamp is checked here; the ticket is passed on for the store function to judge.
CommandResult paged_selection_summary(const CommandCall& call) {
  auto token = token_arg(call);
  if (!token) return std::unexpected(token.error());
  auto ticket = record_arg<store::QueryTicket>(call, "ticket");
  if (!ticket) return std::unexpected(ticket.error());
  const auto& parent = call.args.texts("parent");
  const auto& children = call.args.texts("children");
  return on_current_selection(
      call, token->stamp,
      [&](AppStateInner& app, const QueryStamp& current) {
        return store::paged_selection_summary(app.selection, *app.store, current, *token, *ticket,
                                              parent, children);
      },
      [](auto summary) { return encode_selection_summary(std::move(summary)); });
}

}  // namespace

// The strings are the names callers send, so changing one breaks its callers even though the code
// still compiles.
void wire_selection_commands(Dispatcher& dispatcher) {
  dispatcher.wire("query_candidate_page", query_candidate_page);
  dispatcher.wire("query_folder_page", query_folder_page);
  dispatcher.wire("query_candidate_selection", query_candidate_selection);
  dispatcher.wire("query_branch_selection", query_branch_selection);
  dispatcher.wire("reset_paged_selection", reset_paged_selection);
  dispatcher.wire("paged_selection_page", paged_selection_page);
  dispatcher.wire("refresh_paged_selection", refresh_paged_selection);
  dispatcher.wire("update_paged_selection", update_paged_selection);
  dispatcher.wire("paged_selection_summary", paged_selection_summary);
}

}  // namespace kld::app
