/*
 * Holds the command table and the argument decoder to fixed expectations, using literal names and
 * JSON texts. EXPECTED is the shared reference: one test walks it beside command_table(), and
 * another dispatches each of its rows with an empty object. The decoding tests go round the
 * dispatcher: find_command gives the row, and decode_command_args reads the JSON against it,
 * yielding either values looked up by key or a single refusal text. id_list and sample_value build
 * the valid JSON around the one thing a case tries. The tests share only constant data, so they
 * may run in any order; a new row, or a changed name, mode or key count, has to be made here too.
 */
#include "app/command/command_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/command/dispatcher.h"

namespace kld::app {
namespace {

// The command list as the front end knows it: name, mode, the first key that
// must be present ("" when none must) and how many JSON keys it reads.
struct Row {
  const char* name;
  // Spelled "async" or "sync"; the test turns the table's CommandMode into the same words and
  // compares the text.
  const char* mode;
  // The first required key in table order, which need not be the command's first argument:
  // set_cache_settings reads the optional folder first, yet an empty object is refused on
  // autosave.
  const char* first_required;
  // Counts optional keys as well. start_scan has 7 (sourceId, mode, formats, profile,
  // continueSession, resumeCoverage, usnJournal), though sourceId and mode alone are enough to
  // decode.
  std::size_t keys;
};

// Rows are matched to command_table() by position, so they must stand in the table's order: a row
// inserted in only one of the two shifts all that follow it.
constexpr Row EXPECTED[] = {
    {"list_sources", "async", "", 0},
    {"open_disk_image", "async", "path", 1},
    {"open_image", "async", "path", 1},
    {"open_acquisition_image", "async", "path", 1},
    {"open_split_image", "async", "path", 3},
    {"open_vhd_image", "async", "path", 1},
    {"open_vhdx_image", "async", "path", 1},
    {"open_vmdk_image", "async", "path", 1},
    {"open_ewf_image", "async", "path", 1},
    {"start_scan", "async", "sourceId", 7},
    {"get_scan_state", "async", "", 0},
    {"pause_scan", "async", "", 0},
    {"resume_scan", "async", "", 0},
    {"cancel_scan", "async", "", 0},
    {"list_candidates", "async", "session", 3},
    {"list_candidate_updates", "async", "session", 2},
    {"live_candidate_page", "async", "session", 3},
    {"query_candidate_page", "async", "expected", 4},
    {"query_candidate_selection", "async", "ticket", 3},
    {"query_folder_page", "async", "expected", 4},
    {"query_branch_selection", "async", "expected", 4},
    {"reset_paged_selection", "async", "expected", 1},
    {"paged_selection_page", "async", "expected", 2},
    {"refresh_paged_selection", "async", "expected", 3},
    {"paged_selection_summary", "async", "expected", 4},
    {"update_paged_selection", "async", "expected", 4},
    {"preview_candidate", "async", "session", 7},
    {"thumbnail_candidate", "async", "session", 7},
    {"cancel_thumbnail", "async", "session", 2},
    {"inspect_candidate", "async", "session", 2},
    {"compare_candidates", "async", "session", 3},
    {"extract_photo_batch", "async", "session", 4},
    {"validate_raw_files", "async", "session", 3},
    {"check_destination", "async", "session", 2},
    {"recover_files", "async", "session", 11},
    {"recover_salvaged", "async", "session", 6},
    {"save_session", "async", "", 1},
    {"open_session", "async", "path", 1},
    {"cache_settings", "async", "", 0},
    {"set_cache_settings", "async", "autosave", 2},
    {"list_saved_sessions", "async", "", 0},
    {"delete_saved_session", "async", "path", 1},
    {"session_cache_path", "async", "session", 1},
    {"open_session_cache_location", "async", "session", 1},
    {"close_when_idle", "async", "", 0},
    {"read_storage_health", "async", "sourceId", 4},
    {"read_ext_evidence", "async", "sourceId", 3},
    {"inspect_ext_preview_admission", "async", "sourceId", 4},
    {"read_ext_preview_range", "async", "sourceId", 4},
    {"save_ext_review_session", "async", "sourceId", 5},
    {"restore_ext_review_session", "async", "sourceId", 3},
    {"recover_ext_review_file", "async", "sourceId", 5},
    {"start_reconstruction", "async", "session", 3},
    {"preview_reconstruction", "async", "session", 4},
    {"compare_reconstruction", "async", "session", 5},
    {"find_lost_partitions", "async", "sourceId", 5},
    {"select_lost_partition", "async", "ticket", 4},
    {"check_acquisition_destination", "async", "sourceId", 3},
    {"split_input_available", "async", "", 0},
    {"vhd_input_available", "async", "", 0},
    {"vhdx_input_available", "async", "", 0},
    {"vmdk_input_available", "async", "", 0},
    {"ewf_input_available", "async", "", 0},
    {"start_acquisition", "sync", "sourceId", 4},
    {"control_acquisition", "sync", "ticket", 2},
    {"acquisition_status", "sync", "ticket", 1},
    {"storage_health_context", "sync", "sourceId", 2},
    {"cancel_storage_health", "sync", "request", 1},
    {"cancel_ext_evidence", "sync", "request", 1},
    {"discard_ext_evidence", "sync", "reviewId", 1},
    {"cancel_reconstruction", "sync", "session", 2},
    {"discard_reconstruction", "sync", "session", 2},
    {"reconstruction_candidate_available", "sync", "session", 2},
    {"discard_partition_report", "sync", "ticket", 1},
    {"open_project_link", "sync", "kind", 1},
    {"set_completion_notifications", "sync", "enabled", 2},
    {"raw_decoder_available", "sync", "", 0},
    {"reconstruction_available", "sync", "", 0},
    {"ext_evidence_available", "sync", "", 0},
    {"ext_preview_available", "sync", "", 0},
    {"ext_session_recovery_available", "sync", "", 0},
    {"acquisition_available", "sync", "", 0},
    {"virtual_partition_available", "sync", "", 0},
};

TEST(CommandTable, MatchesTheFrontEndsList) {
  const auto table = command_table();
  // Fatal on purpose: the loop indexes EXPECTED by the table's size, so a longer table would read
  // past the end of the array.
  ASSERT_EQ(table.size(), std::size(EXPECTED));
  std::size_t async = 0, probes = 0;
  std::set<std::string> names;
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(EXPECTED[i].name);
    EXPECT_EQ(table[i].name, EXPECTED[i].name);
    EXPECT_EQ(table[i].mode == CommandMode::Async ? "async" : "sync",
              std::string(EXPECTED[i].mode));
    EXPECT_EQ(table[i].args.size(), EXPECTED[i].keys);
    // Compares addresses, not contents: the lookup has to return the table's own row. A copy would
    // fail here, and so would a second row of the same name if the lookup stopped at the first.
    EXPECT_EQ(find_command(table[i].name), &table[i]);
    names.insert(std::string(table[i].name));
    async += table[i].mode == CommandMode::Async;
    probes += table[i].probe;
    // The check runs one way only. A probe must end in _available and take no arguments, but the
    // ending alone makes no probe: reconstruction_candidate_available reads two keys and is an
    // ordinary command.
    if (table[i].probe) {
      EXPECT_TRUE(table[i].name.ends_with("_available"));
      EXPECT_TRUE(table[i].args.empty());
    }
  }
  // The set drops repeats, so 83 here means 83 different names. The 63 async rows leave 20 sync
  // ones, and the 12 probes are spread over both modes: five async ..._input_available rows and
  // seven sync rows.
  EXPECT_EQ(names.size(), 83u);
  EXPECT_EQ(async, 63u);
  EXPECT_EQ(probes, 12u);
}

// Every command called with {} is refused on its first required key, before
// anything else of it runs; one with no required key goes on (and, with no
// body wired, says it is not in this build).
TEST(CommandTable, EmptyArgumentsNameTheFirstRequiredKey) {
  // No command body is wired into this dispatcher, so a reply can come only from argument
  // decoding, from a probe or from the fallback for a command without a body.
  Dispatcher d;
  for (const Row& row : EXPECTED) {
    SCOPED_TRACE(row.name);
    CommandReply got;
    int replies = 0;
    // The return value says that the name is known, not that the command succeeded: refused
    // arguments still give true, and the refusal arrives through the callback.
    ASSERT_TRUE(d.dispatch_command(row.name, "{}", [&](CommandReply r) {
      got = std::move(r);
      ++replies;
    }));
    // Checked as soon as dispatch_command returns, so on these paths even an async command must
    // have replied by then, and exactly once. The callback writes to locals of this iteration,
    // which a later reply would outlive.
    ASSERT_EQ(replies, 1);
    const std::string name = row.name;
    // An empty first_required starts with the terminating zero and so tests false. For
    // open_session the text becomes "invalid args `path` for command `open_session`: command
    // open_session missing required key path".
    if (*row.first_required) {
      const std::string key = row.first_required;
      EXPECT_EQ(got, CommandReply::error("invalid args `" + key + "` for command `" + name +
                                         "`: command " + name + " missing required key " + key));
    } else if (find_command(name)->probe) {
      EXPECT_TRUE(got.ok);
      // This probe may answer either way, so only the form of its answer is checked; the other
      // eleven must say true.
      if (name == "raw_decoder_available") {
        EXPECT_TRUE(got.text == "true" || got.text == "false") << got.text;
      } else {
        EXPECT_EQ(got.text, "true");
      }
    } else {
      // Commands whose keys are all optional land here as well: save_session reads one key, but {}
      // decodes for it, so it gets as far as the missing body.
      EXPECT_EQ(got, CommandReply::error("Command " + name + " is not available in this build"));
    }
  }
}

TEST(CommandTable, NamesMatchWholeAndCaseSensitive) {
  Dispatcher d;
  // Near misses around the real names: a wrong case in the first and in the last letter, one
  // letter short, one letter over. The digit strings have 9 and 35 characters, just outside the
  // table's range of name lengths, from 10 (open_image) to 34
  // (reconstruction_candidate_available). The empty name has to miss as well.
  const char* unknown[] = {"Get_scan_state",
                           "get_scan_statE",
                           "list_source",
                           "list_sourcesx",
                           "123456789",
                           "12345678901234567890123456789012345",
                           ""};
  for (const char* name : unknown) {
    SCOPED_TRACE(name);
    bool replied = false;
    // For an unknown name the false result is the whole answer and the callback stays uncalled. A
    // caller that wants a message builds it with command_not_found_text.
    EXPECT_FALSE(d.dispatch_command(name, "{}", [&](CommandReply) { replied = true; }));
    EXPECT_FALSE(replied);
    EXPECT_EQ(find_command(name), nullptr);
  }
  EXPECT_EQ(command_not_found_text("Get_scan_state"), "Command Get_scan_state not found");
}

// One JSON text decoded against one command's row. Both tests that use it compare the reply in
// full, so a change of wording in the decoder shows up here.
struct DecodeCase {
  const char* command;
  const char* args;
  const char* reply;  // the refusal, or "" when the arguments decode
};

// The refusals of the argument decoder, each with the key and command it
// names.
TEST(CommandTable, ArgumentRefusals) {
  // Integer limits are tried on both sides. 18446744073709551615 is the largest u64 and decodes;
  // one more no longer fits an integer, is read as floating point and is refused for its type,
  // just as 5.0 is although it is whole. For a u16, 65535 passes and 65536 is refused for its
  // value. Malformed text outranks a missing key: the recover_files case with a bad escape under
  // the unknown member note also lacks destination, yet the escape is what gets reported.
  const DecodeCase cases[] = {
      {"session_cache_path", R"({"session":null})",
       "invalid args `session` for command `session_cache_path`: invalid type: null, expected u64"},
      {"session_cache_path", R"({"session":"7"})",
       "invalid args `session` for command `session_cache_path`: invalid type: string \"7\", "
       "expected u64"},
      {"session_cache_path", R"({"session":-1})",
       "invalid args `session` for command `session_cache_path`: invalid value: integer `-1`, "
       "expected u64"},
      {"session_cache_path", R"({"session":1.5})",
       "invalid args `session` for command `session_cache_path`: invalid type: floating point "
       "`1.5`, expected u64"},
      {"session_cache_path", R"({"session":5.0})",
       "invalid args `session` for command `session_cache_path`: invalid type: floating point "
       "`5.0`, expected u64"},
      {"session_cache_path", R"({"session":18446744073709551615})", ""},
      {"session_cache_path", R"({"session":18446744073709551616})",
       "invalid args `session` for command `session_cache_path`: invalid type: floating point "
       "`1.8446744073709552e+19`, expected u64"},
      {"open_split_image", R"({"path":"a.001","count":65535})", ""},
      {"open_split_image", R"({"path":"a.001","count":65536})",
       "invalid args `count` for command `open_split_image`: invalid value: integer `65536`, "
       "expected u16"},
      {"find_lost_partitions", R"({"sourceId":"s","sector":4294967296})",
       "invalid args `sector` for command `find_lost_partitions`: invalid value: integer "
       "`4294967296`, expected u32"},
      {"open_session", R"({})",
       "invalid args `path` for command `open_session`: command open_session missing required "
       "key path"},
      {"open_session", R"({"path":true})",
       "invalid args `path` for command `open_session`: invalid type: boolean `true`, expected a "
       "string"},
      {"open_session", R"({"path":{"a":1}})",
       "invalid args `path` for command `open_session`: invalid type: map, expected a string"},
      {"open_session", R"({"path":"x\"y\n"})", ""},
      // Only the first failing key is reported, in table order.
      {"set_cache_settings", R"({"folder":1,"autosave":"no"})",
       "invalid args `folder` for command `set_cache_settings`: invalid type: integer `1`, "
       "expected a string"},
      {"set_cache_settings", R"({"autosave":"no"})",
       "invalid args `autosave` for command `set_cache_settings`: invalid type: string \"no\", "
       "expected a boolean"},
      {"list_candidates", R"({"start":0,"limit":"x"})",
       "invalid args `session` for command `list_candidates`: command list_candidates missing "
       "required key session"},
      {"recover_files", R"({"session":1,"ids":["a",2]})",
       "invalid args `ids` for command `recover_files`: invalid type: integer `2`, expected a "
       "string"},
      {"recover_files", R"({"session":1,"ids":"a"})",
       "invalid args `ids` for command `recover_files`: invalid type: string \"a\", expected a "
       "sequence"},
      // Optional members: null and absence alike; unknown members ignored.
      {"save_session", R"({})", ""},
      {"save_session", R"({"folder":null,"other":[1,2]})", ""},
      {"start_scan", R"({"sourceId":"disk-1","mode":"quick"})", ""},
      // A later duplicate wins.
      {"open_session", R"({"path":1,"path":"p"})", ""},
      // Malformed JSON names the argument whose value holds it, and none when
      // it lies in no argument.
      {"open_session", R"([])",
       "invalid args for command `open_session`: invalid type: sequence, expected a map"},
      {"open_session", R"({"path":)",
       "invalid args `path` for command `open_session`: EOF while parsing a value"},
      {"open_session", R"({"path":"p"} x)",
       "invalid args for command `open_session`: trailing characters"},
      {"open_session", R"({"path":"p",)",
       "invalid args for command `open_session`: EOF while parsing an object"},
      {"check_destination", R"({"session":1,"destination":"\ud800"})",
       "invalid args `destination` for command `check_destination`: lone surrogate in hex escape"},
      {"check_destination", R"({"session":[[[[1]]]x,"destination":"/d"})",
       "invalid args `session` for command `check_destination`: expected `,` or `]`"},
      {"recover_files",
       R"({"session":1,"ids":[],"destination":"/d","preserve":false,"allowSameDisk":false,"selectionCount":{"a":"\udc00"}})",
       "invalid args `selectionCount` for command `recover_files`: lone surrogate in hex escape"},
      {"recover_files", R"({"session":1,"note":"\ud800","ids":[]})",
       "invalid args for command `recover_files`: lone surrogate in hex escape"},
      {"recover_files", R"({"session":1,"\ud800":1,"ids":[]})",
       "invalid args for command `recover_files`: lone surrogate in hex escape"},
      // A long text is cut in the refusal.
      {"session_cache_path",
       R"({"session":"0123456789012345678901234567890123456789012345678901234567890123456789"})",
       "invalid args `session` for command `session_cache_path`: invalid type: string "
       "\"0123456789012345678901234567890123456789012345678901234567890123...\", expected u64"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const CommandSpec* spec = find_command(c.command);
    ASSERT_NE(spec, nullptr);
    auto got = decode_command_args(*spec, c.args);
    // An empty reply means that the arguments must decode. Only success is checked then; the
    // decoded values are looked at in DecodedValuesReachTheBody.
    if (*c.reply) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.reply);
    } else {
      EXPECT_TRUE(got.has_value()) << got.error();
    }
  }
}

// Texts of N ids, as a request holds them.
std::string id_list(std::size_t n) {
  std::string out = "[";
  // The comma goes before every element but the first, so 3 gives ["0","1","2"] and 0 gives []. No
  // element is an empty text, which lets the tests tell the mark for an overlong list from a real
  // id.
  for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  return out + "]";
}

// A list past its bound decodes: it keeps its first `bound` texts and one
// empty text standing for the rest, which is read through without being kept,
// so the command refuses it in its turn and the arguments after it decide
// first. At the bound it is kept whole.
TEST(CommandTable, ListsPastTheirBoundKeepOnlyTheBoundAndAMark) {
  // Members without the enclosing braces, ready to be joined into a larger object. They are valid,
  // so the list is the only thing that can fail a case.
  const std::string token =
      R"("expected":{"stamp":{"session":1,"revision":0,"count":0},"version":0})";
  const std::string stamp = R"("expected":{"session":1,"revision":0,"count":0})";
  struct Case {
    std::string command;
    std::string key;
    std::string before;  // the members before the list
    std::string after;   // and after it
    std::size_t bound;
  };
  // The bounds are written out as numbers, so changing a list's bound in the table means changing
  // it here. The one for recover_files equals MAX_RECOVERY_IDS, which makes that case build and
  // decode lists of over two million ids.
  const Case cases[] = {
      {"paged_selection_page", "ids", token, "", 500},
      {"refresh_paged_selection", "ids",
       token + R"(,"current":{"session":1,"revision":0,"count":0})", "", 500},
      {"update_paged_selection", "ids", token + R"(,"scope":{"kind":"clear"},"check":true)", "",
       500},
      {"extract_photo_batch", "ids", R"("session":1)", R"(,"force":false)", 16},
      {"validate_raw_files", "ids", R"("session":1)", "", 128},
      {"recover_files", "ids", R"("session":1)",
       R"(,"destination":"/d","preserve":false,"allowSameDisk":false)", 2'000'000},
      {"query_folder_page", "parent", stamp, R"(,"start":0,"limit":1)", 128},
      {"query_branch_selection", "parent", stamp, R"(,"start":0,"limit":1)", 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const CommandSpec* spec = find_command(c.command);
    ASSERT_NE(spec, nullptr);
    // The list always has a member before it, so the comma in front of its key is fixed, while
    // `after` brings its own comma or is empty. For extract_photo_batch this gives
    // {"session":1,"ids":[...],"force":false}.
    auto args = [&](const std::string& list, std::string_view after) {
      return "{" + c.before + ",\"" + c.key + "\":" + list + std::string(after) + "}";
    };
    auto at_bound = decode_command_args(*spec, args(id_list(c.bound), c.after));
    ASSERT_TRUE(at_bound) << at_bound.error();
    EXPECT_EQ(at_bound->text_list(c.key).size(), c.bound);
    // Two lengths past the bound must leave the same number of texts, which shows that what is
    // kept does not grow with the input. With a bound of 16, lists of 17 and of 1016 ids both keep
    // 17 texts: the first 16 and the empty mark.
    for (std::size_t past : {c.bound + 1, c.bound + 1000}) {
      auto over = decode_command_args(*spec, args(id_list(past), c.after));
      ASSERT_TRUE(over) << over.error();
      const base::TextList& kept = over->text_list(c.key);
      ASSERT_EQ(kept.size(), c.bound + 1);
      // Starts as something other than the empty mark, so the check below can pass only if the
      // loop really reached an empty text at the end.
      std::string_view last = "unset";
      for (std::string_view t : kept) last = t;
      EXPECT_EQ(last, "");
    }
    // Past the bound every element must still be a string, and malformed
    // text there names the list.
    std::string list = id_list(c.bound + 10);
    // Inserts just before the closing bracket. With a bound of 16 the list holds 26 ids and the
    // number 5 comes 27th, well inside the part that is read but not kept.
    list.insert(list.size() - 1, ",5");
    auto typed = decode_command_args(*spec, args(list, c.after));
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error(), "invalid args `" + c.key + "` for command `" + c.command +
                                 "`: invalid type: integer `5`, expected a string");
    // The 5 from the step above is still in the list, ahead of the broken escape. The refusal now
    // names the escape, so malformed text wins over an element of the wrong type even when it
    // comes later.
    list.insert(list.size() - 1, R"(,"\ud800")");
    auto malformed = decode_command_args(*spec, args(list, c.after));
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error(), "invalid args `" + c.key + "` for command `" + c.command +
                                     "`: lone surrogate in hex escape");
  }
}

// A refusal is the first failing argument in table order, whatever order the
// members came in; a list past its bound is no refusal of decoding, so the
// arguments after it still decide.
TEST(CommandTable, RefusalsFollowTheTableOrder) {
  // Most cases hold several faults, and the reply shows which argument is decided first. The lists
  // of 17 ids are one past the bound of 16 for extract_photo_batch: a bad session before them or a
  // bad force after them is still what gets refused. In the open_split_image case the path's own
  // text comes back bare, without the "invalid args" prefix, and ahead of the bad count.
  const DecodeCase cases[] = {
      {"query_candidate_page", R"({"start":"x","query":{},"limit":0,"expected":{}})",
       "invalid args `expected` for command `query_candidate_page`: missing field `session`"},
      {"query_candidate_page",
       R"({"limit":"no","start":"x","query":{"sort":"Name"},"expected":{"session":1,"revision":0,"count":0}})",
       "invalid args `query` for command `query_candidate_page`: unknown variant `Name`, expected "
       "one of `name`, `size`, `modified`, `taken`"},
      {"inspect_ext_preview_admission",
       R"({"request":5,"selection":{},"reviewId":"r","sourceId":"s"})",
       "invalid args `selection` for command `inspect_ext_preview_admission`: missing field "
       "`evidence_digest`"},
      {"recover_files",
       R"({"selectionToken":[],"selectionStamp":{},"session":1,"ids":[],"destination":"/d","preserve":false,"allowSameDisk":false})",
       "invalid args `selectionStamp` for command `recover_files`: missing field `session`"},
      {"extract_photo_batch",
       R"({"ids":["1","2","3","4","5","6","7","8","9","10","11","12","13","14","15","16","17"],"session":"one","force":false})",
       "invalid args `session` for command `extract_photo_batch`: invalid type: string \"one\", "
       "expected u64"},
      {"extract_photo_batch",
       R"({"ids":["1","2","3","4","5","6","7","8","9","10","11","12","13","14","15","16","17"],"session":1,"force":"no"})",
       "invalid args `force` for command `extract_photo_batch`: invalid type: string \"no\", "
       "expected a boolean"},
      {"open_split_image", R"({"count":"two","path":"/a.001\u0000"})",
       "Unsafe split RAW path component"},
      {"recover_files", R"({"session":1,"ids":[{"a":[1]},"b"],"destination":5})",
       "invalid args `ids` for command `recover_files`: invalid type: map, expected a string"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto got = decode_command_args(*find_command(c.command), c.args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.reply);
  }
}

// A value every argument of `kind` decodes.
std::string sample_value(ArgKind kind) {
  // Gives the smallest useful value for each kind that must be present. A new required kind needs
  // a case of its own, or it falls through to null and spoils the objects built from it.
  switch (kind) {
    case ArgKind::Text:
      return "\"s\"";
    case ArgKind::Bool:
      return "false";
    case ArgKind::U64:
    case ArgKind::U32:
    case ArgKind::U16:
    case ArgKind::Size:
      // Small enough for every integer width, so one value serves all four kinds.
      return "1";
    case ArgKind::TextList:
      return "[]";
    case ArgKind::QueryStamp:
      return R"({"session":1,"revision":0,"count":0})";
    case ArgKind::SelectionToken:
      return R"({"stamp":{"session":1,"revision":0,"count":0},"version":0})";
    case ArgKind::QueryTicket:
      return R"({"stamp":{"session":1,"revision":0,"count":0},"query":{}})";
    case ArgKind::CandidateQuery:
      // An empty query is accepted, which is also why the ticket above can carry one.
      return "{}";
    case ArgKind::SelectionScope:
      return R"({"kind":"clear"})";
    case ArgKind::ExtPreviewSelection:
      return R"({"evidence_digest":"d","row_id":"r"})";
    case ArgKind::ExtRecoverRequest:
      return R"({"selection":{"evidence_digest":"d","row_id":"r"},"observation_id":"o","mode":"Current","logical_bytes":1,"acknowledge_unverified":false})";
    case ArgKind::ExtPreviewRequest:
      // Here logical_offset is a text holding a number, while length is a plain number.
      return R"({"selection":{"evidence_digest":"d","row_id":"r"},"observation_id":"o","mode":"Current","logical_offset":"0","length":1,"acknowledge_unverified":false})";
    // Reached by the Opt kinds, which take null as absence.
    default:
      return "null";
  }
}

// Every argument that names a file refuses a text holding U+0000 (which the
// system would cut short, naming another file) with the command's own text
// for a path it cannot use; the same text without it decodes.
TEST(CommandTable, PathsHoldingNulAreRefusedWhole) {
  std::size_t paths = 0;
  for (const CommandSpec& spec : command_table()) {
    for (const ArgSpec& arg : spec.args) {
      // An empty text marks an argument that is not a path. A path entered in the table without
      // its text would be skipped here, so the total at the end is what guards the number of
      // paths.
      if (arg.unusable_path.empty()) continue;
      ++paths;
      SCOPED_TRACE(std::string(spec.name) + " " + std::string(arg.key));
      EXPECT_TRUE(arg.kind == ArgKind::Text || arg.kind == ArgKind::OptText);
      // Every other argument good, so the path alone decides.
      std::string others;
      // Leaves out the argument under test by address, since both references point into the same
      // row. Each member starts with a comma so that the result can follow the path member
      // directly.
      for (const ArgSpec& other : spec.args)
        if (&other != &arg)
          others += ",\"" + std::string(other.key) + "\":" + sample_value(other.kind);
      const std::string member = "{\"" + std::string(arg.key) + "\":";
      // The doubled backslash keeps the escape in the JSON text, so it is the decoder that turns
      // it into U+0000. Read as a C string, the result would end at /tmp/x.
      auto cut = decode_command_args(spec, member + "\"/tmp/x\\u0000/../../etc\"" + others + "}");
      ASSERT_FALSE(cut);
      EXPECT_EQ(cut.error(), arg.unusable_path);
      // The .. parts are left in to show that the decoder turns the text down for the U+0000 alone
      // and does not judge where the path leads.
      auto whole = decode_command_args(spec, member + "\"/tmp/x/../../etc\"" + others + "}");
      EXPECT_TRUE(whole) << whole.error();
    }
  }
  // Every command that takes a file or folder: the images, the outputs, the
  // sessions, the cache folder, the EXT files and the acquisition image.
  EXPECT_EQ(paths, 20u);
  // The loop above takes the expected text from the table itself, so it would accept any wording.
  // These pairs fix the wording for a few commands.
  const std::pair<const char*, const char*> texts[] = {
      {"open_disk_image", "Unsupported disk image type"},
      {"open_image", "Select a non-empty RAW image (.img, .raw, .dd, .bin)"},
      {"check_destination", "Select an existing destination folder"},
      {"set_cache_settings", "Select an existing folder"},
      {"open_session", "Select a regular session cache file"},
      {"delete_saved_session", "Only saved session files can be deleted"},
  };
  for (const auto& [name, text] : texts) {
    const CommandSpec* spec = find_command(name);
    bool found = false;
    // Looks through all arguments, because the path is not always the first: check_destination
    // reads session before destination.
    for (const ArgSpec& arg : spec->args) found = found || arg.unusable_path == text;
    EXPECT_TRUE(found) << name;
  }
}

// The scan's formats are kept once each, in the order they first came, so
// a list of any length costs what its different texts cost; past more
// different texts than the scan knows nothing more is kept (the first
// unknown one is then among those kept, and the scan names it).
TEST(CommandTable, ScanFormatsAreKeptOncePerText) {
  const CommandSpec& spec = *find_command("start_scan");
  std::string many = "[";
  // Every third entry is png and the others are jpeg, so 100,000 entries hold two different texts.
  // Each ends in a comma, which the closing rar and png complete. First appearances give png,
  // jpeg, rar, and the last png adds nothing.
  for (int i = 0; i < 100'000; ++i) many += i % 3 == 0 ? "\"png\"," : "\"jpeg\",";
  many += "\"rar\",\"png\"]";
  auto args = decode_command_args(spec, R"({"sourceId":"s","mode":"deep","formats":)" + many + "}");
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->opt_texts("formats"), (std::vector<std::string>{"png", "jpeg", "rar"}));
  std::string distinct = "[";
  // Yields f0 to f199, all different, so dropping repeats cannot shorten the list and only the
  // limit on different texts does.
  for (int i = 0; i < 200; ++i) distinct += (i ? ",\"f" : "\"f") + std::to_string(i) + "\"";
  distinct += "]";
  auto kept = decode_command_args(
      spec, R"({"sourceId":"s","mode":"deep","formats":)" + distinct + R"(,"profile":"fast"})");
  ASSERT_TRUE(kept) << kept.error();
  const auto formats = *kept->opt_texts("formats");
  // Of the 200 texts the first 64 stay, f0 to f63. Unlike the bounded id lists, no empty mark
  // follows them.
  ASSERT_EQ(formats.size(), 64u);
  EXPECT_EQ(formats.front(), "f0");
  EXPECT_EQ(formats.back(), "f63");
  // The profile comes after the long list, so reading it shows that the dropped formats were still
  // read through to the closing bracket.
  EXPECT_EQ(kept->opt_text("profile"), "fast");
}

TEST(CommandTable, DecodedValuesReachTheBody) {
  // Values are fetched by key, so usnJournal may come first in the JSON. A null profile and the
  // absent continueSession and resumeCoverage all read as nullopt, so a command body cannot tell
  // the two apart.
  auto args = decode_command_args(
      *find_command("start_scan"),
      R"({"usnJournal":true,"sourceId":"disk-1","mode":"deep","formats":["jpg","png"],"profile":null})");
  ASSERT_TRUE(args.has_value()) << args.error();
  EXPECT_EQ(args->text("sourceId"), "disk-1");
  EXPECT_EQ(args->text("mode"), "deep");
  EXPECT_EQ(args->opt_texts("formats"), (std::vector<std::string>{"jpg", "png"}));
  EXPECT_EQ(args->opt_text("profile"), std::nullopt);
  EXPECT_EQ(args->opt_number("continueSession"), std::nullopt);
  EXPECT_EQ(args->opt_flag("resumeCoverage"), std::nullopt);
  EXPECT_EQ(args->opt_flag("usnJournal"), true);

  auto rec = decode_command_args(*find_command("extract_photo_batch"),
                                 R"({"session":3,"ids":[],"force":false,"expected":null})");
  ASSERT_TRUE(rec.has_value()) << rec.error();
  // A null record comes back as a null pointer, so a body has to test the pointer before using an
  // optional record.
  EXPECT_EQ(rec->record<store::QueryStamp>("expected"), nullptr);
  auto rec2 = decode_command_args(
      *find_command("extract_photo_batch"),
      R"({"session":3,"ids":[],"force":false,"expected":{"session":3, "revision":9,"count":2}})");
  ASSERT_TRUE(rec2.has_value()) << rec2.error();
  const auto* stamp = rec2->record<store::QueryStamp>("expected");
  ASSERT_NE(stamp, nullptr);
  // The numbers differ so that swapped fields would show: session 3, revision 9, count 2.
  EXPECT_EQ(*stamp, (store::QueryStamp{3, 9, 2}));
}

}  // namespace
}  // namespace kld::app
