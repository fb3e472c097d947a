/*
 * Drives the recovery commands through a dispatcher whose output layer is replaced by FakeOutput,
 * so admission, counting and progress are checked without writing recovered files. A test fills
 * the result rows, adjusts the fake, sends a JSON request and compares the reply with an encoded
 * RecoverySummary or an error text. The fake logs each writer call and, at that moment, copies the
 * shared app state, which is how progress in the middle of a batch becomes visible. The reporter
 * and the disk reservation are also tested directly, the latter through the real services over a
 * made-up disk topology.
 */
#include "app/command/recovery_commands.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "app/command/result_commands_test_support.h"
#include "app/command/selection_cmd.h"
#include "app/payloads/recovery_replies.h"
#include "app/shell/completion_notify.h"
#include "engine/output/destination_fences.h"
#include "platform/fake_topology_test_support.h"
#include "platform/temp_dir_test_support.h"

namespace kld::app {
namespace {

using engine::RecoveryOutcome;
using engine::RecoverySummary;
using store::testing::id_text;
using testing::CommandHarness;
using testing::file_entry;
using testing::ok_text;

// Writers that record what they were given and answer what the test says;
// the clock moves by `tick` on every writer call.
struct FakeOutput {
  // Guards `calls` and `clock`, which the writers, the full check and the clock function all
  // touch. Where both locks are needed, this one is taken before the app's; a helper that took
  // them the other way round could deadlock with note().
  std::mutex mutex;
  std::vector<std::string> calls;  // "original:name", "jpeg:name", "dir:name"
  std::function<std::expected<RecoveryOutcome, std::string>(const std::string&)> original =
      [](const std::string& name) -> std::expected<RecoveryOutcome, std::string> {
    RecoveryOutcome o;
    o.written = true;
    o.message = name + " written";
    return o;
  };
  std::function<std::expected<RecoveryOutcome, std::string>(const std::string&)> jpeg =
      [](const std::string& name) -> std::expected<RecoveryOutcome, std::string> {
    // `written` is left unset here, yet the mode tests expect such an item under jpeg_written: for
    // an extraction, success itself is what counts.
    RecoveryOutcome o;
    o.message = name + " jpeg";
    return o;
  };
  std::optional<std::string> reserve_refusal;
  // Compared with the length of `calls`, so folder, JPEG and salvage calls count as writes too.
  // The default SIZE_MAX means the destination does not fill up.
  std::size_t full_after = SIZE_MAX;  // the destination fills after this many writes
  std::optional<std::string> canonical_refusal;
  bool on_source = false;
  // Starts at the clock's epoch and moves in note() alone, so the time between two reports is
  // exactly `tick` times the writer calls between them.
  std::chrono::steady_clock::time_point clock{};
  std::chrono::milliseconds tick{0};
  // What get_scan_state would show at each writer call.
  std::vector<std::pair<bool, std::optional<engine::RecoveryProgress>>> seen;
  AppState app;

  // Every fake writer goes through here before it answers. The clock moves before the outcome is
  // returned, so the report that follows an item already sees that item's duration. The snapshot
  // takes the app lock, so this relies on the batch calling its writers with that lock released.
  void note(const std::string& what) {
    std::lock_guard lock(mutex);
    calls.push_back(what);
    clock += tick;
    if (app) {
      auto guard = app->mutex.lock();
      seen.emplace_back(app->state.recovering, app->state.recovery_progress);
    }
  }

  // The factory and the functions it hands out capture `this`. The FakeOutput must therefore stay
  // at its address and outlive every command, but fields changed after wiring still take effect on
  // the next call.
  RecoveryServicesFor services() {
    return [this](const CommandContext&) {
      RecoveryServices s;
      // The destination, the flags, the policy and the ask callback are ignored. These tests prove
      // which writer runs for which row and in what order, not that those arguments are passed on.
      s.original = [this](const store::CandidateEntry& row, const std::string&, bool, bool,
                          engine::ExistingFilePolicy, const engine::AskExistingFile&) {
        note("original:" + row.row.name);
        return original(row.row.name);
      };
      s.embedded_jpeg = [this](const store::CandidateEntry& row, const std::string&, bool, bool,
                               engine::ExistingFilePolicy, const engine::AskExistingFile&) {
        note("jpeg:" + row.row.name);
        return jpeg(row.row.name);
      };
      s.salvaged = [this](
                       const store::CandidateEntry& row, const std::string& dest, bool, bool,
                       engine::ExistingFilePolicy,
                       const engine::AskExistingFile&) -> std::expected<std::string, std::string> {
        note("salvaged:" + row.row.name);
        return dest + "/" + row.row.name + ".salvaged.png written";
      };
      s.directory = [this](const store::CandidateEntry& row, const std::string& dest, bool,
                           bool) -> std::expected<std::string, std::string> {
        note("dir:" + row.row.name);
        return dest + "/" + row.row.name;
      };
      // Gives the path back unchanged, which is why "/out" appears literally in the expected
      // folder and salvage messages.
      s.canonical = [this](const std::string& p) -> std::expected<std::string, std::string> {
        if (canonical_refusal) return std::unexpected(*canonical_refusal);
        return p;
      };
      s.destination_full = [this](const std::string&) {
        std::lock_guard lock(mutex);
        return calls.size() >= full_after;
      };
      s.destination_on_source = [this](const engine::SourceSpec&,
                                       const std::string&) -> std::expected<bool, std::string> {
        return on_source;
      };
      // Success is an empty reservation, so the command tests hold no disk and cannot disturb each
      // other through the process's disk locks.
      s.reserve_output = [this](const std::string&, const engine::DiskReservation*,
                                const engine::DiskReservation*)
          -> std::expected<engine::DiskReservation, std::string> {
        if (reserve_refusal) return std::unexpected(*reserve_refusal);
        return engine::DiskReservation{};
      };
      s.now = [this] {
        std::lock_guard lock(mutex);
        return clock;
      };
      return s;
    };
  }
};

struct RecoverHarness : CommandHarness {
  FakeOutput out;
  RecoverHarness() {
    out.app = app;
    wire_recovery_commands(dispatcher, out.services());
    wire_selection_commands(dispatcher);
  }
  // Both strings are pasted into the JSON as they are: `extra` must be empty or start with a
  // comma, and `ids` must be a whole array. The session is fixed at 1, so a test for a changed
  // session has to change the app state instead.
  CommandReply recover(std::string extra, std::string ids = R"([")" + id_text(1) + R"("])",
                       bool same_disk = false) {
    return call("recover_files", R"({"session":1,"ids":)" + ids +
                                     R"(,"destination":"/out","preserve":true,"allowSameDisk":)" +
                                     (same_disk ? "true" : "false") + extra + "}");
  }
};

// Expected replies go through the same encoder as real ones. A comparison therefore checks
// counters and messages, but would not notice a change in the encoding itself.
std::string summary_text(const RecoverySummary& s) { return *encode_recovery_summary(s); }

// Three rows, matching the count of 3 in the stamps and tokens of the admission test.
std::vector<store::CandidateEntry> three_files() {
  return {file_entry(1, "a.txt"), file_entry(2, "b.txt"), file_entry(3, "c.txt")};
}

// Where a request breaks two rules, the expected text fixes which check comes first. With both
// policy and mode wrong the policy answers, and a refused output folder answers before a selection
// that contains no known id.
TEST(RecoverCmd, AdmissionRefusesInOrderAndChangesNothing) {
  struct Case {
    std::string what;
    std::function<void(RecoverHarness&)> setup;
    std::string extra;
    std::string ids;
    std::string error;
  };
  const std::string one = R"([")" + id_text(1) + R"("])";
  // Turns a change to the app state into a setup step that runs under the app lock, so each busy
  // case needs to name just the one field that makes recovery inadmissible.
  const auto busy = [](auto member) {
    return [member](RecoverHarness& h) {
      auto guard = h.app->mutex.lock();
      member(*h.app);
    };
  };
  // None of these cases resets a paged selection first. The token combined with rename passes the
  // checks on the request's form and then ends as stale, because there is no selection for it to
  // match.
  const std::string token =
      R"(,"selectionToken":{"stamp":{"session":1,"revision":0,"count":3},"version":1})";
  const std::string stamp = R"(,"selectionStamp":{"session":1,"revision":0,"count":3})";
  const std::vector<Case> cases = {
      {"mode in capitals", {}, R"(,"mode":"JPEG")", one, "Invalid recovery mode"},
      {"mode Original", {}, R"(,"mode":"Original")", one, "Invalid recovery mode"},
      {"policy Skip", {}, R"(,"policy":"Skip")", one, "Invalid existing file policy"},
      {"policy before mode",
       {},
       R"(,"mode":"x","policy":"y")",
       one,
       "Invalid existing file policy"},
      {"another session", [](RecoverHarness& h) { h.app->state.session = 2; }, "", one,
       "Scan session changed"},
      {"a preview reads", busy([](AppStateInner& a) { a.candidate_reads = 1; }), "", one,
       std::string(RECOVERY_BUSY)},
      {"source disconnected", busy([](AppStateInner& a) { a.source_identity_unavailable = true; }),
       "", one, std::string(RECOVERY_BUSY)},
      {"cache busy", busy([](AppStateInner& a) { a.state.cache_busy = true; }), "", one,
       std::string(RECOVERY_BUSY)},
      {"token with ids", {}, token, one, "Invalid paged recovery request"},
      {"token with overwrite",
       {},
       token + R"(,"policy":"overwrite")",
       "[]",
       "Invalid paged recovery request"},
      {"token with ask", {}, token + R"(,"policy":"ask")", "[]", "Invalid paged recovery request"},
      {"token and stamp", {}, token + stamp, "[]", "Invalid paged recovery request"},
      {"token, rename, no selection",
       {},
       token + R"(,"policy":"rename")",
       "[]",
       "Stale paged selection"},
      {"stamp with rename",
       {},
       stamp + R"(,"policy":"rename")",
       one,
       "Paged recovery requires original mode and smart skip"},
      {"stamp with jpeg",
       {},
       stamp + R"(,"mode":"jpeg")",
       one,
       "Paged recovery requires original mode and smart skip"},
      {"unknown ids only", {}, "", R"(["nope"])", "No files with readable content selected"},
      {"destination refused before the empty selection",
       [](RecoverHarness& h) { h.out.reserve_refusal = "Output folder is unavailable"; }, "",
       R"(["nope"])", "Output folder is unavailable"},
      {"a bad stamp record",
       {},
       R"(,"selectionStamp":{"session":"1"})",
       one,
       "invalid args `selectionStamp` for command `recover_files`: invalid type: string \"1\", "
       "expected u64"},
  };
  for (const Case& c : cases) {
    // A new harness per case keeps a changed session or busy flag from deciding the next case.
    RecoverHarness h;
    h.set_rows(three_files());
    // Runs after set_rows, so that loading the rows cannot overwrite what the case sets up.
    if (c.setup) c.setup(h);
    const CommandReply r = h.recover(c.extra, c.ids);
    EXPECT_EQ(ok_text(r), "error: " + c.error) << c.what;
    // The error text alone would not show that a refusal came in time. An empty call log and unset
    // recovering and progress fields show that no writer ran and that nothing was left behind to
    // block the next recovery.
    EXPECT_TRUE(h.out.calls.empty()) << c.what;
    auto guard = h.app->mutex.lock();
    EXPECT_FALSE(h.app->state.recovering) << c.what;
    EXPECT_FALSE(h.app->state.recovery_progress) << c.what;
  }
  // The stamped form refuses the acknowledgement first.
  RecoverHarness h;
  h.set_rows(three_files());
  // Mode and policy are left out, so the refusal about original mode and smart skip cannot answer
  // in place of the one about the same disk.
  const CommandReply r = h.recover(stamp, one, true);
  EXPECT_EQ(ok_text(r), "error: Paged recovery requires a separate physical destination");
}

// One folder, one RAW file and one text file go through each mode. The call log is compared as
// well as the summary, since equal counters could also come from the wrong writer or the wrong
// order.
TEST(RecoverCmd, ModesCountEachOutcome) {
  auto folder = file_entry(1, "Photos");
  folder.directory = true;
  const auto raw = file_entry(2, "IMG_1.NEF");
  const auto text = file_entry(3, "notes.txt");
  struct Case {
    std::string what;
    std::string mode;
    bool jpeg_fails;
    std::vector<std::string> calls;
    std::function<void(RecoverySummary&)> expect;
  };
  const std::vector<Case> cases = {
      {"jpeg: folders and other files are skipped without a word",
       "jpeg",
       false,
       {"jpeg:IMG_1.NEF"},
       [](RecoverySummary& s) {
         // The folder and notes.txt make up the 2. Skipped rows add no message, so the
         // extraction's own message is the only one.
         s.skipped = 2;
         s.jpeg_written = 1;
         s.messages = {"IMG_1.NEF jpeg"};
       }},
      {"both: the RAW file twice, the folder recreated",
       "both",
       false,
       {"dir:Photos", "jpeg:IMG_1.NEF", "original:IMG_1.NEF", "original:notes.txt"},
       [](RecoverySummary& s) {
         s.directories = 1;
         s.jpeg_written = 1;
         // The RAW file counts twice in this mode, once in jpeg_written and once here. With
         // notes.txt, three rows give two originals, one JPEG and one folder.
         s.written = 2;
         s.messages = {"Directory recreated: /out/Photos", "IMG_1.NEF jpeg", "IMG_1.NEF written",
                       "notes.txt written"};
       }},
      {"both: a failed extraction does not stop the original",
       "both",
       true,
       {"dir:Photos", "jpeg:IMG_1.NEF", "original:IMG_1.NEF", "original:notes.txt"},
       [](RecoverySummary& s) {
         s.directories = 1;
         // A failed extraction has its own counter and leaves `failed` alone, because the same row
         // still yields its original and is counted in `written`.
         s.jpeg_failed = 1;
         s.written = 2;
         s.messages = {"Directory recreated: /out/Photos",
                       "IMG_1.NEF: JPEG extraction: No embedded JPEG preview", "IMG_1.NEF written",
                       "notes.txt written"};
       }},
      {"original: every file once",
       "original",
       false,
       {"dir:Photos", "original:IMG_1.NEF", "original:notes.txt"},
       [](RecoverySummary& s) {
         s.directories = 1;
         s.written = 2;
         s.messages = {"Directory recreated: /out/Photos", "IMG_1.NEF written",
                       "notes.txt written"};
       }},
  };
  for (const Case& c : cases) {
    RecoverHarness h;
    h.set_rows({folder, raw, text});
    if (c.jpeg_fails)
      h.out.jpeg = [](const std::string&) -> std::expected<RecoveryOutcome, std::string> {
        return std::unexpected(std::string("No embedded JPEG preview"));
      };
    const std::string ids =
        R"([")" + id_text(1) + R"(",")" + id_text(2) + R"(",")" + id_text(3) + R"("])";
    const CommandReply r = h.recover(R"(,"mode":")" + c.mode + R"(")", ids);
    RecoverySummary want;
    c.expect(want);
    EXPECT_EQ(ok_text(r), summary_text(want)) << c.what;
    EXPECT_EQ(h.out.calls, c.calls) << c.what;
  }
}

// 150 rows all fail, which separates the counter from the message list: the counter must go on
// after the list has reached its limit.
TEST(RecoverCmd, FailuresAreCountedAndMessagesCappedAtOneHundred) {
  RecoverHarness h;
  std::vector<store::CandidateEntry> rows;
  std::string ids = "[";
  for (std::uint64_t n = 1; n <= 150; ++n) {
    rows.push_back(file_entry(n, "f" + std::to_string(n) + ".bin"));
    ids += (n > 1 ? ",\"" : "\"") + id_text(n) + "\"";
  }
  ids += "]";
  // Repeated and unknown ids change nothing.
  ids.insert(ids.size() - 1, ",\"" + id_text(7) + "\",\"missing\"");
  h.set_rows(std::move(rows));
  h.out.original = [](const std::string&) -> std::expected<RecoveryOutcome, std::string> {
    // The batch puts the row's name in front of this text, so f7.bin reads "f7.bin: Source
    // unavailable".
    return std::unexpected(std::string("Source unavailable"));
  };
  const CommandReply r = h.recover("", ids);
  RecoverySummary want;
  want.failed = 150;
  // The first hundred messages are kept and the later ones dropped, so f100.bin is the last file
  // named although all 150 are counted.
  for (int n = 1; n <= 100; ++n)
    want.messages.push_back(fmt::format("f{}.bin: Source unavailable", n));
  EXPECT_EQ(ok_text(r), summary_text(want));
  // 152 ids were sent. The second id 7 and the unknown one add no call, and the last call is still
  // f150.bin, so a repeated id keeps its first place.
  ASSERT_EQ(h.out.calls.size(), 150u);
  EXPECT_EQ(h.out.calls.front(), "original:f1.bin");
  EXPECT_EQ(h.out.calls.back(), "original:f150.bin");
  // A summary with failures raises the warning.
  ASSERT_EQ(h.display->shown.size(), 1u);
  EXPECT_EQ(h.display->shown[0].title,
            notification_texts(CompletionNotifications{}).recovery_warning);
}

TEST(RecoverCmd, WholeBatchFailuresAndJournalOnlyRows) {
  const auto journal = testing::journal_only_entry(3, "gone.txt");
  struct Case {
    std::string what;
    std::optional<std::string> canonical_refusal;
    RecoverySummary want;
  };
  RecoverySummary missing;
  // When the destination cannot be resolved, the reply is still an ordinary summary and not a
  // command error. All three rows count as failed, but the shared reason is given once, not per
  // row.
  missing.failed = 3;
  missing.messages = {"No such file or directory (os error 2)"};
  RecoverySummary journal_only;
  journal_only.written = 2;
  // The journal-only row passes admission and fails inside the batch, so the two rows beside it
  // are still written.
  journal_only.failed = 1;
  journal_only.messages = {"a.txt written", "b.txt written",
                           "Journal-only metadata cannot be recovered"};
  const std::vector<Case> cases = {
      {"a destination that does not exist", "No such file or directory (os error 2)", missing},
      {"a journal-only row fails alone", std::nullopt, journal_only},
  };
  for (const Case& c : cases) {
    RecoverHarness h;
    h.set_rows({file_entry(1, "a.txt"), file_entry(2, "b.txt"), journal});
    h.out.canonical_refusal = c.canonical_refusal;
    const CommandReply r = h.recover(
        "", R"([")" + id_text(1) + R"(",")" + id_text(2) + R"(",")" + id_text(3) + R"("])");
    EXPECT_EQ(ok_text(r), summary_text(c.want)) << c.what;
  }
}

TEST(RecoverCmd, AFullDestinationLeavesTheRestCountedAsFailed) {
  RecoverHarness h;
  h.set_rows(three_files());
  // Before the first item the log holds 0 calls and 0 >= 1 is false, so a.txt is written. After it
  // 1 >= 1 holds, and b.txt and c.txt are counted without a writer call.
  h.out.full_after = 1;
  const CommandReply r =
      h.recover("", R"([")" + id_text(1) + R"(",")" + id_text(2) + R"(",")" + id_text(3) + R"("])");
  RecoverySummary want;
  want.written = 1;
  want.failed = 2;  // not attempted: never reported as recovered
  want.messages = {"a.txt written", "2 items not attempted: the destination folder is full"};
  EXPECT_EQ(ok_text(r), summary_text(want));
  EXPECT_EQ(h.out.calls, (std::vector<std::string>{"original:a.txt"}));
  ASSERT_EQ(h.display->shown.size(), 1u);
  EXPECT_EQ(h.display->shown[0].title,
            notification_texts(CompletionNotifications{}).recovery_warning);
}

TEST(RecoverCmd, ProgressIsShownWhileTheBatchRunsAndClearedAfter) {
  struct Case {
    std::string what;
    std::string request;
    std::chrono::milliseconds tick;
    // (recovering, processed or -1 for none) at each writer call
    std::vector<std::pair<bool, int>> seen;
  };
  const std::vector<Case> cases = {
      {"no request: recovering, no progress",
       "",
       std::chrono::milliseconds(60),
       {{true, -1}, {true, -1}, {true, -1}, {true, -1}}},
      // Writer calls at 0, 60, 120, 180 ms of the injected clock; a report
      // after item i is stored only 100 ms after the last stored one.
      {"a request: stored at most every 100 ms",
       R"(,"request":"r-1")",
       std::chrono::milliseconds(60),
       {{true, 0}, {true, 0}, {true, 2}, {true, 2}}},
      {"a fast clock stores every report",
       R"(,"request":"r-1")",
       std::chrono::milliseconds(100),
       {{true, 0}, {true, 1}, {true, 2}, {true, 3}}},
  };
  for (const Case& c : cases) {
    RecoverHarness h;
    std::vector<store::CandidateEntry> rows;
    for (std::uint64_t n = 1; n <= 4; ++n) rows.push_back(file_entry(n, "f" + std::to_string(n)));
    h.set_rows(std::move(rows));
    // With 60 ms, the report after item 1 comes at 60 and is dropped, the one after item 2 at 120
    // is stored, and the one after item 3 at 180 is just 60 ms later. Calls three and four
    // therefore both see 2. With 100 ms each gap meets the interval exactly, so every report is
    // stored.
    h.out.tick = c.tick;
    std::string ids = "[";
    for (std::uint64_t n = 1; n <= 4; ++n) ids += (n > 1 ? ",\"" : "\"") + id_text(n) + "\"";
    ids += "]";
    const CommandReply r = h.recover(c.request, ids);
    ASSERT_TRUE(r.ok) << r.text;
    // Stops the test on a wrong number of calls, since the loop below indexes both lists by the
    // same position.
    ASSERT_EQ(h.out.seen.size(), c.seen.size()) << c.what;
    for (std::size_t i = 0; i < c.seen.size(); ++i) {
      EXPECT_EQ(h.out.seen[i].first, c.seen[i].first) << c.what << " call " << i;
      const auto& p = h.out.seen[i].second;
      EXPECT_EQ(p ? static_cast<int>(p->processed) : -1, c.seen[i].second) << c.what << " " << i;
      if (p) {
        EXPECT_EQ(p->total, 4u);
        EXPECT_EQ(p->request, "r-1");
      }
    }
    auto guard = h.app->mutex.lock();
    EXPECT_FALSE(h.app->state.recovering) << c.what;
    EXPECT_FALSE(h.app->state.recovery_progress) << c.what;
    // The claim on the candidates must be gone too, or the next operation would find the app busy.
    EXPECT_FALSE(h.app->candidate_work) << c.what;
  }
}

TEST(RecoverCmd, ReporterStoresOnlyIntoItsSessionAndRequest) {
  AppState app = app_state_new();
  app->state.session = 4;
  app->state.recovery_progress = engine::RecoveryProgress{"r", 0, 10};
  std::chrono::steady_clock::time_point now{};
  // The clock function reads `now` by reference, so the test moves time by changing the variable.
  RecoveryProgressReporter progress("r", 4, app, [&] { return now; });
  const auto processed = [&] { return app->state.recovery_progress->processed; };
  progress.report(1, 10);
  EXPECT_EQ(processed(), 0u);  // the first interval counts from the start
  now += std::chrono::milliseconds(99);
  // A dropped report must not restart the interval. Had this one at 99 ms done so, the next at 100
  // ms would be 1 ms after it and be dropped as well.
  progress.report(2, 10);
  EXPECT_EQ(processed(), 0u);
  now += std::chrono::milliseconds(1);
  progress.report(3, 10);
  EXPECT_EQ(processed(), 3u);
  // No time has passed since the previous stored report. This one goes through because processed
  // equals total.
  progress.report(10, 10);  // the last report always
  EXPECT_EQ(processed(), 10u);
  app->state.recovery_progress = engine::RecoveryProgress{"other", 0, 10};
  // A full second rules out the pacing as the reason, so the different request id alone keeps the
  // value at 0.
  now += std::chrono::seconds(1);
  progress.report(5, 10);
  EXPECT_EQ(processed(), 0u);
  app->state.recovery_progress = engine::RecoveryProgress{"r", 0, 10};
  app->state.session = 5;
  // This is a last report for the right request, which pacing would let through. It is refused
  // because the session moved from 4 to 5.
  progress.report(10, 10);
  EXPECT_EQ(processed(), 0u);
}

// The order of calls matters: the reset creates the selection at version 1, checking the branch
// moves it to version 2, and the recovery must present that latest token together with the number
// of checked files.
TEST(RecoverCmd, PagedSelectionRecoversExactlyTheCheckedRows) {
  RecoverHarness h;
  // Rows 1 and 3 share branch A and row 2 lies in B, so checking A selects two files that are not
  // neighbours.
  h.set_rows({file_entry(1, "a.txt", {"Original Structure", "A"}),
              file_entry(2, "b.txt", {"Original Structure", "B"}),
              file_entry(3, "c.txt", {"Original Structure", "A"})});
  const CommandReply reset =
      h.call("reset_paged_selection", R"({"expected":)" + h.stamp_json() + "}");
  ASSERT_TRUE(reset.ok) << reset.text;
  const std::string token1 = R"({"stamp":)" + h.stamp_json() + R"(,"version":1})";
  const CommandReply update = h.call(
      "update_paged_selection",
      R"({"expected":)" + token1 +
          R"(,"scope":{"kind":"branch","parent":["Original Structure","A"]},"check":true,"ids":[]})");
  ASSERT_TRUE(update.ok) << update.text;
  const std::string token2 = R"({"stamp":)" + h.stamp_json() + R"(,"version":2})";
  struct Case {
    std::string what;
    std::string extra;
    std::string reply;
  };
  RecoverySummary two;
  two.written = 2;
  two.messages = {"a.txt written", "c.txt written"};
  // The cases share one harness and therefore one selection. The last case succeeds only if the
  // three refusals before it left the selection and its version untouched.
  const std::vector<Case> cases = {
      {"no count", R"(,"selectionToken":)" + token2, "error: Missing selection count"},
      {"an older token", R"(,"selectionToken":)" + token1 + R"(,"selectionCount":2)",
       "error: Stale paged selection"},
      {"a count that is not the selection's",
       R"(,"selectionToken":)" + token2 + R"(,"selectionCount":3)",
       "error: Stale or invalid recovery selection"},
      {"the branch's files, rename allowed",
       R"(,"policy":"rename","selectionToken":)" + token2 + R"(,"selectionCount":2)",
       summary_text(two)},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so the check after the loop covers the calls of the last case alone.
    h.out.calls.clear();
    EXPECT_EQ(ok_text(h.recover(c.extra, "[]")), c.reply) << c.what;
  }
  EXPECT_EQ(h.out.calls, (std::vector<std::string>{"original:a.txt", "original:c.txt"}));
}

TEST(RecoverCmd, SalvagedAndDestinationCheck) {
  RecoverHarness h;
  auto folder = file_entry(2, "Dir");
  folder.directory = true;
  // Sent before any rows are set, which is what makes the check answer that there are no
  // candidates.
  EXPECT_EQ(ok_text(h.call("check_destination", R"({"session":1,"destination":"/out"})")),
            "error: No candidates");
  h.set_rows({file_entry(1, "a.jpg"), folder});
  struct Case {
    std::string what;
    std::string command;
    std::string args;
    std::string reply;
  };
  // The bad-policy case also carries a wrong session and an unknown id, so its answer shows that
  // the policy is parsed before either is looked at.
  const std::vector<Case> cases = {
      {"an earlier session", "check_destination", R"({"session":0,"destination":"/out"})",
       "error: Scan session changed"},
      {"another disk", "check_destination", R"({"session":1,"destination":"/out"})", "false"},
      {"a folder row is no salvage", "recover_salvaged",
       R"({"session":1,"id":")" + id_text(2) +
           R"(","destination":"/out","preserve":false,"allowSameDisk":false})",
       "error: Candidate is not available"},
      {"a bad policy first", "recover_salvaged",
       R"({"session":9,"id":"x","destination":"/out","preserve":false,"allowSameDisk":false,"policy":"Skip"})",
       "error: Invalid existing file policy"},
      {"the writer's message", "recover_salvaged",
       R"({"session":1,"id":")" + id_text(1) +
           R"(","destination":"/out","preserve":false,"allowSameDisk":false})",
       R"("/out/a.jpg.salvaged.png written")"},
  };
  for (const Case& c : cases) EXPECT_EQ(ok_text(h.call(c.command, c.args)), c.reply) << c.what;
  h.out.on_source = true;
  EXPECT_EQ(ok_text(h.call("check_destination", R"({"session":1,"destination":"/out"})")), "true");
  // One notification in total: the successful salvage raises it, while the refused salvages and
  // the destination checks raise none.
  ASSERT_EQ(h.display->shown.size(), 1u);
  EXPECT_EQ(h.display->shown[0].body, notification_texts(CompletionNotifications{}).image_ready);
  auto guard = h.app->mutex.lock();
  EXPECT_FALSE(h.app->candidate_work);
}

// The destination's disk as the program reserves it: a folder on the disk
// that the session holds for its source is refused as overlapping the source
// (the acknowledgement shares the hold); a folder in memory reserves nothing;
// a folder that is not there is refused by the destination check; a disk
// held outside the session keeps the reservation's own refusal.
TEST(RecoverCmd, TheDestinationIsReservedOffTheSourcesDiskUnlessAcknowledged) {
  kld::platform::testing::TempDir root;
  for (const char* d : {"src", "dst", "mem"}) std::filesystem::create_directory(root / d);
  { std::ofstream(root / "dst/file") << "x"; }
  using Entry = kld::platform::testing::FakeDiskTopology::Entry;
  // The topology answers for the three folders without real disks: src on disk 41, dst on disk 42,
  // and mem in memory with no disk number.
  const kld::platform::testing::FakeDiskTopology topology(
      {{root / "src", Entry::Answer::Disks, {41}},
       {root / "dst", Entry::Answer::Disks, {42}},
       {root / "mem", Entry::Answer::Memory, {}}});
  const RecoveryServices services = system_recovery_services(topology);
  const std::vector<std::uint32_t> source_disk{41};
  // Plays the session's hold on its source and stays in place for the whole test, so disk 41 is
  // taken in every case below.
  auto lease = engine::lock_physical_disk(source_disk, nullptr);
  ASSERT_TRUE(lease) << lease.error().message();
  const std::string held_elsewhere =
      "Physical disk /dev/block/0:41 is reserved by another Keldara session or output operation. "
      "Choose another disk or close that session.";
  struct Case {
    std::string folder;
    bool acknowledged;
    bool session_holds_source;
    std::expected<std::vector<std::uint32_t>, std::string> want;
  };
  // A folder below src that does not exist is refused as not existing rather than as overlapping,
  // so existence is settled first. In the last case disk 41 is still held, but the hold is not
  // passed in as the session's, so the refusal is the general one about a reserved disk.
  const Case cases[] = {
      {root / "dst", false, true, std::vector<std::uint32_t>{42}},
      {root / "src", false, true,
       std::unexpected(std::string(engine::DESTINATION_OVERLAPS_SOURCE))},
      {root / "src/new/deeper", false, true,
       std::unexpected(std::string(SELECT_EXISTING_DESTINATION))},
      {root / "src", true, true, std::vector<std::uint32_t>{41}},
      {root / "mem", false, true, std::vector<std::uint32_t>{}},
      {root / "no-such-folder", false, true,
       std::unexpected(std::string(SELECT_EXISTING_DESTINATION))},
      {root / "dst/file", false, true, std::unexpected(std::string(SELECT_EXISTING_DESTINATION))},
      {root / "src", false, false, std::unexpected(held_elsewhere)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + (c.acknowledged ? " acknowledged" : ""));
    const engine::DiskReservation* source = c.session_holds_source ? &*lease : nullptr;
    // The same lease can fill two roles: as `source` it marks the disk to keep off, and as `held`
    // it is the acknowledgement that lets the new reservation share that disk.
    auto got = services.reserve_output(c.folder, c.acknowledged ? &*lease : nullptr, source);
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      // The folder in memory succeeds with an empty list, so a reservation without disk numbers is
      // a valid result and not a failure.
      EXPECT_EQ(engine::ids_of_optional_set(*got), *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want.error());
    }
  }
  // The destination check's own text for a folder that is not there.
  EXPECT_EQ(services.canonical(root / "no-such-folder"),
            std::unexpected(std::string(SELECT_EXISTING_DESTINATION)));
  // An existing folder comes back as the same path, which relies on the temporary root already
  // being in canonical form.
  EXPECT_EQ(services.canonical(root / "dst"), root / "dst");
}

}  // namespace
}  // namespace kld::app
