/*
 * Prints one stored scan row as a JSON line, joining the row's own members with those of its
 * candidate and any journal evidence. Where the row came from is worked out first by a small
 * helper, as no single member holds it.
 */
#include "tests/tools/kld-inspect/scan_rows.h"

#include <string_view>
#include <variant>

#include "engine/store/file_category.h"
#include "tests/tools/kld-inspect/json_line.h"

namespace kld::inspect {

namespace {

// The journal test comes first, so a journal-only row is reported as journal whatever kind of
// object it carries. What is neither journal-only nor carved counts as metadata.
std::string_view origin_of(const kld::store::CandidateEntry& entry) {
  if (kld::store::is_journal_only(entry.row)) return "journal";
  if (std::holds_alternative<zephrin::fs::CarvedObject>(entry.candidate.filesystem_object))
    return "carved";
  return "metadata";
}

}  // namespace

bool print_scan_row(const kld::store::CandidateEntry& entry, bool with_detail) {
  JsonLine line;
  line.begin_object()
      .field("id", entry.row.id)
      .field("path", entry.row.path)
      .field("name", entry.row.name)
      .field("size", entry.candidate.logical_size)
      .field("origin", origin_of(entry))
      .field("deleted", entry.candidate.deleted)
      .field("status", entry.row.status)
      .field("category", kld::store::candidate_category(entry.row.name))
      .field("volume", entry.label)
      .field("directory", entry.directory)
      .field("object", zephrin::fs::to_string(entry.candidate.filesystem_object));
  if (const auto& j = entry.journal_evidence) {
    line.field("journal_name", j->name)
        .field("journal_path", j->historical_path)
        .key("journal_reference")
        .begin_object()
        .field("record", j->reference.record)
        .field("sequence", j->reference.sequence)
        .end_object();
  } else {
    // The three journal keys are written as null rather than left out, so a consumer finds them in
    // every line.
    line.key("journal_name").null().key("journal_path").null().key("journal_reference").null();
  }
  // Unlike the journal keys, detail is left out altogether when not asked for.
  if (with_detail) line.field("detail", entry.row.detail);
  line.end_object();
  // False means that the line could not be written, not that the row was bad.
  return line.print();
}

}  // namespace kld::inspect
