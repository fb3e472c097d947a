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
#include "zephrin/ntfs/undelete.h"
#include "zephrin/ntfs/volume.h"

namespace kld::inspect {

namespace {

using kld::engine::FileReference;

std::string reference_json(const FileReference& r) {
  return fmt::format("{{\"record\":{},\"sequence\":{}}}", r.record, r.sequence);
}

void print_line(const std::string& line) { std::fputs((line + "\n").c_str(), stdout); }

void print_events(const zephrin::ntfs::NtfsVolume& volume) {
  auto control = kld::engine::ScanControl::create();
  const kld::engine::UsnJournalRead read =
      kld::engine::read_usn_journal(volume, {}, *control, control->read_failures());
  std::string scope = "null";
  if (read.scope) {
    const auto& s = *read.scope;
    scope = fmt::format(
        "{{\"volume_serial\":{},\"volume_size\":{},\"root\":{},\"journal\":{},"
        "\"coverage_start\":{},\"coverage_end\":{},\"retained_sha256\":{},\"generation\":{}}}",
        s.volume_serial, s.volume_size, reference_json(s.root), reference_json(s.journal),
        s.coverage_start, s.coverage_end, json_string(s.retained_sha256),
        s.generation ? std::to_string(s.generation->journal_id) : "null");
  }
  print_line(
      fmt::format("{{\"read\":{{\"status\":{},\"bytes\":{},\"prefix_omitted\":{},"
                  "\"scope\":{}}}}}",
                  json_string(kld::engine::to_string(read.status)), read.bytes_read,
                  read.prefix_omitted, scope));
  for (const kld::engine::JournalEvent& e : read.events)
    print_line(
        fmt::format("{{\"event\":{{\"usn\":{},\"reference\":{},\"parent\":{},\"timestamp\":{},"
                    "\"reason\":{},\"attributes\":{},\"name\":{}}}}}",
                    e.usn, reference_json(e.reference), reference_json(e.parent), e.timestamp,
                    e.reason, e.attributes, json_string(e.name)));
}

int run(std::span<const std::string> args) {
  constexpr std::string_view usage = "usage: kld-inspect usn PATH [--partition N] [--events]";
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
  static char out_buffer[1 << 20];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  if (events) print_events(*volume);

  const std::string label =
      partition->has_value() ? fmt::format("Partition {}", **partition) : std::string("Volume");
  auto control = kld::engine::ScanControl::create();
  print_line(fmt::format("{{\"phase\":{}}}", json_string(kld::engine::usn_reading_message(label))));
  kld::engine::VolumeJournal journal = kld::engine::read_volume_usn_journal(volume, *control);
  print_line(fmt::format("{{\"phase\":{}}}",
                         json_string(kld::engine::usn_summary_message(label, journal.summary))));

  // The walk's deleted files, each offered to the journal as the scan does.
  std::uint64_t candidates = 0;
  auto walk = zephrin::ntfs::load_ntfs_bitmap(volume, zephrin::fs::StorageEvidence{});
  auto it = walk->candidates();
  while (auto item = it->next()) {
    if (!*item) continue;
    const zephrin::fs::RecoveryCandidate& c = **item;
    std::optional<kld::engine::JournalNameEvidence> evidence;
    if (journal.index)
      evidence = kld::engine::attach_journal_name_evidence(journal, {c, false, false});
    ++candidates;
    print_line(fmt::format(
        "{{\"row\":{{\"id\":{},\"origin\":\"metadata\",\"name\":{},\"path\":{},\"deleted\":{},"
        "\"journal_name\":{},\"journal_path\":{},\"journal_reference\":{}}}}}",
        json_string(zephrin::fs::to_string(c.filesystem_object)),
        json_string_or_null(c.original_name), json_string_or_null(c.original_path), c.deleted,
        evidence ? json_string(evidence->name) : "null",
        evidence ? json_string_or_null(evidence->historical_path) : "null",
        evidence ? reference_json(evidence->reference) : "null"));
  }

  if (journal.index) {
    const kld::engine::AssessResult assessed = kld::engine::assess_usn_evidence(
        journal, label, 0, *control, candidates, [](kld::engine::JournalOnlyCandidate j) {
          print_line(fmt::format(
              "{{\"row\":{{\"id\":{},\"origin\":\"journal\",\"name\":{},\"path\":{},"
              "\"deleted\":true,\"journal_name\":{},\"journal_path\":{},"
              "\"journal_reference\":{}}}}}",
              json_string(zephrin::fs::to_string(j.candidate.filesystem_object)),
              json_string_or_null(j.candidate.original_name), "null", json_string(j.evidence.name),
              json_string_or_null(j.evidence.historical_path),
              reference_json(j.evidence.reference)));
        });
    print_line(
        fmt::format("{{\"phase\":{}}}", json_string(kld::engine::usn_evidence_message(
                                            label, journal.matched.size(), assessed.historical_only,
                                            assessed.cut_short || journal.limit_reached))));
  }
  print_line(fmt::format("{{\"summary\":{{\"journal\":{},\"indexed\":{},\"candidates\":{}}}}}",
                         json_string(journal.summary), journal.index.has_value(), candidates));
  return std::fflush(stdout) == 0 ? 0 : fail("cannot write the output");
}

const Registrar reg{{"usn", "usn PATH [--partition N] [--events]", run}};

}  // namespace
}  // namespace kld::inspect
