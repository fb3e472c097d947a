// kld-inspect usn PATH [--partition N] [--events]: the change-journal evidence
// of one NTFS volume as a quick scan builds it: the bounded read and its
// summary, the deleted candidates of the volume with the name evidence the
// journal gives them, the journal-only candidates, and the phase texts.
// --events also prints every decoded journal record (a second, separate read).
#include <fmt/format.h>

#include <cstdio>

#include "engine/sources/scan_control.h"
#include "engine/usn/usn_assess.h"
#include "engine/usn/usn_phase.h"
#include "engine/usn/usn_reader.h"
#include "engine/usn/volume_journal.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/json_line.h"
#include "zephrin/ntfs/undelete.h"
#include "zephrin/ntfs/volume.h"

namespace kld::inspect {

namespace {

using kld::engine::FileReference;

// Writes the reference as a nested object, so the caller must already have written a key on this
// line. It returns the same line, which lets a caller go on chaining fields.
JsonLine& reference_value(JsonLine& line, const FileReference& r) {
  return line.begin_object().field("record", r.record).field("sequence", r.sequence).end_object();
}

bool print_phase(const std::string& text) {
  JsonLine line;
  return line.begin_object().field("phase", text).end_object().print();
}

// Makes its own read under its own ScanControl, so the read failures noted here stay apart from
// the control that run uses for the journal and the assessment.
void print_events(const zephrin::ntfs::NtfsVolume& volume) {
  auto control = kld::engine::ScanControl::create();
  const kld::engine::UsnJournalRead read =
      kld::engine::read_usn_journal(volume, {}, *control, control->read_failures());
  JsonLine head;
  head.begin_object().key("read").begin_object();
  head.field("status", kld::engine::to_string(read.status))
      .field("bytes", read.bytes_read)
      .field("prefix_omitted", read.prefix_omitted)
      .key("scope");
  // The "scope" key is already written, so each branch must supply exactly one value: an object,
  // or null when the read has no scope. "generation" below follows the same pattern.
  if (read.scope) {
    const auto& s = *read.scope;
    head.begin_object().field("volume_serial", s.volume_serial).field("volume_size", s.volume_size);
    reference_value(head.key("root"), s.root);
    reference_value(head.key("journal"), s.journal);
    head.field("coverage_start", s.coverage_start)
        .field("coverage_end", s.coverage_end)
        .field("retained_sha256", s.retained_sha256)
        .key("generation");
    if (s.generation)
      head.value(s.generation->journal_id);
    else
      head.null();
    head.end_object();
  } else {
    head.null();
  }
  // Closes "read" first and then the outer object.
  head.end_object().end_object().print();
  for (const kld::engine::JournalEvent& e : read.events) {
    JsonLine line;
    line.begin_object().key("event").begin_object().field("usn", e.usn);
    reference_value(line.key("reference"), e.reference);
    reference_value(line.key("parent"), e.parent);
    line.field("timestamp", e.timestamp)
        .field("reason", e.reason)
        .field("attributes", e.attributes)
        .field("name", e.name.view())
        .end_object()
        .end_object()
        .print();
  }
}

// One candidate row; `evidence` is the journal's name evidence, when it has any.
void print_row(const zephrin::fs::RecoveryCandidate& c, std::string_view origin,
               const std::optional<std::string>& path,
               const kld::engine::JournalNameEvidence* evidence) {
  // The path is a parameter rather than taken from the candidate because journal-only rows pass
  // none and print null.
  JsonLine line;
  line.begin_object().key("row").begin_object();
  line.field("id", zephrin::fs::to_string(c.filesystem_object))
      .field("origin", origin)
      .field("name", c.original_name)
      .field("path", path)
      .field("deleted", c.deleted);
  // Both branches write the same three keys, so a reader of the output finds them in every row,
  // null where the journal offers nothing.
  if (evidence) {
    line.field("journal_name", evidence->name).field("journal_path", evidence->historical_path);
    reference_value(line.key("journal_reference"), evidence->reference);
  } else {
    line.key("journal_name").null().key("journal_path").null().key("journal_reference").null();
  }
  line.end_object().end_object().print();
}

int run(std::span<const std::string> args) {
  constexpr std::string_view usage = "usage: kld-inspect usn PATH [--partition N] [--events]";
  // Options may stand anywhere among the arguments: the partition option is taken out first, then
  // --events, and what remains must be exactly one path.
  std::vector<std::string> rest;
  auto partition = take_partition_option(args, rest);
  if (!partition) return fail(partition.error());
  bool events = false;
  std::vector<std::string> positional;
  for (const std::string& a : rest) {
    if (a == "--events")
      events = true;
    else if (a.starts_with("--"))
      return fail(usage);
    else
      positional.push_back(a);
  }
  if (positional.size() != 1) return fail(usage);
  auto source = select_volume(positional[0], *partition);
  if (!source) return fail(source.error());
  auto opened = zephrin::ntfs::open_ntfs_volume(*source);
  if (!opened) return fail(opened.error().message());
  const zephrin::ntfs::SharedVolume& volume = *opened;
  // setvbuf must come before any other operation on stdout. The 1 MiB buffer is static because
  // stdio goes on using it after run returns, up to the flush at exit.
  static char out_buffer[1 << 20];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  if (events) print_events(*volume);

  // With --partition 2 the phase texts speak of "Partition 2"; without the option they say
  // "Volume".
  const std::string label =
      partition->has_value() ? fmt::format("Partition {}", **partition) : std::string("Volume");
  auto control = kld::engine::ScanControl::create();
  print_phase(kld::engine::usn_reading_message(label));
  kld::engine::VolumeJournal journal = kld::engine::read_volume_usn_journal(volume, *control);
  print_phase(kld::engine::usn_summary_message(label, journal.summary));

  // The walk's deleted files, each offered to the journal as the scan does.
  std::uint64_t candidates = 0;
  auto walk = zephrin::ntfs::load_ntfs_bitmap(volume, zephrin::fs::StorageEvidence{});
  auto it = walk->candidates();
  // The outer value is empty at the end of the walk, while an inner failure is one unreadable
  // item. Such an item is skipped without a row or a count: five items with one failure give four
  // rows and candidates = 4.
  while (auto item = it->next()) {
    if (!*item) continue;
    const zephrin::fs::RecoveryCandidate& c = **item;
    std::optional<kld::engine::JournalNameEvidence> evidence;
    if (journal.index)
      evidence = kld::engine::attach_journal_name_evidence(journal, {c, false, false});
    ++candidates;
    print_row(c, "metadata", c.original_path, evidence ? &*evidence : nullptr);
  }

  // Runs after the walk because the assessment takes the final candidate count. Without an index
  // there are no journal-only rows and no evidence phase, and the summary shows "indexed" as
  // false.
  if (journal.index) {
    // Each journal-only candidate is printed inside the callback, while j and the evidence pointer
    // into it are alive. These rows don't raise the candidates count.
    const kld::engine::AssessResult assessed = kld::engine::assess_usn_evidence(
        journal, label, 0, *control, candidates, [](kld::engine::JournalOnlyCandidate j) {
          print_row(j.candidate, "journal", std::nullopt, &j.evidence);
        });
    // The last argument is true if either the assessment was cut short or the journal's limit was
    // reached.
    print_phase(kld::engine::usn_evidence_message(label, journal.matched.size(),
                                                  assessed.historical_only,
                                                  assessed.cut_short || journal.limit_reached));
  }
  JsonLine summary;
  summary.begin_object().key("summary").begin_object();
  summary.field("journal", journal.summary)
      .field("indexed", journal.index.has_value())
      .field("candidates", candidates)
      .end_object()
      .end_object()
      .print();
  // Rows may still sit in the large buffer, so the flush is explicit: a write that fails here is
  // reported instead of being lost at exit.
  return std::fflush(stdout) == 0 ? 0 : fail("cannot write the output");
}

const Registrar reg{{"usn", "usn PATH [--partition N] [--events]", run}};

}  // namespace
}  // namespace kld::inspect
