// The one road from a running scan into the session: phase texts with their
// counters, candidates for the result store and the deep scan's resume
// point, applied under the session's lock to its live scan state and store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "base/poisoning_mutex.h"
#include "engine/records/checkpoint.h"
#include "engine/records/scan_state.h"
#include "engine/sources/scan_control.h"
#include "engine/store/candidate_entry.h"
#include "engine/store/result_store.h"

namespace kld::engine {

inline constexpr const char* EXT_EVIDENCE_NOT_ADMITTED =
    "EXT evidence scan is not admitted to native results";
inline constexpr std::uint64_t STORE_CANDIDATE_CEILING = 2'000'000;

struct ScanProgress {
  std::uint64_t scanned = 0;
  std::uint64_t total = 0;
  std::uint64_t records = 0;
  std::uint64_t unreadable = 0;
  std::string phase;
  std::string message;
  std::optional<double> progress;  // fraction 0 to 1
};

// The EXT evidence scan's index, defined by the EXT layer above; this layer
// only carries and drops it.
struct ExtEvidenceIndex;
// The EXT evidence scan's result: never admitted here, so its contents are
// not looked at.
struct ExtEvidenceUpdate {
  std::shared_ptr<const ExtEvidenceIndex> index;
};

using ScanProgressUpdate =
    std::variant<ScanProgress, store::CandidateEntry, ExtEvidenceUpdate, DeepCheckpoint>;

// Where a scan's events go: the live publisher, a recording sink in tests,
// the session cache's refresher later.
class ScanSink {
 public:
  virtual ~ScanSink() = default;
  virtual void publish(ScanProgressUpdate update) = 0;
};

// Hands every update on to another sink after showing each progress report
// to an observer (how a driver watches the phases of a scan go by).
class ObservedScanSink final : public ScanSink {
 public:
  ObservedScanSink(ScanSink& inner, std::function<void(const ScanProgress&)> seen)
      : inner_(inner), seen_(std::move(seen)) {}
  void publish(ScanProgressUpdate update) override {
    if (const auto* p = std::get_if<ScanProgress>(&update)) seen_(*p);
    inner_.publish(std::move(update));
  }

 private:
  ScanSink& inner_;
  std::function<void(const ScanProgress&)> seen_;
};

// The part of the application state a scan writes: the live scan state and
// the session's result store under one poisoning lock. The store is held
// exclusively while a scan appends; someone else holding a reference to it
// makes the publisher refuse candidates.
struct LiveScanSession {
  kld::base::PoisoningMutex mutex;
  ScanState state = default_scan_state();
  std::shared_ptr<store::ResultStore> store = std::make_shared<store::ResultStore>();
};

// The identity under which a continued session's row is found again: the
// volume label, the object id, the logical size, the original name and path,
// the volume start and the directory flag. Equal keys are equal identities.
std::string candidate_identity_key(const store::CandidateEntry& entry);

// Enters `count` stored rows from row `first` on into a continued scan's
// identity index, each under its row number; of rows with one identity the
// later one stays.
void collect_candidate_refs(const store::ResultStore& rows, std::size_t first, std::size_t count,
                            std::unordered_map<std::string, std::size_t>& index);

// The publisher of one scan; every member outlives the scan.
class ScanProgressSink final : public ScanSink {
 public:
  ScanProgressSink(std::shared_ptr<LiveScanSession> session, std::uint64_t session_id,
                   ScanControlPtr control, bool merge = false)
      : session_(std::move(session)),
        session_id_(session_id),
        control_(std::move(control)),
        merge_(merge) {}

  void publish(ScanProgressUpdate update) override;

  // Raised once a candidate was refused; never lowered.
  bool limit_raised() const { return limit_; }
  // The continued session's rows, by identity key.
  std::unordered_map<std::string, std::size_t>& identity_map() { return identities_; }

 private:
  friend void publish_scan_progress(ScanProgressSink& sink, ScanProgressUpdate update);
  void refuse_candidate();

  std::shared_ptr<LiveScanSession> session_;
  std::uint64_t session_id_ = 0;
  ScanControlPtr control_;
  bool merge_ = false;
  bool limit_ = false;
  std::unordered_map<std::string, std::size_t> identities_;
};

// Applies one update under the session's lock; a poisoned lock or a session
// that is no longer the current one drops it. A refused candidate raises the
// limit flag and cancels the scan.
void publish_scan_progress(ScanProgressSink& sink, ScanProgressUpdate update);

// A phase change: scanned and total 0, no progress fraction.
void publish_scan_phase(ScanSink& sink, std::string_view phase, std::string message,
                        std::uint64_t records, std::uint64_t unreadable);

}  // namespace kld::engine
