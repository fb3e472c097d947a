/*
 * Gives the scan driver its two change-journal steps: one opens a raw image under a lock, the
 * other reads a volume's journal and wraps the result in an evidence object. That object owns the
 * journal of its volume for as long as it lives. During the walk, attach looks entries up in the
 * journal and adds name evidence to them; after the walk, assess works from the same journal and
 * publishes the candidates it yields to the sink. The lock travels inside the reader, so whoever
 * holds the reader holds the image.
 */
#include "engine/usn/usn_scan_phase.h"

#include "engine/scan/candidate_provider.h"
#include "engine/sources/raw_image_lock.h"
#include "engine/sources/session_verify.h"
#include "engine/store/candidate_row.h"
#include "engine/store/journal_name.h"
#include "engine/usn/usn_assess.h"
#include "engine/usn/usn_opening.h"
#include "engine/usn/volume_journal.h"
#include "platform/memory_status.h"
#include "zephrin/block/forwarding_source.h"

namespace kld::engine {

namespace {

// The locked image as a reader: the lock (and its writer watch) lives as
// long as any reader of the scan does.
class LockedImageReader final : public zephrin::block::ForwardingSource {
 public:
  // Bases are initialised before members, so the reader is taken from the lock while the pointer
  // is still set; only then is the pointer moved into the member.
  explicit LockedImageReader(std::shared_ptr<const LockedRawImage> locked)
      : ForwardingSource(locked->reader), locked_(std::move(locked)) {}
  zephrin::block::BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> buf) const override {
    return inner().read_at(offset, buf);
  }

 private:
  std::shared_ptr<const LockedRawImage> locked_;
};

UsnOpeningSteps system_opening_steps(const kld::platform::DiskTopology& topology) {
  UsnOpeningSteps steps;
  steps.verify_session_source = session_source_check(topology);
  steps.read_image_facts =
      [](const std::string& path) -> std::expected<RawImageFacts, std::string> {
    auto view = file_view_of_path(path);
    if (!view) return std::unexpected(view.error().message());
    return RawImageFacts{view->length, view->last_write_time};
  };
  steps.lock_raw_image =
      [](const std::string& path,
         const RawImageFacts& facts) -> std::expected<LockedUsnImage, std::string> {
    auto locked = lock_raw_image(path, FileView{true, facts.length, facts.last_write_time});
    if (!locked) return std::unexpected(locked.error().message());
    // Copied out first, since the next statement moves the lock's contents into shared ownership.
    const RawUsnIdentity identity = locked->identity;
    auto held = std::make_shared<const LockedRawImage>(std::move(*locked));
    return LockedUsnImage{std::make_shared<LockedImageReader>(std::move(held)), identity};
  };
  return steps;
}

class UsnVolumeEvidence final : public VolumeJournalEvidence {
 public:
  explicit UsnVolumeEvidence(VolumeJournal journal) : journal_(std::move(journal)) {}

  std::string summary() const override { return journal_.summary; }
  bool has_index() const override { return journal_.index.has_value(); }

  // An entry that already carries journal evidence is still looked up, so that its match is
  // recorded, but no path is resolved for it again. Without a result the entry stays as it was.
  void attach(store::CandidateEntry& entry) override {
    auto evidence = attach_journal_name_evidence(
        journal_, {entry.candidate, entry.directory, entry.journal_evidence != nullptr});
    if (evidence)
      store::set_journal_name_evidence(
          entry, std::make_shared<const JournalNameEvidence>(std::move(*evidence)));
  }

  Assessment assess(const std::shared_ptr<const SourceSpec>& spec, const ScanVolume& volume,
                    const ScanControlPtr& control, ScanOutcome& outcome, ScanSink& sink) override {
    const zephrin::fs::SharedCandidateSource provider = journal_only_provider();
    AssessEnvironment environment;
    // The assessment asks before every candidate; the system is asked every
    // 1024th time, as the walk does.
    environment.memory_reserve_low = [asked = std::uint64_t{0}, low = false]() mutable {
      // The counter starts at 0, so the first call asks the system. The answer is kept and
      // repeated until the next query: calls 1 to 1023 return what call 0 learned, and call 1024
      // asks again.
      if (asked++ % MEMORY_CHECK_EVERY == 0) low = kld::platform::check_memory_reserve();
      return std::optional<bool>(low);
    };
    const AssessResult result = assess_usn_evidence(
        journal_, volume.label, volume.start, *control, outcome.candidates,
        [&](JournalOnlyCandidate found) {
          store::CandidateEntry entry;
          // The labels are built while the found candidate is still whole; the statements below
          // move its parts away.
          entry.row =
              store::candidate_labels(found.candidate, found.volume_label, found.volume_start);
          entry.candidate = std::move(found.candidate);
          entry.provider = provider;
          entry.label = std::move(found.volume_label);
          entry.spec = spec;
          entry.base = found.volume_start;
          store::set_journal_name_evidence(
              entry, std::make_shared<const JournalNameEvidence>(std::move(found.evidence)));
          sink.publish(std::move(entry));
        },
        environment);
    return {result.historical_only, result.cut_short};
  }

  std::uint64_t matched() const override { return journal_.matched.size(); }
  // In attach this turns true when a path resolution is refused for lack of budget, not when the
  // last permitted one is spent.
  bool limit_reached() const override { return journal_.limit_reached; }

 private:
  VolumeJournal journal_;
};

}  // namespace

JournalEvidenceSteps usn_scan_steps(const kld::platform::DiskTopology& topology) {
  JournalEvidenceSteps steps;
  // Keeps only the address of the topology and builds the opening steps anew for each image.
  steps.open_raw_image = [topology = &topology](SourceSpec& working) {
    return open_usn_raw_image(working, system_opening_steps(*topology));
  };
  steps.read_volume = [](const SharedVolumeFileSystem& volume,
                         const ScanControlPtr& control) -> std::unique_ptr<VolumeJournalEvidence> {
    // The object is made even when the journal could not be read or indexed: has_index is then
    // false, and the summary still tells how the read ended.
    return std::make_unique<UsnVolumeEvidence>(
        read_volume_usn_journal(volume->ntfs->volume(), *control, volume->reader->len()));
  };
  return steps;
}

}  // namespace kld::engine
