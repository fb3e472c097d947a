/*
 * Turns the census records into canonical JSON by appending literal keys and encoded values to a
 * JsonOut in a fixed order. The census encoder calls those of its nested records, so one pass over
 * the tree produces the whole text. Because these bytes are also hashed, renaming a key, moving a
 * member or changing a number to a string changes the digests as well. Offsets and lengths are
 * written as strings, counts and inode numbers as JSON numbers.
 */
#include "engine/ext/volume/ext_census.h"

namespace kld::engine::ext {

// The enumerator's value is the index into the text table, so both must keep the same order:
// BlockedNamespace is 2 and takes the third text.
std::string_view ext_read_admission_text(ExtReadAdmission a) {
  return EXT_READ_ADMISSION_TEXTS[static_cast<std::size_t>(a)];
}

// The switch has no default, which lets a compiler warn about an enumerator without a text. A
// value outside the enum falls through to the cautious CensusIncomplete.
std::string_view ext_historical_assessment_text(ExtHistoricalAssessmentStatus s) {
  switch (s) {
    case ExtHistoricalAssessmentStatus::CurrentAllocated:
      return "CurrentAllocated";
    case ExtHistoricalAssessmentStatus::NoRetainedInlineLayout:
      return "NoRetainedInlineLayout";
    case ExtHistoricalAssessmentStatus::CurrentAllocationConflict:
      return "CurrentAllocationConflict";
    case ExtHistoricalAssessmentStatus::CensusIncomplete:
      return "CensusIncomplete";
    case ExtHistoricalAssessmentStatus::RetainedInlineUnverified:
      return "RetainedInlineUnverified";
  }
  return "CensusIncomplete";
}

void write_json(JsonOut& o, const ExtOwnerOverlap& v) {
  // The inner raw call runs first and returns the writer, so the key is in place before the value.
  // An owner without an inode gives null.
  write_number_or_null(o.raw("{\"first_inode\":"), v.first_inode);
  o.raw(",\"first_role\":").string(ext_owner_role_text(v.first_role));
  write_number_or_null(o.raw(",\"second_inode\":"), v.second_inode);
  o.raw(",\"second_role\":").string(ext_owner_role_text(v.second_role));
  o.raw(",\"volume_offset\":").string(v.volume_offset);
  o.raw(",\"source_offset\":").string(v.source_offset);
  o.raw(",\"length\":").string(v.length);
  o.raw("}");
}

void write_json(JsonOut& o, const ExtCurrentObservation& v) {
  o.raw("{\"inode\":").u64(v.inode);
  o.raw(",\"generation\":").u64(v.generation);
  o.raw(",\"inode_checksum\":").string(ext_checksum_text(v.inode_checksum));
  o.raw(",\"logical_bytes\":").string(v.logical_bytes);
  write_text_array(o.raw(",\"paths_display\":"), v.paths_display);
  o.raw(",\"links\":").u64(v.links);
  o.raw(",\"status\":").string(ext_read_admission_text(v.status));
  o.raw(",\"observation_id\":").string(v.observation_id);
  // The key is written even without a layout, with null as its value.
  write_json_or_null(o.raw(",\"layout\":"), v.layout);
  o.raw("}");
}

void write_json(JsonOut& o, const ExtOwnerRange& v) {
  o.raw("{\"logical_offset\":").string(v.logical_offset);
  o.raw(",\"volume_offset\":").string(v.volume_offset);
  o.raw(",\"source_offset\":").string(v.source_offset);
  o.raw(",\"length\":").string(v.length);
  write_number_or_null(o.raw(",\"current_inode\":"), v.current_inode);
  o.raw(",\"current_role\":").string(ext_owner_role_text(v.current_role));
  o.raw("}");
}

void write_json(JsonOut& o, const ExtHistoricalAssessment& v) {
  write_json(o.raw("{\"inode\":"), v.inode);
  o.raw(",\"status\":").string(ext_historical_assessment_text(v.status));
  write_json_or_null(o.raw(",\"layout\":"), v.layout);
  write_json_array(o.raw(",\"overlaps\":"), v.overlaps);
  o.raw(",\"payload_read_admitted\":").boolean(v.payload_read_admitted);
  // Unset leaves the key out altogether, while a list that is set but empty gives []. Readers can
  // tell the two apart.
  if (v.exact_ranges)
    write_json(o.raw(",\"exact_ranges\":"), std::span<const ExtHistoricalRange>(*v.exact_ranges));
  o.raw(",\"note\":").string(v.note);
  o.raw("}");
}

void write_json(JsonOut& o, const ExtOwnerCensus& v) {
  // The order here is independent of the struct, which declares flavor near its end; reordering
  // the fields there leaves the bytes alone.
  o.raw("{\"flavor\":").string(ext_flavor_text(v.flavor));
  o.raw(",\"volume_uuid_hex\":").string(v.volume_uuid_hex);
  o.raw(",\"census_complete\":").boolean(v.census_complete);
  o.raw(",\"namespace_complete\":").boolean(v.namespace_complete);
  o.raw(",\"payload_read_admitted\":").boolean(v.payload_read_admitted);
  o.raw(",\"allocated_inodes_observed\":").u64(v.allocated_inodes_observed);
  o.raw(",\"allocated_blocks_observed\":").u64(v.allocated_blocks_observed);
  o.raw(",\"unclaimed_allocated_blocks\":").u64(v.unclaimed_allocated_blocks);
  o.raw(",\"claimed_free_blocks\":").u64(v.claimed_free_blocks);
  o.raw(",\"allocation_unknown_groups\":").u64(v.allocation_unknown_groups);
  write_json_array(o.raw(",\"conflicts\":"), v.conflicts);
  write_text_array(o.raw(",\"blockers\":"), v.blockers);
  write_json_array(o.raw(",\"candidates\":"), v.candidates);
  o.raw(",\"historical_name_claims\":").u64(v.historical_name_claims);
  // Both optional members are left out when unset, not written as null, so a census without them
  // has no trace of either key.
  if (v.historical_assessment)
    write_json(o.raw(",\"historical_assessment\":"), *v.historical_assessment);
  if (v.owner_index) write_json(o.raw(",\"owner_index\":"), *v.owner_index);
  o.raw(",\"note\":").string(v.note);
  o.raw("}");
}

}  // namespace kld::engine::ext
