/*
 * Pins the exact bytes of the candidate, photo, journal and RAW-validation replies, using rows
 * built by hand. Two builders give the ends of the range, a row with none of the omittable members
 * and a row with all of them, and the tests encode these or altered copies. The expected texts for
 * the plain row and the photo are shared and pasted into larger expectations, so a change to a
 * builder, or to the order in which the writers emit members, must be matched there too.
 */
#include "app/payloads/candidate_replies.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/payloads/payloads_test_support.h"

namespace kld::app {
namespace {

using testing::expect_reply_goldens;
using testing::python_keys;
using testing::text_or_error;

// A row with nothing optional: 17 keys.
CandidateRow plain_row() {
  // Fields not set here matter as much as those that are: offset comes out as an empty string,
  // physical_start and modified as null, and the unset flags as false or not at all.
  CandidateRow r;
  r.id = "0f8e1c2a-7d3b-4c5e-9a6f-1b2c3d4e5f60";
  // The name mixes two-byte UTF-8 letters, which the reply keeps as they are, with quotes, which
  // it must escape.
  r.name = "Caf\xc3\xa9 \"Men\xc3\xbc\".txt";
  r.path = "Volume / Docs\\Caf\xc3\xa9 \"Men\xc3\xbc\".txt";
  r.kind = "Documents";
  // The largest unsigned 64-bit value. As a string it reaches the reader digit for digit, where a
  // reader that keeps numbers as doubles would round it.
  r.size = "18446744073709551615";
  r.status = "Possible";
  r.detail = "line\nbreak\x1f";
  r.deletion = "Deleted";
  r.recoverable = true;
  r.folders = {"Original Structure", "Docs"};
  return r;
}

// Sets eight of the sixteen members, so the other eight show how absent ones are written. Width is
// set without height to show that the two are independent.
PhotoMetadata photo() {
  PhotoMetadata p;
  p.status = "Read";
  p.source = "EXIF";
  p.date_taken = "2024-05-06T07:08:09";
  p.make = "Maker";
  p.orientation = 6;
  p.width = 4000;
  p.iso = 100;
  p.shutter = "1/250 s";
  return p;
}

// Photo metadata keeps all its keys and writes null for what is absent, unlike the candidate row
// around it, which drops some of its keys.
constexpr const char* PHOTO_TEXT =
    R"({"status":"Read","source":"EXIF","date_source":null,"date_taken":"2024-05-06T07:08:09",)"
    R"("date_digitized":null,"exif_modified":null,"date_offset":null,"make":"Maker",)"
    R"("model":null,"lens":null,"orientation":6,"width":4000,"height":null,"iso":100,)"
    R"("aperture":null,"shutter":"1/250 s"})";

// Adds the six members that the plain row leaves out, which takes the count from 17 to 23. The
// flags metadata_suspect and directory stay false, so the full text also shows that these two are
// written when false.
CandidateRow full_row() {
  CandidateRow r = plain_row();
  r.offset = "4096";
  // The three positions agree with each other: 1048576 for the view plus the offset 4096 is
  // 1052672. The writer copies them as given and does no such sum.
  r.physical_start = "1052672";
  r.physical_view = "1048576";
  r.physical_contiguous = true;
  r.created = "2020-01-01 00:00:00";
  r.modified = "2021-02-03 04:05:06";
  r.photo = std::make_shared<const PhotoMetadata>(photo());
  r.integrity_only = true;
  r.path_uncertain = true;
  r.generated_name = true;
  auto scope = std::make_shared<store::JournalScopeDisplay>();
  scope->volume_serial = "1234";
  scope->journal_reference = "41:2";
  scope->coverage_start = "0";
  scope->coverage_end = "99";
  // As long as a SHA-256 digest in hexadecimal, 64 characters.
  scope->retained_sha256 = std::string(64, 'a');
  scope->journal_id = "7";
  scope->lowest_valid_usn = "8";
  auto evidence = std::make_shared<engine::JournalNameEvidence>();
  // The journal name is set on the evidence, not on the view, and must still come out as the
  // view's "name". No path is set, so historical_path is expected to be null.
  evidence->name = "\xe6\x97\xa5\xe6\x9c\xac.txt";
  auto journal = std::make_shared<store::JournalNameDisplay>();
  journal->scope = scope;
  journal->evidence = evidence;
  journal->original_name = "old.txt";
  journal->reference = "70:3";
  journal->parent = "5:5";
  journal->event_usn = "88";
  journal->event_filetime = "132000000000000000";
  // The largest 32-bit value, expected as a bare number. An output path that went through a signed
  // int would show it as -1.
  journal->reason = 4294967295u;
  journal->journal_only = true;
  r.journal_name = journal;
  return r;
}

// Written out by hand instead of being built from plain_row, so that a slip in the writer cannot
// carry over into the expectation. It is a std::string so that the array tests can join it with +
// to brackets and commas.
const std::string PLAIN_TEXT =
    "{\"id\":\"0f8e1c2a-7d3b-4c5e-9a6f-1b2c3d4e5f60\",\"name\":\"Caf\xc3\xa9 \\\"Men\xc3\xbc\\\"."
    "txt\",\"path\":\"Volume / Docs\\\\Caf\xc3\xa9 \\\"Men\xc3\xbc\\\".txt\",\"kind\":"
    "\"Documents\",\"size\":\"18446744073709551615\",\"offset\":\"\",\"physical_start\":null,"
    "\"physical_contiguous\":false,\"metadata_suspect\":false,\"modified\":null,\"status\":"
    "\"Possible\",\"detail\":\"line\\nbreak\\u001f\",\"deletion\":\"Deleted\",\"recoverable\":"
    "true,\"folders\":[\"Original Structure\",\"Docs\"],\"path_uncertain\":false,\"directory\":"
    "false}";

TEST(CandidateRowReply, SeventeenAndTwentyThreeKeys) {
  const std::string full = text_or_error(encode_candidate_row(full_row()));
  expect_reply_goldens({
      {"17 keys", encode_candidate_row(plain_row()), PLAIN_TEXT},
      {"23 keys", encode_candidate_row(full_row()),
       "{\"id\":\"0f8e1c2a-7d3b-4c5e-9a6f-1b2c3d4e5f60\",\"name\":\"Caf\xc3\xa9 \\\"Men\xc3\xbc"
       "\\\".txt\",\"path\":\"Volume / Docs\\\\Caf\xc3\xa9 \\\"Men\xc3\xbc\\\".txt\",\"kind\":"
       "\"Documents\",\"size\":\"18446744073709551615\",\"offset\":\"4096\",\"physical_start\":"
       "\"1052672\",\"physical_view\":\"1048576\",\"physical_contiguous\":true,"
       "\"metadata_suspect\":false,\"created\":\"2020-01-01 00:00:00\",\"modified\":"
       "\"2021-02-03 04:05:06\",\"photo\":" +
           std::string(PHOTO_TEXT) +
           ",\"status\":\"Possible\",\"detail\":\"line\\nbreak\\u001f\",\"deletion\":"
           "\"Deleted\",\"recoverable\":true,\"integrity_only\":true,\"folders\":[\"Original "
           "Structure\",\"Docs\"],\"path_uncertain\":true,\"directory\":false,\"journal_name\":{"
           "\"scope\":{\"volume_serial\":\"1234\",\"journal_reference\":\"41:2\","
           "\"coverage_start\":\"0\",\"coverage_end\":\"99\",\"retained_sha256\":\"" +
           std::string(64, 'a') +
           "\",\"prefix_omitted\":false,\"journal_id\":\"7\",\"lowest_valid_usn\":\"8\"},"
           "\"name\":\"\xe6\x97\xa5\xe6\x9c\xac.txt\",\"historical_path\":null,"
           "\"original_name\":\"old.txt\",\"reference\":\"70:3\",\"parent\":\"5:5\","
           "\"event_usn\":\"88\",\"event_filetime\":\"132000000000000000\",\"reason\":"
           "4294967295,\"directory\":false,\"journal_only\":true},\"generated_name\":true}"},
  });
  // The keys are counted by a separate reading of the text, which checks the number 17 apart from
  // the byte comparison.
  EXPECT_EQ(python_keys(PLAIN_TEXT).size(), 17u);
  // Vectors are compared element by element, so this checks the order of the keys as well as their
  // presence.
  EXPECT_EQ(python_keys(full), (std::vector<std::string>{"id",
                                                         "name",
                                                         "path",
                                                         "kind",
                                                         "size",
                                                         "offset",
                                                         "physical_start",
                                                         "physical_view",
                                                         "physical_contiguous",
                                                         "metadata_suspect",
                                                         "created",
                                                         "modified",
                                                         "photo",
                                                         "status",
                                                         "detail",
                                                         "deletion",
                                                         "recoverable",
                                                         "integrity_only",
                                                         "folders",
                                                         "path_uncertain",
                                                         "directory",
                                                         "journal_name",
                                                         "generated_name"}));
}

// The omitted-when-false flags never appear as false; a journal view
// without a scope starts with its name, and a scope without a generation
// leaves out both of its members.
TEST(CandidateRowReply, OmittedMembersAndJournalViews) {
  CandidateRow r = full_row();
  r.integrity_only = false;
  r.generated_name = false;
  // The view is copied, changed and put back, so only the scope differs from the full row.
  auto journal = std::make_shared<store::JournalNameDisplay>(*r.journal_name);
  journal->scope = nullptr;
  r.journal_name = journal;
  const std::string text = text_or_error(encode_candidate_row(r));
  EXPECT_EQ(text.find("integrity_only"), std::string::npos) << text;
  EXPECT_EQ(text.find("generated_name"), std::string::npos) << text;
  // The name directly after the opening brace shows that a missing scope leaves neither a key nor
  // a null.
  EXPECT_NE(text.find(R"("journal_name":{"name":)"), std::string::npos) << text;
  // 23 keys less the two false flags. The journal name still counts, since only its inner scope
  // was removed.
  EXPECT_EQ(python_keys(text).size(), 21u);

  // The strings left unset are still written, as empty strings; only journal_id and
  // lowest_valid_usn disappear. The scope is encoded directly through its writer, without a row
  // around it.
  store::JournalScopeDisplay scope;
  scope.volume_serial = "1";
  scope.prefix_omitted = true;
  auto t = engine::encode_reply([&](engine::JsonOut& o) { return write_journal_scope(o, scope); });
  expect_reply_goldens({{"scope without generation", std::move(t),
                         R"({"volume_serial":"1","journal_reference":"","coverage_start":"",)"
                         R"("coverage_end":"","retained_sha256":"","prefix_omitted":true})"}});
}

// Names from disks may hold any bytes: the reply stays valid JSON.
TEST(CandidateRowReply, IllFormedNameIsReplaced) {
  CandidateRow r = plain_row();
  // Neither byte is valid UTF-8 here: 0xff can never occur, and 0xc3 opens a two-byte sequence
  // that the end of the string cuts off. Each becomes its own U+FFFD, the bytes ef bf bd, so two
  // are expected. The folder list is checked too, since it is written by a different call.
  r.name = "\xff\xc3";
  r.folders = {"Original Structure", "dir\xff"};
  const std::string text = text_or_error(encode_candidate_row(r));
  EXPECT_NE(text.find("\"name\":\"\xef\xbf\xbd\xef\xbf\xbd\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"dir\xef\xbf\xbd\""), std::string::npos) << text;
  // The expected text is the first reply itself, so this compares a second encoding with the
  // first; the replacements are pinned by the searches above.
  expect_reply_goldens({{"replaced", encode_candidate_row(r), text}});
}

TEST(CandidateRowReply, ArraysPhotoBatchAndRawValidation) {
  // The two rows are opposites: one has a photo and a stamp but no error, the other only an error.
  // Between them each optional member is seen both filled and null.
  std::vector<PhotoBatchRow> batch = {
      {"a", photo(), std::nullopt, store::QueryStamp{1, 18446744073709551615ULL, 3}},
      {"b", std::nullopt, "Unreadable photo", std::nullopt}};
  // The inner braces fill the decode verdict by position: status, width, height, data errors,
  // layout checked, note. The second row takes the error count to the 32-bit limit and puts quotes
  // in the note.
  std::vector<RawValidationRow> raws = {
      {"r1", "IMG_1.CR2", {"RAW Decodable", 6000, 4000, 0, true, ""}},
      {"r2", "x.nef", {"RAW Unverified", 0, 0, 4294967295u, false, "tool \"missing\""}}};
  // Both empty lists must give "[]", and an empty text inside a list must stay as an element of
  // its own. The second indexed row carries the largest 64-bit index, which is expected as an
  // unquoted number with all its digits.
  expect_reply_goldens({
      {"no rows", encode_candidate_rows({}), "[]"},
      {"rows", encode_candidate_rows({plain_row(), plain_row()}),
       "[" + PLAIN_TEXT + "," + PLAIN_TEXT + "]"},
      {"indexed rows",
       encode_indexed_rows({{0, plain_row()}, {18446744073709551615ULL, plain_row()}}),
       "[[0," + PLAIN_TEXT + "],[18446744073709551615," + PLAIN_TEXT + "]]"},
      {"photo", encode_photo_metadata(photo()), PHOTO_TEXT},
      {"photo batch", encode_photo_batch(std::move(batch)),
       R"([{"id":"a","photo":)" + std::string(PHOTO_TEXT) +
           R"(,"error":null,"published_stamp":{"session":1,"revision":18446744073709551615,)"
           R"("count":3}},{"id":"b","photo":null,"error":"Unreadable photo",)"
           R"("published_stamp":null}])"},
      {"raw validation", encode_raw_validations(std::move(raws)),
       R"([{"id":"r1","name":"IMG_1.CR2","decode":{"status":"RAW Decodable","width":6000,)"
       R"("height":4000,"data_errors":0,"layout_checked":true,"note":""}},{"id":"r2",)"
       R"("name":"x.nef","decode":{"status":"RAW Unverified","width":0,"height":0,)"
       R"("data_errors":4294967295,"layout_checked":false,"note":"tool \"missing\""}}])"},
      {"ids", encode_text_list({"a", "b\"", ""}), R"(["a","b\"",""])"},
      {"no ids", encode_text_list({}), "[]"},
  });
}

}  // namespace
}  // namespace kld::app
