// The body of one scan: the source proven and opened, its volumes found,
// every NTFS, FAT and exFAT volume walked into candidates that leave through
// the scan's sink, under the candidate ceiling and the memory reserve, and a
// last proof that the source did not change. One routine for every sink: the
// live publisher, or the session cache's refresher later.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/records/scan_outcome.h"
#include "engine/scan/metadata_walk.h"
#include "engine/scan/scan_mode.h"
#include "engine/scan/scan_progress.h"
#include "engine/scan/scan_settings.h"
#include "engine/scan/scan_volumes.h"
#include "engine/scan/volume_probe.h"
#include "engine/source_records/source_spec.h"
#include "engine/sources/scan_control.h"
#include "engine/store/content_gates.h"
#include "zephrin/block/block_source.h"

namespace kld::engine {

inline constexpr const char* DETECTING_LAYOUT = "Detecting filesystem and partition layout";
inline constexpr const char* NO_READABLE_VOLUME =
    "No readable NTFS, FAT or exFAT volume was found. Try Deep Scan.";
inline constexpr const char* REPEATED_READ_FAILURES =
    "Repeated source read failures. Stop using a failing disk and make a safe image first.";
inline constexpr const char* FINGERPRINT_CHANGED =
    "Source fingerprint changed; existing results retained";
inline constexpr const char* CANDIDATE_CEILING_NOTE =
    "2,000,000-candidate memory-store safety ceiling";
inline constexpr const char* MEMORY_RESERVE_NOTE = "Available RAM/commit reserve below 2 GiB";
inline constexpr const char* JOURNAL_CEILING_NOTE = "Candidate safety ceiling reached";
inline constexpr const char* ACQUISITION_GAPS_NOTE =
    "Acquisition image has missing ranges; scan coverage is incomplete";
inline constexpr std::uint64_t SCAN_CANDIDATE_CEILING = 2'000'000;
inline constexpr std::uint64_t MEMORY_CHECK_EVERY = 1024;
inline constexpr std::uint64_t PROGRESS_EVERY = 64;

// The change-journal evidence of one NTFS volume while it is walked,
// supplied from the journal layer above.
class VolumeJournalEvidence {
 public:
  virtual ~VolumeJournalEvidence() = default;
  // The reader's summary ("NTFS USN Journal: ...").
  virtual std::string summary() const = 0;
  // The read gave an index; without one nothing is attached or assessed.
  virtual bool has_index() const = 0;
  // Matches one built entry against the journal before it is published.
  virtual void attach(store::CandidateEntry& entry) = 0;
  struct Assessment {
    std::uint64_t historical_only = 0;
    bool cut_short = false;
  };
  // Publishes the journal-only candidates; `outcome.candidates` grows with
  // them.
  virtual Assessment assess(const std::shared_ptr<const SourceSpec>& spec, const ScanVolume& volume,
                            const ScanControlPtr& control, ScanOutcome& outcome,
                            ScanSink& sink) = 0;
  // Walked candidates the journal matched; whether the matching ran out.
  virtual std::uint64_t matched() const = 0;
  virtual bool limit_reached() const = 0;
};

struct JournalEvidenceSteps {
  // Opens the single-file RAW image locked against writers and records its
  // identity in the working copy.
  std::function<std::expected<zephrin::block::SharedSource, std::string>(SourceSpec& working)>
      open_raw_image;
  std::function<std::unique_ptr<VolumeJournalEvidence>(const SharedVolumeFileSystem& volume,
                                                       const ScanControlPtr& control)>
      read_volume;
};

// What the driver asks of the layers around it. Empty members take the
// system's own (the source layer's opening and disk identity, the memory
// status); the partition rule and the journal steps come from above.
struct ScanEnvironment {
  VolumeProbes probes;
  std::function<std::expected<zephrin::block::SharedSource, std::string>(const SourceSpec&,
                                                                         const ScanControlPtr&)>
      open_source;
  std::function<std::expected<DiskSet, std::string>(const SourceSpec&)> disk_identity;
  // True when available memory or commit is below the 2 GiB reserve.
  std::function<bool()> memory_reserve_low;
  // The metadata walk of a volume (open_metadata_walk with no path filter).
  std::function<BoxedMetadataWalk(SharedVolumeFileSystem volume, ScanControlPtr control,
                                  bool fast_metadata, bool include_live)>
      open_walk;
  store::SourceGate gate;
  JournalEvidenceSteps journal;
  // The EXT evidence road of the mode codes 0 and 1, registered by the EXT
  // layer above; without it those modes are refused.
  std::function<std::expected<ScanOutcome, std::string>(
      const SourceSpec&, ScanMode, const ScanSettings&, const ScanControlPtr&, ScanSink&)>
      ext_evidence;
};

// Runs one scan on the calling thread. The caller's spec does not change:
// the driver fills in and freezes its own copy, which every candidate
// shares. Errors are the sentences the user sees; a cancel after the source
// is identified and every limit end with an outcome.
std::expected<ScanOutcome, std::string> run_scan(const SourceSpec& spec, ScanMode mode,
                                                 const ScanSettings& settings,
                                                 const ScanControlPtr& control, ScanSink& sink,
                                                 const ScanEnvironment& environment);

// "split-v2-", "vhd-v3-", "vhdx-v4-", "vmdk-v5-", "ewf-v6-" or "virtual-v9-"
// begins the plan id.
bool is_container_checkpoint_prefix(std::string_view plan_id);

}  // namespace kld::engine
