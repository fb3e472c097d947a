/*
 * Writes the journal's version records as JSON text and turns their enum states into fixed words.
 * The ExtJournalVersions encoder produces the outermost object and passes its vectors to
 * write_json_array, while the other encoders each write one record. Punctuation lives inside the
 * key literals: the first key carries the opening brace and later keys a leading comma, so the
 * calls must stay in order.
 */
#include "engine/ext/journal/ext_version_records.h"

namespace kld::engine::ext {

// The enum value is used directly as the array index, so the texts must stay in enumerator order
// and the argument must be a declared enumerator. Crc32cFullTags has value 2 and picks the third
// text.
std::string_view ext_journal_integrity_text(ExtJournalIntegrity i) {
  return EXT_JOURNAL_INTEGRITY_TEXTS[static_cast<std::size_t>(i)];
}

std::string_view ext_generation_relation_text(ExtGenerationRelation r) {
  return EXT_GENERATION_RELATION_TEXTS[static_cast<std::size_t>(r)];
}

std::string_view ext_name_match_text(ExtNameMatchStatus s) {
  return EXT_NAME_MATCH_TEXTS[static_cast<std::size_t>(s)];
}

// Some quantities, such as logical_bytes, flags and source_offset, are already text in the record
// and go out as JSON strings, while sequence or journal_block go out as numbers. Changing a
// field's type here changes what readers must parse.
void write_json(JsonOut& o, const ExtInodeVersion& v) {
  o.raw("{\"sequence\":").u64(v.sequence);
  o.raw(",\"integrity\":").string(ext_journal_integrity_text(v.integrity));
  o.raw(",\"inode\":").u64(v.inode);
  o.raw(",\"generation\":").u64(v.generation);
  o.raw(",\"kind\":").string(v.kind);
  o.raw(",\"mode\":").u64(v.mode);
  o.raw(",\"links\":").u64(v.links);
  o.raw(",\"deletion_time\":").u64(v.deletion_time);
  o.raw(",\"logical_bytes\":").string(v.logical_bytes);
  o.raw(",\"flags\":").string(v.flags);
  o.raw(",\"inode_checksum\":").string(ext_checksum_text(v.inode_checksum));
  o.raw(",\"target_table_block\":").string(v.target_table_block);
  o.raw(",\"journal_block\":").u64(v.journal_block);
  o.raw(",\"source_offset\":").string(v.source_offset);
  o.raw(",\"slot_offset\":").u64(v.slot_offset);
  o.raw(",\"historical_allocation\":").string(ext_allocation_text(v.historical_allocation));
  o.raw(",\"generation_relation\":").string(ext_generation_relation_text(v.generation_relation));
  o.raw(",\"other_generation_observed\":").boolean(v.other_generation_observed);
  o.raw(",\"other_sequence_revoke_seen\":").boolean(v.other_sequence_revoke_seen);
  o.raw("}");
}

void write_json(JsonOut& o, const ExtDirectoryVersion& v) {
  o.raw("{\"sequence\":").u64(v.sequence);
  o.raw(",\"inode\":").u64(v.inode);
  o.raw(",\"generation\":").u64(v.generation);
  o.raw(",\"owner_version_index\":").u64(v.owner_version_index);
  o.raw(",\"target_fs_block\":").string(v.target_fs_block);
  o.raw(",\"journal_block\":").u64(v.journal_block);
  o.raw(",\"source_offset\":").string(v.source_offset);
  o.raw(",\"logical_block\":").u64(v.logical_block);
  o.raw(",\"block_checksum\":").string(ext_checksum_text(v.block_checksum));
  // The key is written while the helper's argument is evaluated, so it lands before the value.
  // Blocks other than logical block 0 have no parent, yet the key still appears.
  write_number_or_null(o.raw(",\"parent_dotdot_inode\":"), v.parent_dotdot_inode);
  o.raw(",\"other_sequence_revoke_seen\":").boolean(v.other_sequence_revoke_seen);
  o.raw("}");
}

void write_json(JsonOut& o, const ExtNameVersion& v) {
  o.raw("{\"sequence\":").u64(v.sequence);
  o.raw(",\"integrity\":").string(ext_journal_integrity_text(v.integrity));
  o.raw(",\"parent_inode\":").u64(v.parent_inode);
  o.raw(",\"parent_generation\":").u64(v.parent_generation);
  o.raw(",\"directory_version_index\":").u64(v.directory_version_index);
  o.raw(",\"inode\":").u64(v.inode);
  o.raw(",\"name_hex\":").string(v.name_hex);
  o.raw(",\"name_display\":").string(v.name_display);
  write_text_or_null(o.raw(",\"rooted_path_display\":"), v.rooted_path_display);
  o.raw(",\"record_offset\":").u64(v.record_offset);
  o.raw(",\"source_offset\":").string(v.source_offset);
  write_number_or_null(o.raw(",\"entry_type\":"), v.entry_type);
  o.raw(",\"match_status\":").string(ext_name_match_text(v.match_status));
  write_number_or_null(o.raw(",\"target_version_index\":"), v.target_version_index);
  write_number_or_null(o.raw(",\"historical_generation\":"), v.historical_generation);
  // A constant with no field behind it, so no name record can claim a verified identity.
  o.raw(",\"historical_identity\":\"Unverified\"");
  o.raw(",\"alternate_name_same_nonzero_generation_seen\":")
      .boolean(v.alternate_name_same_nonzero_generation_seen);
  o.raw("}");
}

// Both optionals are written independently; nothing here enforces that a reason appears only
// without metadata.
void write_json(JsonOut& o, const ExtCurrentInode& v) {
  o.raw("{\"inode\":").u64(v.inode);
  write_json_or_null(o.raw(",\"metadata\":"), v.metadata);
  write_text_or_null(o.raw(",\"reason\":"), v.reason);
  o.raw("}");
}

void write_json(JsonOut& o, const ExtVersionIssue& v) {
  // The whole chain runs before the helper adds the inode value: sequence 7 first yields
  // {"sequence":7,"inode": and then the number or null.
  write_number_or_null(o.raw("{\"sequence\":").u64(v.sequence).raw(",\"inode\":"), v.inode);
  write_text_or_null(o.raw(",\"target_fs_block\":"), v.target_fs_block);
  o.raw(",\"reason\":").string(v.reason);
  o.raw("}");
}

// Key order follows these calls, not member order: history_complete is declared last but written
// first.
void write_json(JsonOut& o, const ExtJournalVersions& v) {
  o.raw("{\"history_complete\":").boolean(v.history_complete);
  o.raw(",\"inode_table_slots_checked\":").u64(v.inode_table_slots_checked);
  write_json_array(o.raw(",\"inode_versions\":"), v.inode_versions);
  write_json_array(o.raw(",\"directory_versions\":"), v.directory_versions);
  write_json_array(o.raw(",\"names\":"), v.names);
  write_json_array(o.raw(",\"current\":"), v.current);
  write_json_array(o.raw(",\"issues\":"), v.issues);
  o.raw(",\"note\":").string(v.note);
  o.raw("}");
}

}  // namespace kld::engine::ext
