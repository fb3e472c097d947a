/*
 * Publishes a metadata-only candidate for deletions that the journal recorded and nothing else
 * still shows. assess_usn_evidence takes the index's identities in turn, skips those the walk
 * matched, tests the limits, resolves a name and asks compare_with_mft whether the file is still
 * represented. What remains gets an id and goes to the sink. A stop keeps the candidates already
 * handed over and sets cut_short.
 */
#include "engine/usn/usn_assess.h"

#include <utility>

#include "engine/sources/continue_check.h"
#include "engine/usn/usn_reader.h"
#include "zephrin/ntfs/mft.h"

namespace kld::engine {

namespace fs = zephrin::fs;

namespace {

// NTFS never hands out sequence 0: the number after 0xFFFF is 1.
std::uint16_t next_sequence(std::uint16_t s) {
  // 3 gives 4 and 0xFFFF gives 1; plain 16-bit addition would wrap to 0.
  return s == 0xFFFF ? 1 : static_cast<std::uint16_t>(s + 1);
}

// Represented skips the identity, Publish makes a candidate of it, and Stop ends the whole
// assessment as cut short.
enum class MftVerdict { Represented, Publish, Stop };

// Whether the MFT still represents identity (r, s): the same record in use
// (or an extension record of it), or freed by the deletion itself.
MftVerdict compare_with_mft(const zephrin::ntfs::NtfsVolume& volume, const ScanControl& control,
                            std::uint64_t r, std::uint16_t s) {
  if (r >= volume.record_count()) return MftVerdict::Publish;
  // Taken before the read, so a failure counted during it can be told from a record that is merely
  // invalid. The first stops the assessment, since the file may still be there; the second
  // publishes.
  const std::uint64_t mark = control.read_failures();
  auto record = zephrin::ntfs::read_mft_record(volume.mft_reader, r);
  if (!scan_may_continue(control) || control.read_failures() != mark) return MftVerdict::Stop;
  if (!record) return MftVerdict::Publish;
  const bool same = record->sequence == s && record_keeps_number(*record, r);
  if (same && (record->in_use() || !record->is_base_record())) return MftVerdict::Represented;
  // For a journal sequence of 3, a free record now at 4 is the trace of that deletion. A record at
  // 4 in use, or at 5, belongs to a later file, so the old one is published.
  if (record->sequence == next_sequence(s) && !record->in_use()) return MftVerdict::Represented;
  return MftVerdict::Publish;
}

}  // namespace

fs::RecoveryCandidate build_journal_only_candidate(const JournalNameEvidence& evidence,
                                                   const kld::base::Uuid& id,
                                                   const kld::base::Uuid& source_id) {
  fs::RecoveryCandidate c;
  c.id = id;
  c.source_id = source_id;
  c.filesystem = fs::FileSystemKind::Ntfs;
  c.filesystem_object = fs::NtfsObject{evidence.reference.record, evidence.reference.sequence, {}};
  c.original_name = evidence.name;
  // original_path stays unset: the path known from the journal travels in the evidence, not in the
  // candidate.
  c.path_uncertain = true;
  c.deleted = true;
  c.evidence.metadata_only = true;
  c.evidence.source = fs::EvidenceSource::Journal;
  c.evidence.diagnostics.push_back({fs::DiagnosticSeverity::Info, JOURNAL_ONLY_DIAGNOSTIC});
  c.health = fs::unassessed_health(JOURNAL_ONLY_HEALTH);
  return c;
}

AssessResult assess_usn_evidence(const VolumeJournal& journal, const std::string& volume_label,
                                 std::uint64_t volume_start, const ScanControl& control,
                                 std::uint64_t& candidates, const JournalOnlySink& sink,
                                 const AssessEnvironment& environment) {
  using Clock = std::chrono::steady_clock;
  AssessResult result;
  if (!journal.index || !journal.volume) return result;
  const auto start = Clock::now();
  std::uint64_t resolutions = 0;
  for (const IdentityKey& key : journal_index_entries(*journal.index)) {
    // Comes before the limits, so an index whose identities are all matched is not reported as cut
    // short.
    if (journal.matched.contains(key)) continue;
    // Tested while an unmatched identity is waiting. With 8192 of them the run can finish whole;
    // the 8193rd sets cut_short. A memory query without an answer counts as enough memory.
    const bool stop =
        !scan_may_continue(control) || Clock::now() - start >= environment.time_limit ||
        resolutions >= ASSESS_RESOLUTIONS || candidates >= SESSION_CANDIDATE_CEILING ||
        (environment.memory_reserve_low && environment.memory_reserve_low().value_or(false));
    if (stop) {
      result.cut_short = true;
      return result;
    }
    std::optional<JournalNameEvidence> evidence =
        resolve_journal_path(*journal.index, key.record, key.sequence);
    // Counted even when no evidence results, because the budget bounds the work and not the
    // candidates.
    ++resolutions;
    if (!evidence) continue;
    switch (compare_with_mft(*journal.volume, control, key.record, key.sequence)) {
      case MftVerdict::Represented:
        continue;
      case MftVerdict::Stop:
        result.cut_short = true;
        return result;
      case MftVerdict::Publish:
        break;
    }
    const std::optional<kld::base::Uuid> id =
        environment.new_id ? environment.new_id() : kld::base::try_uuid_v4();
    if (!id) {
      result.cut_short = true;
      return result;
    }
    // Must be built before the next statement, which moves the evidence away.
    fs::RecoveryCandidate candidate =
        build_journal_only_candidate(*evidence, *id, journal.volume->source->id());
    sink(JournalOnlyCandidate{std::move(candidate), std::move(*evidence), volume_label,
                              volume_start});
    ++candidates;
    ++result.historical_only;
  }
  return result;
}

}  // namespace kld::engine
