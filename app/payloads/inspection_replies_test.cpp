// The preview pane's replies as exact bytes, read back by Python: absent
// evidence is null and never left out, the extent relation is always an
// object, a preview without photo starts with its kind, and a thumbnail
// without picture is null.
#include "app/payloads/inspection_replies.h"

#include <gtest/gtest.h>

#include "app/payloads/candidate_replies.h"
#include "app/payloads/payloads_test_support.h"

namespace kld::app {
namespace {

using testing::expect_reply_goldens;
using testing::python_keys;

// Fills in just the texts that the tests want to recognise. Cluster counts, flags, lists and
// optional values keep the record's defaults, so the expected texts below also pin those defaults
// as "0", false, [] and null.
engine::CandidateInspection bare_inspection() {
  engine::CandidateInspection v;
  v.signature = "JPEG signature matches";
  v.validation = "Valid";
  v.header_hex = "ffd8ffe0";
  v.bytes_examined = "4";
  v.size = "4";
  return v;
}

// Builds three inspections, each on top of the one before: nothing assessed, an assessment without
// evidence, and the same assessment with an owner scan and request evidence. The expected texts
// share their unchanged parts, so a difference points at the members a stage added.
TEST(InspectionReply, NullsAreWrittenNeverLeftOut) {
  engine::CandidateInspection bare = bare_inspection();
  engine::CandidateInspection assessed = bare_inspection();
  assessed.expected = "jpg";
  // A quarter is exact in binary, so the text is plainly 0.25 with no rounding digits.
  assessed.zero_ratio = 0.25;
  assessed.checks = {"a"};
  engine::IntegrityReport integrity;
  integrity.provenance = "FAT chain";
  integrity.notes = {"n"};
  assessed.integrity = integrity;
  // The copy has to come after integrity is assigned: the lines below reach through
  // owners.integrity, which must hold a value by then.
  engine::CandidateInspection owners = assessed;
  engine::OwnerScanReport scan;
  // Filled by position: reference, name, overlap_bytes. The missing name checks that an owner
  // without one is still listed.
  scan.owners = {{"fat:64", std::nullopt, "512"}};
  owners.integrity->owner_scan = scan;
  // Also by position: 512 failed bytes, limited false, details_limited true, then one range with
  // source offset 1024, volume offset 0, length 512 and state failed. The two flags differ so that
  // swapping them in the writer would be noticed.
  owners.integrity->request_evidence =
      engine::RequestEvidence{"512", false, true, {{"1024", "0", "512", "failed"}}};

  const std::string head =
      R"({"expected":null,"detected":null,"signature":"JPEG signature matches",)"
      R"("validation":"Valid","header_hex":"ffd8ffe0","bytes_examined":"4","size":"4",)";
  // Kept apart from the head because zero_ratio stands between the two and changes from case to
  // case.
  const std::string clusters =
      R"("clusters_total":"0","clusters_free":"0","clusters_allocated":"0",)"
      R"("clusters_unknown":"0","map_available":false,"resident":false,"complete":false,)";
  // Ends right after layout_complete, where the three optional evidence records begin; each case
  // appends its own version of those and the notes.
  const std::string integrity_head =
      R"("integrity":{"view_base":"0","provenance":"FAT chain","logical_bytes":"0",)"
      R"("mapped_bytes":"0","unique_bytes":"0","repeated_bytes":"0","unmapped_bytes":"0",)"
      R"("free_bytes":"0","allocated_bytes":"0","unknown_bytes":"0",)"
      R"("allocation_limited":false,"unreadable_bytes":"0","unreadable_scope":)"
      R"("Observed scan/read aggregate only; see separate range evidence",)"
      R"("layout_complete":false,)";
  // In the assessed cases expected is "jpg", so the first 17 characters of the head,
  // {"expected":null, are cut off and replaced. The rest of the head, from detected on, is used
  // again.
  expect_reply_goldens({
      {"not assessed", encode_candidate_inspection(bare),
       head + R"("zero_ratio":null,)" + clusters + R"("checks":[],"notes":[],"integrity":null})"},
      {"assessed, no evidence", encode_candidate_inspection(assessed),
       R"({"expected":"jpg",)" + head.substr(std::string(R"({"expected":null,)").size()) +
           R"("zero_ratio":0.25,)" + clusters + R"("checks":["a"],"notes":[],)" + integrity_head +
           R"("owner_scan":null,"acquisition_coverage":null,"request_evidence":null,)"
           R"("notes":["n"]}})"},
      {"owners and request evidence", encode_candidate_inspection(owners),
       R"({"expected":"jpg",)" + head.substr(std::string(R"({"expected":null,)").size()) +
           R"("zero_ratio":0.25,)" + clusters + R"("checks":["a"],"notes":[],)" + integrity_head +
           R"("owner_scan":{"directory_positions":false,"examined":"0","total":"0",)"
           R"("skipped":"0","limited":false,"indexed_owners":0,"indexed_ranges":0,)"
           R"("index_pages":0,"can_continue":false,"query_limited":false,"indexed":false,)"
           R"("matches":0,"overlap_bytes":"0","owners":[{"reference":"fat:64","name":null,)"
           R"("overlap_bytes":"512"}]},"acquisition_coverage":null,)"
           R"("request_evidence":{"failed_request_bytes":"512","limited":false,)"
           R"("details_limited":true,"ranges":[{"source_offset":"1024","volume_offset":"0",)"
           R"("length":"512","state":"failed"}]},"notes":["n"]}})"},
  });
  // Eighteen keys, the last the integrity.
  const auto keys = python_keys(*encode_candidate_inspection(bare));
  EXPECT_EQ(keys.size(), 18u);
  EXPECT_EQ(keys.back(), "integrity");
}

TEST(InspectionReply, ComparisonKeepsItsExtentRelationObject) {
  engine::CandidateComparison same;
  same.result = "Identical";
  same.first_header = same.second_header = "ffd8";
  // A SHA-256 digest is 32 bytes, hence 64 hex digits; the repeated letter is just filler of the
  // right length.
  same.first_sha256 = same.second_sha256 = std::string(64, 'a');
  same.note = "n";
  // By position: relation, overlap, bytes unique to the first, bytes unique to the second,
  // provenance, note. Its note is "r" and the comparison's is "n", so the two members of that name
  // cannot be mistaken for each other.
  same.extent_relation = {"same", "4096", "0", "0", "FAT chain", "r"};
  engine::CandidateComparison unknown;
  unknown.result = "Unavailable";
  // Only the relation is set, which leaves the three counts null and the provenance and note as
  // empty strings.
  unknown.extent_relation.relation = "unknown";
  const std::string digest(64, 'a');
  expect_reply_goldens({
      {"identical", encode_candidate_comparison(same),
       R"({"result":"Identical","first_header":"ffd8","second_header":"ffd8","first_sha256":")" +
           digest + R"(","second_sha256":")" + digest +
           R"(","note":"n","extent_relation":{"relation":"same","overlap_bytes":"4096",)"
           R"("first_unique_bytes":"0","second_unique_bytes":"0","provenance":"FAT chain",)"
           R"("note":"r"}})"},
      {"no digests, no counts", encode_candidate_comparison(unknown),
       R"({"result":"Unavailable","first_header":"","second_header":"","first_sha256":null,)"
       R"("second_sha256":null,"note":"","extent_relation":{"relation":"unknown",)"
       R"("overlap_bytes":null,"first_unique_bytes":null,"second_unique_bytes":null,)"
       R"("provenance":"","note":""}})"},
  });
}

TEST(PreviewReply, PhotoFirstWhenPresentAndNullThumbnail) {
  engine::CandidatePreview text;
  text.kind = "text";
  // The quotes and the line break must come out as two-character escapes; the raw string literals
  // of the expected text show them as they stand in the reply.
  text.data = "line \"one\"\n";
  text.note = "";
  engine::CandidatePreview image;
  image.kind = "image";
  image.mime = "image/png";
  image.data = "iVBORw0KGgo=";
  image.truncated = true;
  image.note = "Reduced";
  engine::PhotoMetadata photo;
  photo.status = "ok";
  photo.source = "EXIF";
  image.photo = photo;
  // Taken from the photo encoder itself, so this test checks where the photo sits in the preview
  // and leaves its own members alone.
  const std::string photo_json = *encode_photo_metadata(photo);
  expect_reply_goldens({
      {"text", encode_preview_reply(text),
       R"({"kind":"text","mime":null,"data":"line \"one\"\n","truncated":false,"note":""})"},
      {"image with photo", encode_preview_reply(image),
       R"({"photo":)" + photo_json +
           R"(,"kind":"image","mime":"image/png","data":"iVBORw0KGgo=","truncated":true,)"
           R"("note":"Reduced"})"},
      {"thumbnail", encode_thumbnail_reply(text),
       R"({"kind":"text","mime":null,"data":"line \"one\"\n","truncated":false,"note":""})"},
      {"no thumbnail", encode_thumbnail_reply(std::nullopt), "null"},
  });
}

}  // namespace
}  // namespace kld::app
