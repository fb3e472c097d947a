/*
 * Reads a volume's change journal into an index, then matches walked candidates against it by
 * record and sequence number. The index is set only after a complete read, and without it
 * attaching does nothing. Matches, the resolution count and the time spent gather in the journal
 * object across calls, so one budget covers the whole volume.
 */
#include "engine/usn/volume_journal.h"

#include <utility>
#include <variant>

#include "engine/usn/usn_phase.h"
#include "engine/usn/usn_reader.h"
#include "engine/usn/usn_record.h"

namespace kld::engine {

VolumeJournal read_volume_usn_journal(zephrin::ntfs::SharedVolume volume,
                                      const ScanControl& control,
                                      std::optional<std::uint64_t> view_length) {
  VolumeJournal journal;
  journal.volume = std::move(volume);
  const std::uint64_t mark = control.read_failures();
  UsnJournalRead read =
      read_usn_journal(*journal.volume, UsnReadOptions{.view_length = view_length}, control, mark);
  // A read failure counted since the mark overrides whatever status the reader gave, even
  // Complete, so no index is built from that data.
  if (control.read_failures() != mark) read.status = UsnReadStatus::Unreadable;
  // Must come before the events are moved into the index below.
  journal.summary =
      usn_read_summary(read.status, read.bytes_read, read.events.size(), read.prefix_omitted);
  if (read.status != UsnReadStatus::Complete) return journal;
  auto index = index_usn_journal(std::move(read), control);
  if (!index) {
    journal.summary = usn_index_failure_summary(index.error());
    return journal;
  }
  journal.index = std::move(*index);
  return journal;
}

std::optional<JournalNameEvidence> attach_journal_name_evidence(VolumeJournal& journal,
                                                                const JournalAttachTarget& target) {
  using Clock = std::chrono::steady_clock;
  if (!journal.index) return std::nullopt;
  const zephrin::fs::RecoveryCandidate& c = target.candidate;
  const auto* object = std::get_if<zephrin::fs::NtfsObject>(&c.filesystem_object);
  if (!object) return std::nullopt;
  IdentityKey key{object->record, object->sequence};
  const JournalIdentity* id = journal.index->identity(key.record, key.sequence);
  // Freeing a record advances its sequence: a deleted record that now reads
  // s + 1 held the file the journal knows as s.
  if ((!id || id->events.empty()) && c.deleted && key.sequence != 0) {
    // The exact sequence is tried first. A deleted record reading 8 with no events under 8 is
    // looked up as 7, and one reading 1 as 65535; 0 has no predecessor and is excluded above.
    key.sequence = previous_record_sequence(key.sequence);
    id = journal.index->identity(key.record, key.sequence);
  }
  if (!id || id->events.empty()) return std::nullopt;
  // Recorded under the key that had events, and before the filters below, so a match counts even
  // when no name evidence comes of it.
  journal.matched.insert(key);

  const bool unnamed_stream = !object->stream || object->stream->empty();
  if (!unnamed_stream || !c.deleted || !c.evidence.metadata.valid_record || target.has_journal_name)
    return std::nullopt;
  if (journal.limit_reached || journal.resolutions >= JOURNAL_ATTACH_RESOLUTIONS ||
      journal.resolution_time >= JOURNAL_ATTACH_TIME) {
    // Stays set, so later candidates are still matched but no more paths are resolved.
    journal.limit_reached = true;
    return std::nullopt;
  }
  const auto start = Clock::now();
  std::optional<JournalNameEvidence> evidence =
      resolve_journal_path(*journal.index, key.record, key.sequence);
  ++journal.resolutions;
  // The resolved name must not contradict the candidate. A name or path that is missing cannot
  // contradict, and an uncertain path is not compared.
  const bool used = evidence && evidence->directory == target.directory &&
                    (!c.original_name || evidence->name == *c.original_name) &&
                    (c.path_uncertain || !c.original_path || !evidence->historical_path ||
                     *evidence->historical_path == *c.original_path);
  // Charged before the result is judged, so rejected evidence uses up the budget too.
  journal.resolution_time += Clock::now() - start;
  if (!used) return std::nullopt;
  return evidence;
}

}  // namespace kld::engine
