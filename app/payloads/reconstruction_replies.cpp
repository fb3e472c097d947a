/*
 * Turns the results of the reconstruction search into JSON replies. Each writer opens an
 * ObjectWriter on the JsonOut it is given, adds one record's keys and returns the status of end(),
 * while the encode functions start a reply and pass its output to a writer. Writers nest by being
 * passed as callbacks: the start reply holds a report, the report holds its hypotheses, and a
 * comparison holds two previews. The order of the calls is the order of the keys in the reply, so
 * moving a line changes the bytes sent.
 */
#include "app/payloads/reconstruction_replies.h"

#include <array>
#include <utility>

namespace kld::app {

using engine::ObjectWriter;

namespace {

// Copies an engine extent into the type the extent helpers take. Both the scope and the two runs
// of a hypothesis pass through it, so {512, 4} becomes {"offset":512,"length":4} in either place.
engine::JsonExtent json_extent(const engine::ReconstructionExtent& e) {
  return {e.offset, e.length};
}

// Writes one element of the report's "hypotheses" list. Extents, source offsets and fragment
// digests are three separate pairs, written in their stored order; nothing here sorts them or
// checks them against each other, so the caller must keep the same run at the same index in all
// three.
ReplyStatus write_hypothesis(JsonOut& o, const engine::ReconstructionHypothesis& v) {
  ObjectWriter w(o);
  engine::write_string_field(w, "id", v.id);
  engine::write_string_field(w, "format", engine::reconstruction_format_name(v.format));
  // Already decimal text, so it is quoted in the reply, unlike the width and height below, which
  // are bare numbers.
  engine::write_string_field(w, "logical_bytes", v.logical_bytes);
  // Always an array of exactly two objects, as the pair has a fixed size.
  engine::write_extent_pair_field(w, "extents",
                                  std::array{json_extent(v.extents[0]), json_extent(v.extents[1])});
  engine::write_text_pair_field(w, "source_offsets", v.source_offsets);
  engine::write_string_field(w, "sha256", v.sha256);
  engine::write_text_pair_field(w, "fragment_sha256", v.fragment_sha256);
  engine::write_u32_field(w, "width", v.width);
  engine::write_u32_field(w, "height", v.height);
  engine::write_string_field(w, "evidence", v.evidence);
  engine::write_string_field(w, "status", v.status);
  return w.end();
}

// Reached only through the optional member of a comparison. The largest difference of a channel
// fits in 8 bits, but the sum needs 64: at 255 per channel, 16,843,009 channels already add up to
// 4,294,967,295, the most 32 bits can hold.
ReplyStatus write_pixel_difference(JsonOut& o, const engine::PixelDifference& v) {
  ObjectWriter w(o);
  engine::write_u64_field(w, "total_pixels", v.total_pixels);
  engine::write_u64_field(w, "different_pixels", v.different_pixels);
  engine::write_u8_field(w, "max_channel_difference", v.max_channel_difference);
  engine::write_u64_field(w, "absolute_channel_difference_sum", v.absolute_channel_difference_sum);
  return w.end();
}

}  // namespace

ReplyStatus write_reconstruction_report(JsonOut& o, const engine::ReconstructionReport& v) {
  ObjectWriter w(o);
  engine::write_string_field(w, "selected_id", v.selected_id);
  // The key stays in the reply when there is no reference; its value is then null.
  engine::write_optional_string_field(w, "selected_reference", v.selected_reference);
  engine::write_string_field(w, "format", engine::reconstruction_format_name(v.format));
  engine::write_string_field(w, "view_base", v.view_base);
  // A single extent, hence one object, where a hypothesis has an array of two.
  engine::write_range_field(w, "scope", json_extent(v.scope));
  // The byte figures from here on are text, while the three counters of work done below are JSON
  // numbers. Moving a member from one group to the other changes its type for the reader.
  engine::write_string_field(w, "first_offset", v.first_offset);
  engine::write_string_field(w, "expected_bytes", v.expected_bytes);
  engine::write_string_field(w, "unit_bytes", v.unit_bytes);
  engine::write_string_field(w, "free_bytes_read", v.free_bytes_read);
  engine::write_string_field(w, "allocated_or_unknown_bytes", v.allocated_or_unknown_bytes);
  engine::write_u64_field(w, "pairs_examined", v.pairs_examined);
  engine::write_u64_field(w, "validations", v.validations);
  engine::write_u64_field(w, "decodes", v.decodes);
  engine::write_string_field(w, "assembled_bytes", v.assembled_bytes);
  engine::write_string_field(w, "contiguous", v.contiguous);
  engine::write_string_field(w, "stop_reason", v.stop_reason);
  engine::write_bool_field(w, "exhaustive_within_two_run_model", v.exhaustive_within_two_run_model);
  // Calls write_hypothesis once for each element, in the order of the vector.
  engine::write_record_list_field(w, "hypotheses", v.hypotheses, write_hypothesis);
  engine::write_string_field(w, "note", v.note);
  return w.end();
}

// Used for the reply to a single preview and for both sides of a comparison, so a key added here
// appears in all three places.
ReplyStatus write_hypothesis_preview(JsonOut& o, const engine::ReconstructionPreview& v) {
  ObjectWriter w(o);
  engine::write_string_field(w, "hypothesis_id", v.hypothesis_id);
  engine::write_string_field(w, "sha256", v.sha256);
  engine::write_text_pair_field(w, "fragment_sha256", v.fragment_sha256);
  engine::write_string_field(w, "logical_bytes", v.logical_bytes);
  engine::write_u32_field(w, "original_width", v.original_width);
  engine::write_u32_field(w, "original_height", v.original_height);
  engine::write_u32_field(w, "width", v.width);
  engine::write_u32_field(w, "height", v.height);
  engine::write_string_field(w, "png_base64", v.png_base64);
  engine::write_string_field(w, "status", v.status);
  engine::write_string_field(w, "note", v.note);
  return w.end();
}

// The lambda borrows the token and the report by reference. Both are parameters of this function,
// so they live until the finished text is returned.
ReplyText encode_reconstruction_start_reply(std::string token,
                                            engine::ReconstructionReport report) {
  return engine::encode_reply([&](JsonOut& o) {
    ObjectWriter w(o);
    engine::write_string_field(w, "token", token);
    engine::write_record_field(w, "report", report, write_reconstruction_report);
    return w.end();
  });
}

ReplyText encode_reconstruction_preview_reply(engine::ReconstructionPreview preview) {
  // The image text makes up nearly all of the reply. Base64 has no characters that JSON must
  // escape, so it takes exactly its own length, and 1024 is added for the keys and the short
  // texts: an image text of 4 characters gives 1028.
  const std::size_t room = preview.png_base64.size() + 1024;
  return engine::encode_reply([&](JsonOut& o) { return write_hypothesis_preview(o, preview); },
                              room);
}

ReplyStatus write_reconstruction_comparison(JsonOut& o, const engine::ReconstructionComparison& c) {
  ObjectWriter w(o);
  engine::write_record_field(w, "left", c.left, write_hypothesis_preview);
  engine::write_record_field(w, "right", c.right, write_hypothesis_preview);
  // Two independent facts: two hypotheses can assemble to the same bytes from differently placed
  // runs, so the first may be true while the second is false.
  engine::write_bool_field(w, "identical_reconstructed_bytes", c.identical_reconstructed_bytes);
  engine::write_bool_field(w, "identical_ordered_layout", c.identical_ordered_layout);
  engine::write_string_field(w, "shared_physical_bytes", c.shared_physical_bytes);
  engine::write_string_field(w, "left_only_physical_bytes", c.left_only_physical_bytes);
  engine::write_string_field(w, "right_only_physical_bytes", c.right_only_physical_bytes);
  engine::write_string_field(w, "common_prefix_bytes", c.common_prefix_bytes);
  engine::write_string_field(w, "differing_bytes", c.differing_bytes);
  // Null when the comparison holds no such offset, which keeps "no difference" apart from a
  // difference at offset "0".
  engine::write_optional_string_field(w, "first_different_logical_offset",
                                      c.first_different_logical_offset);
  engine::write_optional_record_field(w, "pixel_difference", c.pixel_difference,
                                      write_pixel_difference);
  engine::write_string_field(w, "note", c.note);
  return w.end();
}

ReplyText encode_reconstruction_comparison(engine::ReconstructionComparison c) {
  // Covers both images, with 2048 for the rest, twice the allowance of a single preview: two image
  // texts of 4 characters give 2056.
  const std::size_t room = c.left.png_base64.size() + c.right.png_base64.size() + 2048;
  return engine::encode_reply([&](JsonOut& o) { return write_reconstruction_comparison(o, c); },
                              room);
}

}  // namespace kld::app
