// The deep phase of a scan over one volume: its plan carved window by window
// by signature, under the run control and the hit, candidate, memory and
// structured-validation ceilings, with a checkpoint after every fully covered
// window so that a later scan of the very same plan resumes after it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/records/checkpoint.h"
#include "engine/records/scan_outcome.h"
#include "engine/scan/deep_plan.h"
#include "engine/scan/scan_mode.h"
#include "engine/scan/scan_progress.h"
#include "engine/scan/scan_settings.h"
#include "engine/source_records/source_spec.h"
#include "engine/sources/scan_control.h"
#include "engine/store/candidate_entry.h"
#include "engine/store/content_gates.h"
#include "zephrin/block/block_source.h"
#include "zephrin/fs/interfaces.h"

namespace kld::engine {

inline constexpr const char* EXT_CANNOT_CARVE = "EXT metadata scan cannot enter carving";
inline constexpr const char* LIMIT_HIT_BUDGET = "Signature hit budget reached";
inline constexpr const char* LIMIT_CANDIDATES = "Candidate or available memory safety ceiling";
inline constexpr const char* LIMIT_STRUCTURED = "Structured format validation limit reached";
inline constexpr const char* LIMIT_INCOMPLETE =
    "Signature search hit budget or incomplete coverage";

// Candidates one scan publishes at most; memory is asked every this many.
inline constexpr std::uint64_t DEEP_CANDIDATE_LIMIT = 2'000'000;
inline constexpr std::uint64_t DEEP_MEMORY_CHECK_INTERVAL = 1024;
// Per carved object: the content-check byte budget and the zero-fill samples.
inline constexpr std::uint64_t DEEP_CONTENT_READ_LIMIT = 8'388'608;
inline constexpr std::uint64_t DEEP_ZERO_SAMPLES = 8;
// Progress from inside a window's run comes at most this often.
inline constexpr std::uint64_t DEEP_PROGRESS_MILLISECONDS = 150;

// One volume as the driver found it.
struct DeepVolume {
  zephrin::block::SharedSource reader;
  // The walked file system, or a raw one for a volume without any.
  zephrin::fs::SharedFileSystem filesystem;
  zephrin::fs::FileSystemKind kind = zephrin::fs::FileSystemKind::Unknown;
  zephrin::fs::StorageEvidence storage;
  std::string label;  // "Volume", "Partition {n}" or "RAW source"
  std::uint64_t start = 0;
};

// The scan the volume belongs to.
struct DeepScanContext {
  std::shared_ptr<const SourceSpec> spec;  // frozen at scan start
  ScanMode mode;
  ScanSettings settings;
  ScanControlPtr control;
  // Checkpoints exist only for a scan that found exactly one volume.
  bool single_volume = false;
  std::uint64_t records = 0;
  // Marks rows on managed acquisition images; none skips the marks.
  const store::SourceGate* gate = nullptr;
  // True when the system keeps less than the memory reserve; none asks the
  // system.
  std::function<bool()> memory_low;
};

// Carves the volume by the mode's plan. Errors: the selection's, the
// free-extent query's, WINDOW_BUDGET_EXCEEDED, the digest's or descriptor's,
// CHECKPOINT_MISMATCH_TEXT, "{label}: {carving error}" while the control is
// live. Ceilings and stops end with success. The outcome gains the unreadable
// bytes and candidates, and a ceiling's flag and note; progress reaches the
// sink from the carving threads too, candidates and checkpoints from the
// calling thread.
std::expected<void, std::string> plan_deep_scope(const DeepVolume& volume,
                                                 const DeepScanContext& context,
                                                 ScanOutcome& outcome, ScanSink& sink);

}  // namespace kld::engine
