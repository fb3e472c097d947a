// The EXT records in the one form that replies, documents and digests share:
// each record's members, in order, with the form of each value, as its reply
// table lists them; the members left out when absent; the enumeration texts.
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "app/payloads/ext_replies.h"
#include "engine/ext/history/ext_historical_external.h"
#include "engine/ext/history/ext_historical_mapping.h"
#include "engine/ext/history/ext_read_report.h"
#include "engine/ext/journal/ext_journal.h"
#include "engine/ext/journal/ext_version_records.h"
#include "engine/ext/review/ext_recovery.h"
#include "engine/ext/review/ext_selection.h"
#include "engine/ext/review/ext_session.h"
#include "engine/ext/volume/ext_census.h"
#include "engine/ext/volume/ext_digest.h"
#include "engine/ext/volume/ext_directory_walk.h"
#include "engine/ext/volume/ext_metadata.h"
#include "engine/ext/volume/ext_superblock.h"

namespace kld::app {
namespace {

using namespace engine::ext;
using engine::JsonOut;

// Runs a writer through canonical_json and hands back its text. A failed encoding is recorded as a
// test failure but does not stop the test: the caller gets an empty string, which members_of
// reports as "not an object: ", so the comparisons that follow fail too. The writer's own return
// value is dropped here, so only what canonical_json reports reaches the check.
template <class F>
std::string text_of(F&& write) {
  auto t = engine::ext::canonical_json([&](JsonOut& o) { write(o); });
  EXPECT_TRUE(t);
  return t.value_or("");
}
// Goes through the same write_json overloads as the replies do, so a changed member shows up here
// as a changed table.
template <class T>
std::string json_of(const T& v) {
  return text_of([&](JsonOut& o) { write_json(o, v); });
}

// The end of the JSON value that starts at `at` (compact text).
std::size_t value_end(std::string_view s, std::size_t at) {
  // Counts the brackets opened since `at`. It starts at 0 even when the value sits inside an outer
  // object, so the outer closing bracket takes it to -1.
  int depth = 0;
  // While this is set, brackets and commas are plain text; a name such as "a,b}" must not end the
  // value early.
  bool in_string = false;
  for (std::size_t i = at; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      // Steps over the character after a backslash, so an escaped quote does not close the string
      // and an escaped backslash does not hide the real closing quote.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        // A string at depth 0 is the whole value, so its end is just past the closing quote. A
        // string inside a list or object only ends itself, and the scan goes on.
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // The bracket that brings the depth back to 0 closes the value itself and belongs to it,
      // hence the index after it.
      if (--depth == 0) return i + 1;
      // A bare number, flag or null has no closing mark of its own. In {"a":1} the value starts at
      // 5, the brace at 6 takes the depth to -1, and 6 is returned, leaving the brace out of the
      // value.
      if (depth < 0) return i;
    } else if (depth == 0 && c == ',') {
      // The comma ends a bare value at depth 0 and is not part of it; commas inside a nested list
      // or object are passed over because the depth is above 0 there.
      return i;
    }
  }
  // Reached when the text ends with the value still open or with a bare value standing alone; the
  // rest of the text then counts as the value.
  return s.size();
}

// The first character is enough to tell JSON forms apart. Digits and the minus sign have no case
// of their own and fall to the default, and so does an empty value, which therefore also reads as
// a number.
char form_of(std::string_view v) {
  // An empty view has no first character to read, so a blank stands in for it.
  switch (v.empty() ? ' ' : v[0]) {
    case '"': return 's';
    case '{': return 'o';
    case '[': return 'a';
    case 't':
    case 'f': return 'b';
    // This 'n' is the first letter of null in the input; the 'n' returned by the default is the
    // letter for a number.
    case 'n': return 'z';
    default: return 'n';
  }
}

// "key:form ..." of one object's members, in order: s text, n number,
// b flag, o object, a list, z null.
std::string members_of(std::string_view json) {
  // Walks the top level only: value_end jumps over each value whole, so nested members never enter
  // the list. For {"a":1,"b":null} the first pass has key_end 3, v 5 and e 6, the comma moves i to
  // 7, and the second pass stops at the brace at 15, giving "a:n b:z".
  std::string out;
  // The offending text is returned as part of the result, so a failed comparison prints what was
  // written instead of an object.
  if (json.size() < 2 || json.front() != '{') return "not an object: " + std::string(json);
  std::size_t i = 1;
  while (i < json.size() && json[i] != '}') {
    // The next quote is taken as the end of the key, which holds as long as member names contain
    // no escaped quotes.
    const std::size_t key_end = json.find('"', i + 1);
    const std::string key(json.substr(i + 1, key_end - i - 1));
    // Skips the closing quote and the colon. This relies on compact text, with no blank on either
    // side of the colon.
    const std::size_t v = key_end + 2;
    const std::size_t e = value_end(json, v);
    if (!out.empty()) out += ' ';
    out += key + ':' + form_of(json.substr(v, e - v));
    // After a comma the next key starts one further on; otherwise i stays on the closing brace and
    // the loop condition ends the walk.
    i = json[e] == ',' ? e + 1 : e;
  }
  return out;
}

// The value of the first member `key` of the object (top level only).
std::string member_value(std::string_view json, std::string_view key) {
  // Same walk as members_of, but it stops at the first matching key. The value comes back as raw
  // JSON, so text keeps its quotes and escapes, and expected strings have to carry them as well.
  std::size_t i = 1;
  while (i < json.size() && json[i] != '}') {
    const std::size_t key_end = json.find('"', i + 1);
    const std::string_view k = json.substr(i + 1, key_end - i - 1);
    const std::size_t v = key_end + 2;
    const std::size_t e = value_end(json, v);
    if (k == key) return std::string(json.substr(v, e - v));
    i = json[e] == ',' ? e + 1 : e;
  }
  // Not valid JSON, so it cannot be mistaken for a written value; a member written as null gives
  // "null" instead.
  return "<absent>";
}

// The first element of a list value.
std::string first_element(std::string_view list) {
  // An empty list is two characters and the shortest list with an element, such as [1], is three.
  if (list.size() < 3 || list[0] != '[') return "<empty>";
  // value_end gives an index into the list while substr wants a length, and the element starts at
  // 1, hence the subtraction. For [12,3] the end is 3 and the length 2, which yields 12.
  return std::string(list.substr(1, value_end(list, 1) - 1));
}

// The tables, member by member, as the records are written with every
// optional member absent (z) and then present.
TEST(ExtRecordJson, HistoricalReadFamily) {
  // A fresh span has no observed digest, and the member is left out altogether. The chunk further
  // down writes its missing digests as null instead, so the two records must not be given the same
  // treatment.
  ExtReadSpan span;
  EXPECT_EQ(members_of(json_of(span)),
            "logical_offset:s volume_offset:s source_offset:s length:s allocation_state:s "
            "observed_data_revoke:b status:s");
  // Once set, the digest comes last, after status, and the members before it keep their places.
  span.observed_sha256 = std::string(64, 'a');
  span.length = 65'536;
  EXPECT_EQ(members_of(json_of(span)),
            "logical_offset:s volume_offset:s source_offset:s length:s allocation_state:s "
            "observed_data_revoke:b status:s observed_sha256:s");
  // The same quantity has two forms in this family: a span's length is decimal text, a chunk's
  // length a bare number.
  EXPECT_EQ(member_value(json_of(span), "length"), "\"65536\"");

  ExtReadChunk chunk;
  chunk.length = 65'536;
  EXPECT_EQ(members_of(json_of(chunk)),
            "logical_offset:s length:n status:s expected_sha256:z observed_sha256:z spans:a");
  EXPECT_EQ(member_value(json_of(chunk), "length"), "65536");
  EXPECT_EQ(member_value(json_of(chunk), "spans"), "[]");

  ExtContentReadEvidence read;
  // The largest 64-bit value proves that the byte count is written as unsigned and in full. As
  // text it also survives readers that hold numbers as doubles, which are exact only up to 2^53.
  read.logical_bytes = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(members_of(json_of(read)),
            "volume_uuid_hex:s inode:n generation:n sequence:n mode:s observation:o "
            "logical_bytes:s requested_bytes:s verified_bytes:s unverified_bytes:s blocked_bytes:s "
            "unreadable_request_bytes:s discarded_bytes:s not_attempted_bytes:s "
            "not_requested_bytes:s complete_digest_coverage:b complete_returned_coverage:b "
            "historical_identity_proven:b chunks:a note:s");
  EXPECT_EQ(member_value(json_of(read), "chunks"), "[]");
  EXPECT_EQ(member_value(json_of(read), "logical_bytes"), "\"18446744073709551615\"");

  ExtContentObservation observation;
  // Two different blockers show that the list is written as enumeration texts and in the order it
  // was filled.
  observation.digest_blockers = {ExtMappingBlocker::CurrentCensusIncomplete,
                                 ExtMappingBlocker::IncompleteHistoricalVariants};
  EXPECT_EQ(members_of(json_of(observation)),
            "observation_id:s digest_mapping_gate_open:b salvage_mapping_gate_open:b "
            "digest_blockers:a salvage_blockers:a free_eligible_bytes:s "
            "allocated_conflict_bytes:s unknown_bytes:s revoked_free_bytes:s note:s");
  EXPECT_EQ(member_value(json_of(observation), "digest_blockers"),
            "[\"CurrentCensusIncomplete\",\"IncompleteHistoricalVariants\"]");
}

TEST(ExtRecordJson, EnumerationTextsInOrder) {
  // The position in the list is the numeric value of the enumerator, since the loop casts the
  // index. Moving, removing or inserting an enumerator among these shifts the texts and fails
  // here; one appended after the last is not reached by the loop and needs its own entry.
  const std::vector<std::string_view> blockers = {
      "CurrentCensusIncomplete",      "MappingUnavailable",
      "CurrentInodeNotFreeDeleted",   "GenerationConflict",
      "HistoricalSlotIssue",          "GeometryContradiction",
      "MetadataRevoke",               "ExternalNodeUnsafe",
      "HistoricalOwnerAlias",         "MetadataChecksumMissing",
      "HistoricalGeometryIncomplete", "AlternativeLayout",
      "IncompleteCoobservedOwners",   "MissingChecksummedLinkedName",
      "HistoricalTransactionIssue",   "RejectedJournalChain",
      "IncompleteHistoricalVariants"};
  // The streamed index tells which enumerator failed, as the loop goes on after a mismatch.
  for (std::size_t i = 0; i < blockers.size(); ++i)
    EXPECT_EQ(ext_mapping_blocker_text(static_cast<ExtMappingBlocker>(i)), blockers[i]) << i;
  const std::vector<std::string_view> chunks = {
      "DigestMatched",      "DigestMismatch",    "Blocked",
      "ReadFailure",        "UnverifiedComplete", "UnverifiedPartial",
      "UnverifiedUnavailable"};
  for (std::size_t i = 0; i < chunks.size(); ++i)
    EXPECT_EQ(ext_chunk_status_text(static_cast<ExtChunkStatus>(i)), chunks[i]) << i;
  const std::vector<std::string_view> spans = {
      "DigestMatched",           "UnverifiedRead",           "BlockedAllocationConflict",
      "BlockedUnknown",          "BlockedDataRevoke",        "NotAttemptedBlockedChunk",
      "NotAttemptedAfterFailure", "DiscardedDigestMismatch", "DiscardedFailedChunk",
      "ShortReadPrefixDiscarded", "UnreadableShortSuffix",   "UnreadableIoRequest"};
  for (std::size_t i = 0; i < spans.size(); ++i)
    EXPECT_EQ(ext_span_status_text(static_cast<ExtSpanStatus>(i)), spans[i]) << i;
  // These texts appear as the role member of an observed revoke, so a reordering would silently
  // relabel evidence.
  const std::vector<std::string_view> roles = {"InodeTable", "DirectoryBlock", "DataBlock",
                                               "MappingNode"};
  for (std::size_t i = 0; i < roles.size(); ++i)
    EXPECT_EQ(revoke_role_text(static_cast<RevokeRole>(i)), roles[i]) << i;
  // The catch-alls write their last text.
  EXPECT_EQ(mapped_version_status_text(static_cast<MappedVersionStatus>(9)), "Unavailable");
  EXPECT_EQ(geometry_observation_text(static_cast<GeometryObservation>(9)), "ConflictsOrInvalid");
}

TEST(ExtRecordJson, JournalHistoryFamily) {
  ExtJournalVersions history;
  EXPECT_EQ(members_of(json_of(history)),
            "history_complete:b inode_table_slots_checked:n inode_versions:a "
            "directory_versions:a names:a current:a issues:a note:s");
  // Lists without elements are still written, as [], so a reader can iterate them without first
  // testing for null or a missing member.
  const std::string empty = json_of(history);
  for (const char* list : {"inode_versions", "directory_versions", "names", "current", "issues"})
    EXPECT_EQ(member_value(empty, list), "[]") << list;

  ExtInodeVersion inode;
  // The flags member is text the producer has already formed with hex_word_text; the record writer
  // quotes it. The word is padded to eight digits, so 1 becomes 0x00000001, and letters are lower
  // case.
  inode.flags = hex_word_text(1);
  EXPECT_EQ(members_of(json_of(inode)),
            "sequence:n integrity:s inode:n generation:n kind:s mode:n links:n deletion_time:n "
            "logical_bytes:s flags:s inode_checksum:s target_table_block:s journal_block:n "
            "source_offset:s slot_offset:n historical_allocation:s generation_relation:s "
            "other_generation_observed:b other_sequence_revoke_seen:b");
  EXPECT_EQ(member_value(json_of(inode), "flags"), "\"0x00000001\"");
  EXPECT_EQ(hex_word_text(0xABCDEF12), "0xabcdef12");

  // A default directory version has no parent link, and parent_dotdot_inode is then null rather
  // than 0, which would read as a number that was observed.
  ExtDirectoryVersion directory;
  EXPECT_EQ(members_of(json_of(directory)),
            "sequence:n inode:n generation:n owner_version_index:n target_fs_block:s "
            "journal_block:n source_offset:s logical_block:n block_checksum:s "
            "parent_dotdot_inode:z other_sequence_revoke_seen:b");

  ExtNameVersion name;
  EXPECT_EQ(members_of(json_of(name)),
            "sequence:n integrity:s parent_inode:n parent_generation:n directory_version_index:n "
            "inode:n name_hex:s name_display:s rooted_path_display:z record_offset:n "
            "source_offset:s entry_type:z match_status:s target_version_index:z "
            "historical_generation:z historical_identity:s "
            "alternate_name_same_nonzero_generation_seen:b");
  // Gives the name its strongest-looking evidence: a linked version, a generation and a target
  // index. The identity text must still be Unverified, so a match alone never raises the claim in
  // this record.
  name.match_status = ExtNameMatchStatus::LinkedInodeVersion;
  name.historical_generation = 7;
  // Index 0 is a real position in the version list, distinct from the absent index written as null
  // above.
  name.target_version_index = 0;
  EXPECT_EQ(member_value(json_of(name), "historical_identity"), "\"Unverified\"");
  // Names as their producers formed them: quotes, backslashes and controls
  // escaped, never cut.
  name.name_hex = "612262";
  // Holds a quote, a backslash and a line feed, the three kinds of character JSON has to escape.
  // The raw string below is the expected JSON text, so its backslashes are literal.
  name.name_display = "a\"b\\c\n";
  EXPECT_EQ(member_value(json_of(name), "name_display"), R"("a\"b\\c\n")");
  EXPECT_EQ(member_value(json_of(name), "name_hex"), "\"612262\"");

  ExtCurrentInode current;
  EXPECT_EQ(members_of(json_of(current)), "inode:n metadata:z reason:z");
  // A default record is enough to turn metadata from null into an object; reason is independent of
  // it and stays null.
  current.metadata = ExtInodeRecord{};
  EXPECT_EQ(members_of(json_of(current)), "inode:n metadata:o reason:z");

  // An issue need not concern a particular inode or block, so both are null by default, while the
  // reason is text even when it is empty.
  ExtVersionIssue issue;
  EXPECT_EQ(members_of(json_of(issue)), "sequence:n inode:z target_fs_block:z reason:s");
}

TEST(ExtRecordJson, HistoricalVersionsAndExternalEvidence) {
  // Nothing is set, so this is the smallest form of a mapped version. The two optional evidence
  // objects are missing here, whereas reason and method are present as null.
  MappedVersion version;
  const std::string bare =
      text_of([&](JsonOut& o) { write_mapped_version(o, version, MappedVersionForm::Document); });
  EXPECT_EQ(members_of(bare),
            "version_index:n version:o status:s reason:z method:z superblock_geometry:s "
            "group_descriptor_geometry:s runs:a current_ranges:a current_overlaps:a "
            "same_transaction_name_indexes:a observed_revokes:a other_inline_owners:a "
            "same_generation_different_layout_seen:b blockers:a payload_read_admitted:b");
  // Checks the raw text, since the member table shows only forms: with no evidence set, the three
  // members follow each other directly, the lists are [] and the flag is false.
  EXPECT_NE(bare.find("\"other_inline_owners\":[],\"same_generation_different_layout_seen\":"
                      "false,\"blockers\":[]"),
            std::string::npos);

  // From here each optional object is set and the lists under test get one default element,
  // because first_element can only show the table of an element that exists.
  version.external_evidence = StructuralCoverage{};
  version.external_evidence->nodes.emplace_back();
  version.external_evidence->nodes.back().current_owners.emplace_back();
  version.content_observation = ExtContentObservation{};
  version.runs.emplace_back();
  version.observed_revokes.emplace_back();
  version.current_ranges.emplace_back();
  version.current_overlaps.emplace_back();
  version.method = ExtMappingMethod::ExtentTree;
  const std::string full =
      text_of([&](JsonOut& o) { write_mapped_version(o, version, MappedVersionForm::Document); });
  // The evidence objects appear in the middle of the record, external_evidence after
  // other_inline_owners and content_observation before blockers, and the order matters because the
  // text is canonical.
  EXPECT_EQ(members_of(full),
            "version_index:n version:o status:s reason:z method:s superblock_geometry:s "
            "group_descriptor_geometry:s runs:a current_ranges:a current_overlaps:a "
            "same_transaction_name_indexes:a observed_revokes:a other_inline_owners:a "
            "external_evidence:o same_generation_different_layout_seen:b "
            "content_observation:o blockers:a payload_read_admitted:b");
  EXPECT_EQ(member_value(full, "method"), "\"ExtentTree\"");
  EXPECT_EQ(members_of(first_element(member_value(full, "runs"))),
            "logical_offset:s volume_offset:s length:s physical_blocks:n");
  EXPECT_EQ(members_of(first_element(member_value(full, "observed_revokes"))),
            "sequence:n sequence_distance:n role:s target_fs_block:s revoke_journal_block:n "
            "revoke_source_offset:s logical_offset:z length:z");
  // A current range carries both its place in the volume and its place in the source, and a state;
  // the historical run above has no source offset and counts physical blocks instead.
  EXPECT_EQ(members_of(first_element(member_value(full, "current_ranges"))),
            "logical_offset:s volume_offset:s source_offset:s length:s state:s");
  // Taken out as text first, so its nodes and their owners can be opened level by level with the
  // same helpers.
  const std::string external = member_value(full, "external_evidence");
  EXPECT_EQ(members_of(external),
            "structural_coverage_complete:b recorded_i_blocks_bytes:s accounted_i_blocks_bytes:z "
            "nodes:a competing_historical_inodes:a incomplete_coobserved_owners:n "
            "historical_ownership_proven:b note:s");
  const std::string node = first_element(member_value(external, "nodes"));
  EXPECT_EQ(members_of(node),
            "target_fs_block:s target_volume_offset:z target_source_offset:z "
            "journal_copy_block:z journal_copy_source_offset:z tag_checksum:z method:s depth:n "
            "logical_offset:s logical_span_bytes:s checksum:s status:s reason:z "
            "current_allocation:z current_owners:a competing_historical_inodes:a");
  // The version's method was set to ExtentTree above, yet the node keeps its own default: the two
  // members are separate and neither is derived from the other.
  EXPECT_EQ(member_value(node, "method"), "\"LegacyBlockMap\"");
  // An owner may have no inode number, so inode is null while its role is still given.
  EXPECT_EQ(members_of(first_element(member_value(node, "current_owners"))), "inode:z role:s");

  HistoricalFileMapping summary;
  EXPECT_EQ(members_of(json_of(summary)),
            "selected_inode:n current_census_complete:b history_complete:b "
            "payload_read_admitted:b current:z observed_versions:n mapped_versions:n versions:a "
            "note:s");
  // This flag is written only when true. A summary without it therefore keeps exactly the text it
  // has above, and readers must take a missing member as false.
  summary.external_mode = true;
  EXPECT_EQ(members_of(json_of(summary)),
            "selected_inode:n current_census_complete:b history_complete:b "
            "payload_read_admitted:b current:z observed_versions:n mapped_versions:n "
            "external_mode:b versions:a note:s");
}

TEST(ExtRecordJson, LayoutAndMappingMembers) {
  // The field writers add one member to an object that is already open, so they cannot go through
  // json_of. This wraps one in an object of its own and requires both the member and the closing
  // to succeed.
  const auto member = [](auto&& write) {
    return text_of([&](JsonOut& o) {
      engine::ObjectWriter w(o);
      EXPECT_TRUE(write(w));
      EXPECT_TRUE(w.end());
    });
  };
  // For a missing layout the key stays and the value is null, unlike the evidence objects of a
  // mapped version, which drop out.
  EXPECT_EQ(member([](engine::ObjectWriter& w) {
              return write_ext_layout_field(w, "layout", std::nullopt);
            }),
            "{\"layout\":null}");
  EXPECT_EQ(member([](engine::ObjectWriter& w) {
              return write_file_mappings_field(w, "file_mappings", nullptr);
            }),
            "{\"file_mappings\":null}");

  // A set but default mapping: the object is written in full, with null for what is not known and
  // zero block counts kept as numbers.
  std::optional<ExtInodeMapping> layout = ExtInodeMapping{};
  const std::string with_layout = member(
      [&](engine::ObjectWriter& w) { return write_ext_layout_field(w, "layout", layout); });
  const std::string l = member_value(with_layout, "layout");
  EXPECT_EQ(members_of(l),
            "status:s provenance:s method:z reason:z logical_bytes:z logical_coverage_complete:b "
            "initialized_bytes:s hole_bytes:s unwritten_bytes:s in_file_allocation:o "
            "beyond_eof_allocation:o mapped_blocks:n mapping_nodes:a bitmap_groups_observed:n "
            "bitmap_groups_unknown:n recorded_i_blocks_bytes:z accounted_i_blocks_bytes:z "
            "live_allocation_consistent:z runs:a beyond_eof:a note:s");
  EXPECT_EQ(member_value(l, "mapping_nodes"), "[]");
  EXPECT_EQ(member_value(l, "runs"), "[]");
  EXPECT_EQ(member_value(l, "beyond_eof"), "[]");
  EXPECT_EQ(members_of(member_value(l, "in_file_allocation")),
            "allocated_blocks:n free_blocks:n unknown_blocks:n");

  // Passed by address, because the writer takes a pointer to tell a missing summary from a present
  // one.
  HistoricalFileMapping summary;
  const std::string with_summary = member([&](engine::ObjectWriter& w) {
    return write_file_mappings_field(w, "file_mappings", &summary);
  });
  // The field must hold the very text write_json gives for the summary alone, so the two routes
  // cannot drift apart.
  EXPECT_EQ(member_value(with_summary, "file_mappings"), json_of(summary));
}

TEST(ExtRecordJson, VolumeRecords) {
  // Block and byte totals of the volume are text, since they can outgrow a double; the sizes and
  // per-group counts are bare numbers.
  ExtSuperblock sb;
  EXPECT_EQ(members_of(json_of(sb)),
            "flavor:s block_size:n blocks:s volume_bytes:s inodes:n first_data_block:n "
            "blocks_per_group:n inodes_per_group:n groups:n inode_size:n "
            "first_non_reserved_inode:n descriptor_size:n uuid_hex:s label_hex:s compat:s "
            "incompat:s ro_compat:s clean:b journal_present:b checksum:s metadata_supported:b "
            "unsupported:a");

  // An empty slot still says where it lies and how its checksum and allocation stand, but the
  // fields that would describe a file are null and not zero.
  ExtInodeRecord empty_slot;
  empty_slot.empty = true;
  EXPECT_EQ(members_of(json_of(empty_slot)),
            "number:n group:n volume_offset:s source_offset:s allocation:s checksum:s empty:b "
            "mode:z kind:z generation:z links:z logical_bytes:z deletion_time:z modified_time:z "
            "flags:z layout_hint:z deleted_metadata_claim:b");

  ExtOwnerCensus census;
  EXPECT_EQ(members_of(json_of(census)),
            "flavor:s volume_uuid_hex:s census_complete:b namespace_complete:b "
            "payload_read_admitted:b allocated_inodes_observed:n allocated_blocks_observed:n "
            "unclaimed_allocated_blocks:n claimed_free_blocks:n allocation_unknown_groups:n "
            "conflicts:a blockers:a candidates:a historical_name_claims:n note:s");
  // One element in each list opens the element tables, and the two optional objects are set to
  // show where they come in: between historical_name_claims and note.
  census.conflicts.emplace_back();
  census.candidates.emplace_back();
  census.historical_assessment = ExtHistoricalAssessment{};
  census.historical_assessment->overlaps.emplace_back();
  census.owner_index = ExtOwnerIndexSummary{};
  const std::string full = json_of(census);
  EXPECT_EQ(members_of(full),
            "flavor:s volume_uuid_hex:s census_complete:b namespace_complete:b "
            "payload_read_admitted:b allocated_inodes_observed:n allocated_blocks_observed:n "
            "unclaimed_allocated_blocks:n claimed_free_blocks:n allocation_unknown_groups:n "
            "conflicts:a blockers:a candidates:a historical_name_claims:n "
            "historical_assessment:o owner_index:o note:s");
  EXPECT_EQ(members_of(first_element(member_value(full, "conflicts"))),
            "first_inode:z first_role:s second_inode:z second_role:s volume_offset:s "
            "source_offset:s length:s");
  // The candidate has no layout yet, which is written as null, while paths_display stays a list.
  EXPECT_EQ(members_of(first_element(member_value(full, "candidates"))),
            "inode:n generation:n inode_checksum:s logical_bytes:s paths_display:a links:n "
            "status:s observation_id:s layout:z");
  const std::string assessment = member_value(full, "historical_assessment");
  EXPECT_EQ(members_of(assessment),
            "inode:o status:s layout:z overlaps:a payload_read_admitted:b note:s");
  EXPECT_EQ(members_of(first_element(member_value(assessment, "overlaps"))),
            "logical_offset:s volume_offset:s source_offset:s length:s current_inode:z "
            "current_role:s");
  EXPECT_EQ(members_of(member_value(full, "owner_index")),
            "indexed_volume_blocks:n owner_claims:n union_intervals:n inode_pages_read:n "
            "known_bitmap_groups:n unknown_bitmap_groups:n allocated_blocks:n "
            "unclaimed_allocated_blocks:n claimed_free_blocks:n claimed_unknown_blocks:n "
            "bitmap_count_work_units:n metadata_only:b");
  // The outer optional is set first and then given an element. Unset, the member was missing from
  // the assessment table above, so a missing list can be told from one that was made and came out
  // empty.
  census.historical_assessment->exact_ranges.emplace();
  census.historical_assessment->exact_ranges->emplace_back();
  // The census is encoded again because the earlier text was taken before the ranges were added.
  const std::string ranged = member_value(json_of(census), "historical_assessment");
  EXPECT_EQ(members_of(ranged),
            "inode:o status:s layout:z overlaps:a payload_read_admitted:b exact_ranges:a note:s");
  EXPECT_EQ(members_of(first_element(member_value(ranged, "exact_ranges"))),
            "logical_offset:s volume_offset:s source_offset:s length:s state:s");

  // Skipped directories, blocks and entries are separate lists, each with an element table of its
  // own, so each gets one default element.
  ExtDirectoryTraversal walk;
  walk.skipped.emplace_back();
  walk.blocks.emplace_back();
  walk.entries.emplace_back();
  const std::string w = json_of(walk);
  EXPECT_EQ(members_of(w),
            "live_tree_complete:b directories_walked:n directory_blocks_read:n "
            "distinct_inode_references_checked:n inode_bitmap_groups_observed:n "
            "inode_bitmap_groups_unknown:n live_entries:n historical_entries:n skipped:a "
            "blocks:a entries:a note:s");
  EXPECT_EQ(members_of(first_element(member_value(w, "skipped"))), "inode:n path_display:s reason:s");
  EXPECT_EQ(members_of(first_element(member_value(w, "blocks"))),
            "directory_inode:n directory_generation:n logical_offset:s volume_offset:s "
            "source_offset:s checksum:s");
  // A default entry has null for its inode number, type and historical identity, so an unknown
  // value is never shown as zero.
  EXPECT_EQ(members_of(first_element(member_value(w, "entries"))),
            "parent_inode:n parent_generation:n parent_path:s name_hex:s name_display:s "
            "path_display:s origin:s inode_number:z entry_type:z record_length:n volume_offset:s "
            "source_offset:s containing_record_volume_offset:z block_checksum:s target_state:s "
            "current_inode:z historical_identity:z historical_generation:z "
            "current_live_reference_seen:b current_name_conflict:b");
}

TEST(ExtRecordJson, JournalAdmissionAndReceipts) {
  ExtJournalInspection journal;
  EXPECT_EQ(members_of(json_of(journal)),
            "status:s reason:z inode:z mapping_method:z mapped_blocks:z mapping_nodes:z "
            "superblock:z note:s");
  // Setting the superblock replaces its null with an object; the next check pins that it is
  // followed directly by note.
  journal.superblock = ExtJournalSuperblock{};
  const std::string with_sb = json_of(journal);
  EXPECT_NE(with_sb.find("},\"note\":"), std::string::npos);
  EXPECT_EQ(members_of(member_value(with_sb, "superblock")),
            "block_size:n max_blocks:n first_log_block:n sequence:n start:n compat:s incompat:s "
            "ro_compat:s uuid_hex:s checksum:s checksum_type:n users:n volume_offset:s "
            "source_offset:s");

  // With nothing admitted or known, the optional facts are null, but the selection is an object
  // and the gate and admission flags are always given.
  ExtPreviewAdmission admission;
  const std::string a = json_of(admission);
  EXPECT_EQ(members_of(a),
            "selection:o volume_uuid_hex:s view_base:s view_bytes:s partition_index:z kind:s "
            "inode:z generation:z sequence:z logical_bytes:z observation_id:z "
            "current_gate_open:b journal:z blockers:a historical_identity_proven:b "
            "recover_admitted:b session_admitted:b payload_read_admitted:b");
  EXPECT_EQ(members_of(member_value(a, "selection")), "evidence_digest:s row_id:s");

  ExtSessionReceipt session;
  // 2^53 + 1 is the first whole number a double cannot hold. The session receipt writes this count
  // as a bare number, so the check fails if the writer goes through floating point and yields
  // 9007199254740992.
  session.bytes = (std::uint64_t{1} << 53) + 1;
  const std::string s = json_of(session);
  EXPECT_EQ(members_of(s), "path:s evidence_digest:s stored_bytes:n sha256:s");
  EXPECT_EQ(member_value(s, "stored_bytes"), "9007199254740993");

  ExtRecoveryReceipt recovery;
  // Zero bytes stored is a known result and must be written as "0", not as null. In this receipt
  // the member is text, though the session receipt uses the same name for a number.
  recovery.stored_bytes = 0;
  const std::string r = json_of(recovery);
  EXPECT_EQ(members_of(r),
            "outcome:s selection:o observation_id:s mode:s logical_bytes:s returned_bytes:s "
            "path:z stored_bytes:s output_sha256:z historical:z historical_identity_proven:b");
  EXPECT_EQ(member_value(r, "stored_bytes"), "\"0\"");
  // The receipt text the recovery publishes is the same writer's.
  auto published = write_recovery_receipt(recovery);
  // Stops the test on failure, because the next line reads the value.
  ASSERT_TRUE(published);
  EXPECT_EQ(*published, r);
}

}  // namespace
}  // namespace kld::app
