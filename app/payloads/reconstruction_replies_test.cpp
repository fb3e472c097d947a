// The reconstruction replies as exact bytes, read back by Python: every
// hypothesis with its two runs, offsets and fragment digests; identical
// assemblies without a first differing offset; the pixel difference null
// when not computed.
#include "app/payloads/reconstruction_replies.h"

#include <gtest/gtest.h>

#include "app/payloads/payloads_test_support.h"

namespace kld::app {
namespace {

using testing::expect_reply_goldens;

// Everything but the id is fixed, so the two sides of a comparison differ in hypothesis_id alone.
// The values must match those in preview_json.
engine::ReconstructionPreview preview(std::string id) {
  engine::ReconstructionPreview p;
  p.hypothesis_id = std::move(id);
  p.sha256 = "s";
  p.fragment_sha256 = {"f1", "f2"};
  p.logical_bytes = "10";
  p.original_width = 4;
  p.original_height = 3;
  p.width = 4;
  p.height = 3;
  p.png_base64 = "UE5H";
  p.status = "st";
  p.note = "pn";
  return p;
}

// The expected text of preview(id). The id is pasted in without escaping, so pass only ids that
// JSON would leave unchanged.
std::string preview_json(const std::string& id) {
  return R"({"hypothesis_id":")" + id +
         R"(","sha256":"s","fragment_sha256":["f1","f2"],"logical_bytes":"10",)"
         R"("original_width":4,"original_height":3,"width":4,"height":3,"png_base64":"UE5H",)"
         R"("status":"st","note":"pn"})";
}

// Members that are not set here appear in the golden with the report's own defaults, such as "Not
// examined", the completed stop reason and the true exhaustive flag. Changing a default in the
// report therefore breaks this test although the writer is the same.
TEST(ReconstructionReply, StartReplyPairsEveryHypothesis) {
  engine::ReconstructionReport report;
  report.selected_id = "c1";
  report.format = engine::ReconstructionFormat::Png;
  // Offset first, then length.
  report.scope = {4096, 8192};
  report.note = "n";
  engine::ReconstructionHypothesis h;
  h.id = "h1";
  h.format = engine::ReconstructionFormat::Png;
  h.logical_bytes = "10";
  // The figures agree with each other: the runs of 6 and 4 bytes add up to the 10 logical bytes,
  // and their offsets 0 and 512, added to the scope's 4096, give the source offsets 4096 and 4608.
  // The encoder checks none of this.
  h.extents = {engine::ReconstructionExtent{0, 6}, engine::ReconstructionExtent{512, 4}};
  h.source_offsets = {"4096", "4608"};
  h.sha256 = "s";
  h.fragment_sha256 = {"f1", "f2"};
  h.width = 4;
  h.height = 3;
  h.evidence = "e";
  h.status = "st";
  report.hypotheses = {h};
  expect_reply_goldens({
      {"start", encode_reconstruction_start_reply("r09-3-17", report),
       R"({"token":"r09-3-17","report":{"selected_id":"c1","selected_reference":null,)"
       R"("format":"png","view_base":"0","scope":{"offset":4096,"length":8192},)"
       R"("first_offset":"0","expected_bytes":"0","unit_bytes":"0","free_bytes_read":"0",)"
       R"("allocated_or_unknown_bytes":"0","pairs_examined":0,"validations":0,"decodes":0,)"
       R"("assembled_bytes":"0","contiguous":"Not examined",)"
       R"("stop_reason":"Completed bounded two-run search",)"
       R"("exhaustive_within_two_run_model":true,"hypotheses":[{"id":"h1","format":"png",)"
       R"("logical_bytes":"10","extents":[{"offset":0,"length":6},{"offset":512,"length":4}],)"
       R"("source_offsets":["4096","4608"],"sha256":"s","fragment_sha256":["f1","f2"],)"
       R"("width":4,"height":3,"evidence":"e","status":"st"}],"note":"n"}})"},
  });
}

TEST(ReconstructionReply, PreviewAndComparison) {
  engine::ReconstructionComparison same;
  same.left = preview("a");
  same.right = preview("b");
  // The layout flag is left at its default, false, and the shared tail below expects that.
  same.identical_reconstructed_bytes = true;
  same.shared_physical_bytes = "10";
  same.left_only_physical_bytes = "0";
  same.right_only_physical_bytes = "0";
  same.common_prefix_bytes = "10";
  same.differing_bytes = "0";
  same.note = "cn";
  // A copy in which only three members change, so the remaining keys can be compared with the same
  // text. The differing byte count stays "0" beside an offset of "6", which shows that the encoder
  // writes the members as given and does not reconcile them.
  engine::ReconstructionComparison differ = same;
  differ.identical_reconstructed_bytes = false;
  differ.first_different_logical_offset = "6";
  // In order: total, different, largest and sum. The total matches the 4 by 3 preview, 255 is the
  // top of the 8-bit member, and 300 would not fit in 8 bits.
  differ.pixel_difference = engine::PixelDifference{12, 2, 255, 300};
  // The six keys that read the same in both comparisons. They lie between the flag for identical
  // bytes and the first differing offset, the two places where the goldens part.
  const std::string tail = R"("identical_ordered_layout":false,"shared_physical_bytes":"10",)"
                           R"("left_only_physical_bytes":"0","right_only_physical_bytes":"0",)"
                           R"("common_prefix_bytes":"10","differing_bytes":"0",)";
  expect_reply_goldens({
      {"preview", encode_reconstruction_preview_reply(preview("a")), preview_json("a")},
      {"identical", encode_reconstruction_comparison(same),
       R"({"left":)" + preview_json("a") + R"(,"right":)" + preview_json("b") +
           R"(,"identical_reconstructed_bytes":true,)" + tail +
           R"("first_different_logical_offset":null,"pixel_difference":null,"note":"cn"})"},
      {"different", encode_reconstruction_comparison(differ),
       R"({"left":)" + preview_json("a") + R"(,"right":)" + preview_json("b") +
           R"(,"identical_reconstructed_bytes":false,)" + tail +
           R"("first_different_logical_offset":"6","pixel_difference":{"total_pixels":12,)"
           R"("different_pixels":2,"max_channel_difference":255,)"
           R"("absolute_channel_difference_sum":300},"note":"cn"})"},
  });
}

}  // namespace
}  // namespace kld::app
