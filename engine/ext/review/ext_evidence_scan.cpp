/*
 * Runs the metadata-only EXT scan as a series of gates: check settings and control, announce two
 * phases, build the index, publish it, then return an outcome marked as limited. The control is
 * tested again between steps, and a failure at any gate returns text instead of an outcome.
 */
#include "engine/ext/review/ext_evidence_scan.h"

#include <memory>
#include <utility>

#include "engine/ext/review/ext_lane.h"

namespace kld::engine::ext {

namespace {

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

// One requested format, another profile, a checkpoint, reused metadata or a USN journal is enough
// to refuse the scan.
bool fresh_metadata_only(const ScanSettings& s) {
  return s.formats.empty() && s.performance_profile == PROFILE_BALANCED && !s.checkpoint &&
         !s.reuse_metadata && !s.usn_journal;
}

// Running with the stop flag clear; paused counts as not active.
bool active(const ScanControl& c) { return c.state() == RunState::Running && !c.stop_flag(); }

}  // namespace

std::expected<ScanOutcome, std::string> run_ext_evidence_scan(const SourceSpec& spec, ScanMode mode,
                                                              const ScanSettings& settings,
                                                              const ScanControlPtr& control,
                                                              ScanSink& sink) {
  // Settings are tested before the control, and both before any phase reaches the sink.
  if (!fresh_metadata_only(settings)) return refuse(EXT_SCAN_NOT_FRESH);
  if (!active(*control)) return refuse(EXT_SCAN_CONTROL_NOT_ACTIVE);
  publish_scan_phase(sink, "opening", "Explicit EXT ordinary-image metadata scan", 0, 0);
  if (!active(*control)) return refuse(EXT_SCAN_CANCELLED_OPENING);
  publish_scan_phase(sink, "metadata",
                     "Collecting bounded EXT metadata observations; no file content admission", 0,
                     0);
  if (!active(*control)) return refuse(EXT_SCAN_CANCELLED_OPENING);

  // The parameter counts only in ExtPartition mode; otherwise the selection stays empty.
  const ExtPartitionSelection partition = mode.code == ScanModeCode::ExtPartition
                                              ? ExtPartitionSelection(mode.parameter)
                                              : std::nullopt;
  auto index = start_ext_metadata_inspection(spec, partition, control, nullptr);
  if (!index) return std::unexpected(std::move(index.error()));
  // A stop or pause seen here drops the finished index unpublished.
  if (!active(*control)) return refuse(EXT_SCAN_CANCELLED_PUBLICATION);

  sink.publish(ExtEvidenceUpdate{
      std::make_shared<const ExtEvidenceIndex>(ExtEvidenceIndex{std::move(*index)})});
  ScanOutcome outcome;
  outcome.limit_message = std::string(EXT_SCAN_NOTE);
  outcome.limited = true;
  // A stop after the last check no longer fails the scan; it only sets this flag.
  outcome.stopped_early = control->is_stopped();
  return outcome;
}

void register_ext_evidence_scan(ScanEnvironment& env) { env.ext_evidence = run_ext_evidence_scan; }

}  // namespace kld::engine::ext
