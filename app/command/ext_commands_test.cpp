/*
 * Checks the rules the EXT commands apply around a review, without any image file. Most of the
 * tests are tables: each row changes one thing from an acceptable input or names one bad request,
 * and the expected result is compared exactly. The rules for reports, reply size, path text and
 * output disks are called directly, while the refusals go through a real dispatcher with no source
 * registered. Where one input breaks several rules, the expected text also fixes which check runs
 * first.
 */
#include "app/command/ext_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "app/command/ext_gate.h"
#include "app/command/program_commands.h"
#include "app/payloads/ext_replies.h"

namespace kld::app {
namespace {

namespace ext = engine::ext;

// The lambda writes to a local promise by reference, which works because get() keeps this frame
// alive until the reply is set.
CommandReply call(Dispatcher& d, std::string_view name, std::string_view args) {
  std::promise<CommandReply> done;
  auto got = done.get_future();
  EXPECT_TRUE(d.dispatch_command(name, args, [&](CommandReply r) { done.set_value(std::move(r)); }));
  return got.get();
}

// The baseline has three rows and a census because the cases index rows 0 to 2 and dereference
// owner_census. It must itself be admissible, or the refusals below would prove nothing.
ext::ExtScanIndex admissible_report() {
  ext::ExtScanIndex r;
  r.rows.resize(3);
  r.owner_census = ext::ExtOwnerCensus{};
  return r;
}

TEST(ExtReadCmd, ReportAdmission) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(ext::ExtScanIndex&);
    bool admitted;
  };
  const Case cases[] = {
      {"metadata only", [](ext::ExtScanIndex&) {}, true},
      {"16,384 rows", [](ext::ExtScanIndex& r) { r.rows.resize(ext::EXT_SCAN_ROW_LIMIT); }, true},
      {"16,385 rows", [](ext::ExtScanIndex& r) { r.rows.resize(ext::EXT_SCAN_ROW_LIMIT + 1); },
       false},
      {"schema 2", [](ext::ExtScanIndex& r) { r.schema = 2; }, false},
      {"partition differs", [](ext::ExtScanIndex& r) { r.partition_index = 1; }, false},
      {"history", [](ext::ExtScanIndex& r) { r.history_complete = true; }, false},
      {"allocation scan", [](ext::ExtScanIndex& r) { r.allocation_scan_admitted = true; }, false},
      {"payload", [](ext::ExtScanIndex& r) { r.payload_read_admitted = true; }, false},
      {"preview", [](ext::ExtScanIndex& r) { r.preview_admitted = true; }, false},
      {"recover", [](ext::ExtScanIndex& r) { r.recover_admitted = true; }, false},
      {"session", [](ext::ExtScanIndex& r) { r.session_admitted = true; }, false},
      {"row identity", [](ext::ExtScanIndex& r) { r.rows[1].historical_identity_proven = true; },
       false},
      {"row recoverable", [](ext::ExtScanIndex& r) { r.rows[2].recoverable = true; }, false},
      {"row payload", [](ext::ExtScanIndex& r) { r.rows[0].payload_read_admitted = true; }, false},
      {"census payload", [](ext::ExtScanIndex& r) { r.owner_census->payload_read_admitted = true; },
       false},
      {"census candidate", [](ext::ExtScanIndex& r) { r.owner_census->candidates.emplace_back(); },
       false},
      {"census assessment",
       [](ext::ExtScanIndex& r) { r.owner_census->historical_assessment.emplace(); }, false},
      {"no census", [](ext::ExtScanIndex& r) { r.owner_census.reset(); }, true},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh report, so a refusal can come from its one change alone. Refusals
    // share one text, which is why the case name is printed.
    ext::ExtScanIndex r = admissible_report();
    c.change(r);
    auto a = check_ext_report_admission(r, std::nullopt, true);
    EXPECT_EQ(bool(a), c.admitted) << c.what;
    if (!a) {
      EXPECT_EQ(a.error(), "EXT metadata review received an inadmissible report");
    }
  }
  // A partition asked for must be the report's; a restore passes its own.
  ext::ExtScanIndex r = admissible_report();
  // With the last argument true, a report for partition 2 passes when 2 was asked for and fails
  // when 1 was. With false and no partition asked for, the same report passes.
  r.partition_index = 2;
  EXPECT_TRUE(check_ext_report_admission(r, 2u, true));
  EXPECT_FALSE(check_ext_report_admission(r, 1u, true));
  EXPECT_TRUE(check_ext_report_admission(r, std::nullopt, false));
}

TEST(ExtReadCmd, ResponseLimit) {
  // The limit is inclusive: 33,554,432 bytes, or 32 × 1,024 × 1,024, pass and one more is refused.
  EXPECT_TRUE(check_ext_response_limit(33'554'432, "too long"));
  EXPECT_EQ(check_ext_response_limit(33'554'433, "too long").error(), "too long");
  // The limit holds for what the encoder wrote: a report whose reply is
  // just over it is refused, one byte less is answered.
  ext::ExtScanIndex big = admissible_report();
  // The letter n needs no JSON escape, so each character of the note is one byte of the reply. The
  // note alone fills the limit, and the fields around it push the reply over.
  big.note = std::string(33'554'432, 'n');
  auto text = encode_ext_evidence_reply({"image-1", "r", std::string(64, 'a'), big});
  ASSERT_TRUE(text);
  EXPECT_GT(text->size(), 33'554'432u);
  // If the other fields took 500 bytes, over would be 500, and shortening the note by 500 would
  // land exactly on the limit. A filler that needs escaping would break this sum.
  const std::size_t over = text->size() - 33'554'432;
  big.note.resize(big.note.size() - over);
  auto exact = encode_ext_evidence_reply({"image-1", "r", std::string(64, 'a'), big});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 33'554'432u);
  EXPECT_TRUE(check_ext_response_limit(exact->size(), "too long"));
}

TEST(ExtReadCmd, WrapperRefusalsBeforeTheGate) {
  AppState app = app_state_new();
  Dispatcher d(CommandContext{app, nullptr, nullptr, nullptr});
  wire_program_commands(d);
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // The first and third rows share the bad id "a_b" but expect different texts, so the partition
  // is judged before the request id. The second has 21 digits where 20 are allowed, and is called
  // invalid, not unavailable. A selection given as an array gets past decoding and is then refused
  // for its content, unlike the object with an extra field. The save row is refused for its folder
  // although its digest "d" is malformed too.
  const Case cases[] = {
      {"read_ext_evidence", R"({"sourceId":"image-1","partition":0,"request":"a_b"})",
       "Select a positive partition index"},
      {"read_ext_evidence", R"({"sourceId":"image-123456789012345678901","request":"r"})",
       "Invalid EXT metadata review source"},
      {"read_ext_evidence", R"({"sourceId":"image-1","partition":null,"request":"a_b"})",
       "Invalid EXT metadata review source"},
      {"read_ext_evidence", R"({"sourceId":"image-1","request":"r"})",
       "EXT review source unavailable"},
      {"inspect_ext_preview_admission",
       R"({"sourceId":"image-1","reviewId":"v","selection":{"evidence_digest":"d","row_id":"r","x":1},"request":"r"})",
       "invalid args `selection` for command `inspect_ext_preview_admission`: unknown field `x`, "
       "expected `evidence_digest` or `row_id`"},
      {"inspect_ext_preview_admission",
       R"({"sourceId":"image-1","reviewId":"v","selection":["d","r"],"request":"r"})",
       "EXT preview refused: invalid evidence selection"},
      {"restore_ext_review_session", R"({"sourceId":"image-1","path":"","request":"r"})",
       "Invalid EXT session reconnect request"},
      {"save_ext_review_session",
       R"({"sourceId":"image-1","reviewId":"v","evidenceDigest":"d","folder":"a\u0000b","request":"r"})",
       "Invalid EXT destination"},
      {"cancel_ext_evidence", R"({"request":"x:y"})", "Invalid EXT metadata request"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call(d, c.command, c.args), CommandReply::error(c.error)) << c.args;
  // A well-formed id that matches nothing is an answer of false, not an error.
  EXPECT_EQ(call(d, "cancel_ext_evidence", R"({"request":"r"})"), CommandReply::value("false"));
  EXPECT_EQ(call(d, "discard_ext_evidence", R"({"reviewId":"r"})"), CommandReply::value("false"));
  // Nothing of a refusal stays behind.
  EXPECT_FALSE(app->source_operation);
  EXPECT_FALSE(app->ext_evidence_request);
  EXPECT_FALSE(app->state.cache_busy);
}

TEST(ExtOutputCmd, PathTextRule) {
  const std::string four_byte = "\xf0\x9f\x93\x81";  // two UTF-16 units
  struct Case {
    std::string path;
    bool ok;
  };
  std::string half;
  // 16,383 characters of two units give 32,766, and the leading slash makes 32,767. That path is
  // 65,533 bytes long, so a limit counted in bytes would wrongly refuse it.
  for (int i = 0; i < 16'383; ++i) half += four_byte;
  // The explicit length 4 keeps the NUL and what follows it; without it the string would end at
  // "/a" and be acceptable.
  const std::vector<Case> cases = {
      {"/media/backup", true},
      {"", false},
      {std::string("/a\0b", 4), false},
      {"/" + std::string(32'766, 'a'), true},
      {"/" + std::string(32'767, 'a'), false},
      {"/" + half, true},                                  // 32,767 units
      {"/" + half + four_byte, false},                     // 32,769 units
      {"/" + std::string(32'764, 'a') + "\xc3\xa9", true},  // 32,766 units
  };
  for (const Case& c : cases) EXPECT_EQ(valid_ext_path_text(c.path), c.ok) << c.path.size();
}

TEST(ExtOutputCmd, OutputDiskRule) {
  // Disk numbers no machine has; their locks live in this run's own folder.
  const std::uint32_t a = 0xFFF00001, b = 0xFFF00002, c = 0xFFF00003;
  const std::vector<std::uint32_t> image_disks = {a, b};
  // The reservation covers both disks of the image and is held for the rest of the test, so every
  // case is judged against the same pair.
  auto source = engine::lock_physical_disk(image_disks, nullptr);
  ASSERT_TRUE(source) << source.error().message();
  const std::string refused = "EXT recovery and session output require a different physical disk";
  struct Case {
    const char* what;
    engine::DiskSet output;
    bool ok;
  };
  // One shared disk is enough to refuse, even beside a free one, as {a, c} shows. An empty set is
  // refused as well, since it does not show that the output lies elsewhere.
  const Case cases[] = {
      {"no disk (tmpfs)", {}, false},
      {"the image's first disk", {a}, false},
      {"the image's second disk", {b}, false},
      {"both", {a, c}, false},
      {"another disk", {c}, true},
  };
  for (const Case& k : cases) {
    auto r = check_ext_output_disk(k.output, *source);
    EXPECT_EQ(bool(r), k.ok) << k.what;
    if (r) {
      // Success hands back a reservation that already holds the output disk, not a bare yes.
      EXPECT_TRUE(r->holds_disk(c));
    } else {
      EXPECT_EQ(r.error(), refused) << k.what;
    }
  }
  // An image whose disks are unknown refuses every output.
  engine::DiskReservation none;
  EXPECT_EQ(check_ext_output_disk({c}, none).error(), refused);
}

}  // namespace
}  // namespace kld::app
