/*
 * Drives the selection and query commands through a dispatcher with JSON text, as a caller would,
 * and compares whole replies or error texts. The harness holds a small set of rows whose folders,
 * sizes and recoverability give each count a distinct cause. Stamps are built from the harness's
 * own record, so a test makes one stale by shifting its revision or by changing the record
 * afterwards. The query tests use a fresh harness per state, while the paged selection test runs
 * one long sequence in which each step relies on the version left by those before.
 */
#include "app/command/selection_cmd.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/command/result_commands_test_support.h"

namespace kld::app {
namespace {

using store::testing::id_text;
using testing::CommandHarness;
using testing::file_entry;
using testing::ok_text;

// Constructing it wires the commands into the inherited dispatcher, so `call` can reach them at
// once.
struct SelectionHarness : CommandHarness {
  SelectionHarness() { wire_selection_commands(dispatcher); }
  // Rows 1 and 3 under A, 2 under B, 4 not recoverable, 5 known from the
  // change journal only.
  void five_rows() {
    // Rows 4 and 5 sit in folder A so that its row count and its eligible count differ: 4 rows, of
    // which 1 and 3 can be selected.
    auto gone = file_entry(4, "gone.txt", {"Original Structure", "A"});
    gone.row.recoverable = false;
    auto journal = testing::journal_only_entry(5, "j.txt", {"Original Structure", "A"});
    // Row 3's size text is not a number, so a sum of known sizes has to cope with it.
    set_rows({file_entry(1, "a.txt", {"Original Structure", "A"}, "10"),
              file_entry(2, "b.NEF", {"Original Structure", "B"}, "20"),
              file_entry(3, "c.txt", {"Original Structure", "A"}, "x"), gone, journal});
  }
  // Writes the record's present stamp as JSON, with the revision moved by `revision_step`; 0 gives
  // a stamp the commands accept. The guard ends with the function, which matters because the
  // commands take the same lock.
  std::string stamp_with(std::uint64_t revision_step) {
    auto guard = app->mutex.lock();
    return fmt::format(R"({{"session":{},"revision":{},"count":{}}})", app->state.session,
                       app->state.candidate_revision + revision_step, app->store->size());
  }
};

// Builds the exact text an id list reply should have. The opening bracket makes the length 1, so a
// comma is written from the second id on.
std::string ids_json(std::initializer_list<int> ns) {
  std::string out = "[";
  for (int n : ns) out += (out.size() > 1 ? "," : "") + ("\"" + id_text(n) + "\"");
  return out + "]";
}

// The four read commands with a stamp taken `step` revisions ahead.
std::vector<std::pair<std::string, std::string>> four_queries(const std::string& stamp) {
  // The order is fixed: the cases below match their expected replies to these queries by index.
  // The last one carries its stamp inside a ticket, the other three directly.
  return {
      {"query_candidate_page", R"({"expected":)" + stamp + R"(,"query":{},"start":0,"limit":10})"},
      {"query_folder_page", R"({"expected":)" + stamp + R"(,"parent":[],"start":0,"limit":10})"},
      {"query_branch_selection",
       R"({"expected":)" + stamp + R"(,"parent":[],"start":0,"limit":10})"},
      {"query_candidate_selection",
       R"({"ticket":{"stamp":)" + stamp + R"(,"query":{}},"start":0,"limit":10})"},
  };
}

// Runs the four queries in each state that should stop them, or some of them, and checks which
// refusal each one gives.
TEST(QueryCmd, StampsAndSettledSessionGuardEveryQuery) {
  struct Case {
    std::string what;
    std::function<void(SelectionHarness&)> setup;
    // 0 leaves the stamp equal to the session's, and 1 makes the revision differ, which is enough
    // because stamps are compared for equality.
    std::uint64_t step;
    std::vector<std::string> replies;  // error texts, or "ok"
  };
  // Changes nothing, for the case where the stamp alone is at fault.
  const auto settled = [](SelectionHarness&) {};
  const std::vector<Case> cases = {
      {"a stamp one revision old",
       settled,
       1,
       {"Stale candidate query", "Stale candidate query", "Stale candidate query",
        "Stale candidate query"}},
      {"a scan runs", [](SelectionHarness& h) { h.app->scan_control = new_scan_control(); }, 0,
       std::vector<std::string>(4, "Candidate queries require a settled session")},
      {"a recovery runs", [](SelectionHarness& h) { h.app->candidate_work = true; }, 0,
       std::vector<std::string>(4, "Candidate queries require a settled session")},
      {"the source disconnected: pages still answer",
       [](SelectionHarness& h) { h.app->source_identity_unavailable = true; },
       0,
       {"ok", "ok", "Source identity unavailable", "Source identity unavailable"}},
      {"another session", [](SelectionHarness& h) { h.app->state.session = 7; }, 0,
       std::vector<std::string>(4, "Scan session changed")},
  };
  // A new harness for each case keeps one case's flags from leaking into the next.
  for (const Case& c : cases) {
    SelectionHarness h;
    h.five_rows();
    // The stamp has to be taken before `setup`. Taken after it, the "another session" case would
    // carry session 7 and match.
    const auto queries = four_queries(h.stamp_with(c.step));
    c.setup(h);
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const CommandReply r = h.call(queries[i].first, queries[i].second);
      // A success is reduced to "ok", since reply contents are checked in the next test; a failure
      // is compared by its full text.
      EXPECT_EQ(r.ok ? "ok" : r.text, c.replies[i]) << c.what << ": " << queries[i].first;
    }
  }
}

// Checks exact replies on a settled session: windows of id lists, folder counts, and the
// difference between a query that does not decode and one that decodes but is invalid.
TEST(QueryCmd, PagesAndIdListsOfASettledSession) {
  SelectionHarness h;
  h.five_rows();
  const std::string s = h.stamp_with(0);
  // A path of 129 names, sent with a current stamp, so the refusal is due to its depth. The two
  // commands word that refusal differently.
  const std::string deep = [] {
    std::string p = "[";
    for (int i = 0; i < 129; ++i) p += std::string(i ? "," : "") + "\"d\"";
    return p + "]";
  }();
  struct Case {
    std::string what;
    std::string command;
    std::string args;
    std::string reply;
  };
  // In the branch case, folder A has selectable rows 1 and 3, and start 1 skips the first, leaving
  // 3. In the two bad queries, 30 February passes decoding as text and is refused by the query
  // itself, while the sort "Name" fails in decoding because the variant names are lower case.
  const std::vector<Case> cases = {
      {"every selectable row under the root", "query_branch_selection",
       R"({"expected":)" + s + R"(,"parent":[],"start":0,"limit":10})", ids_json({1, 2, 3})},
      {"a branch, skipping one", "query_branch_selection",
       R"({"expected":)" + s + R"(,"parent":["Original Structure","A"],"start":1,"limit":10})",
       ids_json({3})},
      {"limit 0", "query_candidate_selection",
       R"({"ticket":{"stamp":)" + s + R"(,"query":{}},"start":0,"limit":0})", "[]"},
      {"129 folder names, branch", "query_branch_selection",
       R"({"expected":)" + s + R"(,"parent":)" + deep + R"(,"start":0,"limit":10})",
       "error: Stale candidate query"},
      {"129 folder names, folder page", "query_folder_page",
       R"({"expected":)" + s + R"(,"parent":)" + deep + R"(,"start":0,"limit":10})",
       "error: Invalid or stale folder query"},
      {"folder page of the structure", "query_folder_page",
       R"({"expected":)" + s + R"(,"parent":["Original Structure"],"start":0,"limit":10})",
       R"({"stamp":)" + s +
           R"(,"parent":["Original Structure"],"total":5,"eligible":3,"child_count":2,)"
           R"("children":[{"name":"A","count":4,"eligible":2},{"name":"B","count":1,"eligible":1}]})"},
      {"an invalid query", "query_candidate_page",
       R"({"expected":)" + s + R"(,"query":{"date_from":"2024-02-30"},"start":0,"limit":1})",
       "error: Invalid candidate query"},
      {"a query record that does not decode", "query_candidate_page",
       R"({"expected":)" + s + R"(,"query":{"sort":"Name"},"start":0,"limit":1})",
       "error: invalid args `query` for command `query_candidate_page`: unknown variant `Name`, "
       "expected one of `name`, `size`, `modified`, `taken`"},
  };
  // ok_text puts "error: " before a refusal, so one expected string covers both outcomes.
  for (const Case& c : cases) EXPECT_EQ(ok_text(h.call(c.command, c.args)), c.reply) << c.what;
  // Starting at row 3 shows that the totals describe the whole match and not just the returned
  // window.
  const CommandReply page = h.call("query_candidate_page",
                                   R"({"expected":)" + s + R"(,"query":{},"start":3,"limit":10})");
  ASSERT_TRUE(page.ok) << page.text;
  // The byte sum is not limited to the 3 eligible rows: sizes 10 and 20 make only 30 of the 230,
  // and row 3 has no numeric size.
  EXPECT_NE(page.text.find(R"("total":5,"eligible":3,"known_bytes":"230")"), std::string::npos)
      << page.text;
}

// One row more than a page may hold, with a limit far above it, shows that the list is cut at 4000
// and that the next start picks up the remainder.
TEST(QueryCmd, IdListsStopAtFourThousand) {
  SelectionHarness h;
  std::vector<store::CandidateEntry> rows;
  // Numbering starts at 1, so the row at position 4000 has number 4001, which is the id expected
  // from the second call.
  for (std::uint64_t n = 1; n <= 4001; ++n) rows.push_back(file_entry(n, "f.txt"));
  h.set_rows(std::move(rows));
  const std::string s = h.stamp_with(0);
  // Counts the commas and adds one; the empty list needs its own case because it has no comma but
  // would count as 1. This works as long as the ids contain no commas.
  const auto count_ids = [](const std::string& text) {
    return std::count(text.begin(), text.end(), ',') + (text == "[]" ? 0 : 1);
  };
  const CommandReply first = h.call(
      "query_branch_selection", R"({"expected":)" + s + R"(,"parent":[],"start":0,"limit":10000})");
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_EQ(count_ids(first.text), 4000);
  // Uses the ticket query where the first call used the branch query, so the two must agree on row
  // order for the expected id to come out.
  const CommandReply rest =
      h.call("query_candidate_selection",
             R"({"ticket":{"stamp":)" + s + R"(,"query":{}},"start":4000,"limit":10000})");
  EXPECT_EQ(ok_text(rest), ids_json({4001}));
}

// Follows one selection through its versions: a reset gives 1, and two updates give 2 and 3. Later
// steps are refusals or reads, so the version stays at 3.
TEST(PagedSelectionCmd, TokensVersionsAndProjections) {
  SelectionHarness h;
  h.five_rows();
  const std::string s = h.stamp_with(0);
  // The stamp stays the same throughout, because changing the selection does not move the
  // candidate revision; only the version tells tokens apart.
  const auto token = [&](int version) {
    return R"({"stamp":)" + s + R"(,"version":)" + std::to_string(version) + "}";
  };
  // The reply expected from reset, page, update and a successful refresh. `count` covers the whole
  // selection, while `checked` holds only the ids asked about.
  const auto state = [&](int version, int count, const std::string& checked) {
    return R"({"token":)" + token(version) + R"(,"count":)" + std::to_string(count) +
           R"(,"checked":)" + checked + "}";
  };
  // 501 ids are refused as too many. They are sent with a "clear" scope, which would empty the
  // selection if it were applied before the ids were counted.
  std::string many = "[";
  for (int i = 0; i < 501; ++i) many += std::string(i ? "," : "") + "\"x\"";
  many += "]";
  struct Step {
    std::string what;
    std::string command;
    std::string args;
    std::string reply;
  };
  const std::string a = "\"" + id_text(1) + "\"";
  // The steps depend on their order. Checking row 1 again leaves the count at 2 yet moves the
  // version to 3. An id asked for twice comes back twice, and an unknown one is dropped. In the
  // summary, rows 1 and 2 are checked, one under each child, and their sizes 10 and 20 give 30
  // known bytes.
  const std::vector<Step> steps = {
      {"no selection yet", "paged_selection_page", R"({"expected":)" + token(1) + R"(,"ids":[]})",
       "error: Stale paged selection"},
      {"reset", "reset_paged_selection", R"({"expected":)" + s + "}", state(1, 0, "[]")},
      {"rows checked", "update_paged_selection",
       R"({"expected":)" + token(1) + R"(,"scope":{"kind":"rows","ids":[)" + a + ",\"" +
           id_text(2) + R"("]},"check":true,"ids":[)" + a + "]}",
       state(2, 2, "[" + a + "]")},
      {"the same again takes a new version", "update_paged_selection",
       R"({"expected":)" + token(2) + R"(,"scope":{"kind":"rows","ids":[)" + a +
           R"(]},"check":true,"ids":[]})",
       state(3, 2, "[]")},
      {"the older token is refused", "paged_selection_page",
       R"({"expected":)" + token(2) + R"(,"ids":[]})", "error: Stale paged selection"},
      {"repeated and unknown ids projected", "paged_selection_page",
       R"({"expected":)" + token(3) + R"(,"ids":[)" + a + "," + a + R"(,"nope"]})",
       state(3, 2, "[" + a + "," + a + "]")},
      {"501 projection ids before anything changes", "update_paged_selection",
       R"({"expected":)" + token(3) + R"(,"scope":{"kind":"clear"},"check":true,"ids":)" + many +
           "}",
       "error: Too many selection projection IDs"},
      {"an unselectable id changes nothing", "update_paged_selection",
       R"({"expected":)" + token(3) + R"(,"scope":{"kind":"rows","ids":[")" + id_text(4) +
           R"("]},"check":true,"ids":[]})",
       "error: Selection contains unavailable ID"},
      {"still version 3", "paged_selection_page", R"({"expected":)" + token(3) + R"(,"ids":[]})",
       state(3, 2, "[]")},
      {"refresh with the current stamp", "refresh_paged_selection",
       R"({"expected":)" + token(3) + R"(,"current":)" + s + R"(,"ids":[]})", state(3, 2, "[]")},
      {"refresh of an old version is null", "refresh_paged_selection",
       R"({"expected":)" + token(1) + R"(,"current":)" + s + R"(,"ids":[]})", "null"},
      {"a summary naming a child twice", "paged_selection_summary",
       R"({"expected":)" + token(3) + R"(,"ticket":{"stamp":)" + s +
           R"(,"query":{}},"parent":["Original Structure"],"children":["A","A"]})",
       "error: Invalid or stale selection summary"},
      {"the summary", "paged_selection_summary",
       R"({"expected":)" + token(3) + R"(,"ticket":{"stamp":)" + s +
           R"(,"query":{}},"parent":["Original Structure"],"children":["A","B"]})",
       R"({"token":)" + token(3) + R"(,"ticket":{"stamp":)" + s +
           R"(,"query":{"search":"","kind":null,"origin":null,"status":null,"folder":null,)"
           R"("recursive":false,"sort":"name","descending":false,"name_evidence":null,)"
           R"("date_from":null,"date_to":null,"unknown_date":false,"relation":null}},)"
           R"("parent":["Original Structure"],"children":[{"name":"A","checked":1},)"
           R"({"name":"B","checked":1}],"count":2,"matching":2,"branch":2,"raw":1,"unknown":0,)"
           R"("known_bytes":"30"})"},
  };
  // A failed step does not stop the loop, so after a wrong version later steps may fail too; the
  // first message is the one to read.
  for (const Step& st : steps) EXPECT_EQ(ok_text(h.call(st.command, st.args)), st.reply) << st.what;
  // A running scan makes every selection command wait.
  h.app->scan_control = new_scan_control();
  // Reset needs no token and the stamp is still current, so the running scan is the one reason
  // left for the refusal.
  EXPECT_EQ(ok_text(h.call("reset_paged_selection", R"({"expected":)" + s + "}")),
            "error: Candidate queries require a settled session");
}

}  // namespace
}  // namespace kld::app
