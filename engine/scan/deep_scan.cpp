#include "engine/scan/deep_scan.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "base/checked.h"
#include "engine/scan/deep_scan_reader.h"
#include "engine/scan/stop_tests.h"
#include "engine/source_records/source_checks.h"
#include "engine/sources/session_verify.h"
#include "engine/store/candidate_row.h"
#include "platform/memory_status.h"
#include "zephrin/carve/carver.h"
#include "zephrin/carve/run.h"
#include "zephrin/carve/scanner.h"

namespace kld::engine {

namespace {

using Clock = std::chrono::steady_clock;
using kld::base::saturating_add;
using zephrin::carve::CarveProgress;
using zephrin::carve::Carver;

std::optional<double> fraction(std::uint64_t scanned, std::uint64_t total) {
  if (total == 0) return std::nullopt;
  return static_cast<double>(scanned) / static_cast<double>(total);
}

// What every progress text of one window names.
struct WindowView {
  std::string_view label;
  std::string_view scope;
  std::uint64_t index = 0;  // 1-based
  std::uint64_t count = 0;
  std::uint64_t covered = 0;
  std::uint64_t total = 0;
  std::uint64_t records = 0;
  std::uint64_t unreadable = 0;  // the outcome's at the window's start
};

ScanProgress window_progress(const WindowView& w, std::string message) {
  return ScanProgress{w.covered,
                      w.total,
                      w.records,
                      w.unreadable,
                      "search",
                      std::move(message),
                      fraction(w.covered, w.total)};
}

// The throttled progress of one window's run; called from the engine's
// threads.
class DeepProgressReporter {
 public:
  DeepProgressReporter(const WindowView& view, std::uint64_t run_total, ScanSink& sink)
      : view_(view),
        run_total_(run_total),
        sink_(sink),
        last_(Clock::now() - std::chrono::seconds(1)) {}

  void operator()(const CarveProgress& p) {
    const bool validating = p.phase == 1;
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      // A clock that went backwards reads as no time passed.
      const auto passed = now > last_ ? now - last_ : Clock::duration::zero();
      if (passed < std::chrono::milliseconds(DEEP_PROGRESS_MILLISECONDS) &&
          p.bytes_searched < run_total_ && p.processed < p.hits) {
        return;
      }
      last_ = now;
    }
    const std::uint64_t scanned = saturating_add(view_.covered, p.bytes_searched);
    std::string message =
        validating ? fmt::format("{} · {} · window {}/{} · validating {}/{} hits", view_.label,
                                 view_.scope, view_.index, view_.count, p.processed, p.hits)
                   : fmt::format("{} · {} · window {}/{} · {} hits", view_.label, view_.scope,
                                 view_.index, view_.count, p.hits);
    sink_.publish(ScanProgress{
        scanned, view_.total, view_.records, saturating_add(view_.unreadable, p.unreadable_bytes),
        validating ? "validate" : "search", std::move(message), fraction(scanned, view_.total)});
  }

 private:
  WindowView view_;
  std::uint64_t run_total_;
  ScanSink& sink_;
  std::mutex mutex_;
  Clock::time_point last_;
};

bool memory_low(const DeepScanContext& context) {
  if (context.memory_low) return context.memory_low();
  return kld::platform::check_memory_reserve();
}

// The settings every carver of the phase shares; the window carvers then get
// their own reader and what is left of the hit budget.
void configure_carver(Carver& c, const ProfileLimits& limits, std::uint64_t step) {
  c.chunk_size = limits.block_size;
  c.search_step = step;
  c.worker_count = limits.workers;
  c.hit_limit = DEEP_SCAN_HIT_BUDGET;
  c.min_object_size = 0;
  c.content_read_limit = DEEP_CONTENT_READ_LIMIT;
  c.zero_sample_count = DEEP_ZERO_SAMPLES;
  c.carve_whole_source = true;
  c.validate_content = true;
}

std::expected<std::string, std::string> descriptor_key(const SourceSpec* spec) {
  if (spec == nullptr) return std::string();
  auto key = source_descriptor_json(*spec);
  if (!key) return std::unexpected(key.error().message());
  return key->value_or(std::string());
}

bool checkpoints_allowed(const DeepScanContext& context) {
  if (!context.single_volume || !context.spec) return false;
  if (!source_reconnect_verified(*context.spec)) return false;
  if (context.spec->virtual_partition || context.spec->ewf) {
    return context.control->read_failures() == 0;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> plan_deep_scope(const DeepVolume& volume,
                                                 const DeepScanContext& context,
                                                 ScanOutcome& outcome, ScanSink& sink) {
  const ScanModeCode mode = context.mode.code;
  if (is_ext_evidence_mode(mode)) return std::unexpected(std::string(EXT_CANNOT_CARVE));
  const ScanControl& control = *context.control;

  auto selection = select_scan_signatures(context.settings);
  if (!selection) return std::unexpected(selection.error());
  const ProfileLimits limits = resolve_performance_profile(context.settings);
  const std::uint64_t sector = volume.reader->geometry().logical_sector_size;
  const std::uint64_t step =
      mode == ScanModeCode::VeryDeep ? 1 : std::max<std::uint64_t>(sector, 1);
  const std::uint64_t volume_len = volume.reader->len();

  auto scopes = build_deep_plan(mode, volume.filesystem.get(), volume_len);
  if (!scopes) return std::unexpected(scopes.error());
  DeepPlan plan;
  for (const DeepRegions& scope : *scopes) {
    if (auto cut = split_into_windows(scope, limits.window_budget, plan); !cut) {
      return std::unexpected(cut.error());
    }
  }
  auto digest = deep_plan_digest(mode, context.settings, plan, volume_len, step, *selection);
  if (!digest) return std::unexpected(digest.error());
  auto key = descriptor_key(context.spec.get());
  if (!key) return std::unexpected(key.error());
  const std::string plan_id = deep_plan_id(*key, volume.start, volume.label, *digest);
  const std::uint64_t window_count = plan.windows.size();

  std::uint64_t start_window = 0;
  std::uint64_t covered = 0;
  std::uint64_t hits_used = 0;
  std::uint64_t covered_until = 0;
  if (const auto& saved = context.settings.checkpoint) {
    const auto sizes = window_sizes(plan);
    if (!context.single_volume || !checkpoint_matches_plan(*saved, plan_id, sizes, volume_len)) {
      return std::unexpected(std::string(CHECKPOINT_MISMATCH_TEXT));
    }
    start_window = saved->next_window;
    for (std::uint64_t i = 0; i < start_window; ++i) covered = saturating_add(covered, sizes[i]);
    hits_used = saved->hits_used;
    covered_until = saved->covered_until;
  }

  auto shared_selection =
      std::make_shared<const zephrin::carve::SignatureIndex>(std::move(*selection));
  auto base_carver =
      zephrin::carve::new_carver(volume.reader, volume.filesystem, volume.kind, volume.storage);
  std::shared_ptr<Carver> prototype =
      zephrin::carve::carver_with_signatures(*base_carver, shared_selection);
  configure_carver(*prototype, limits, step);
  const zephrin::carve::SharedCarver provider = prototype;

  bool checkpoints = checkpoints_allowed(context);
  // Twice the window, unlimited once doubling would not fit.
  const std::uint64_t cache_budget =
      kld::base::saturating_mul<std::uint64_t>(limits.window_budget, 2);
  const DeepScanStop stop(control);
  // One window's copies at a time: the pool keeps what the last one touched.
  const auto pool =
      std::make_shared<DeepCachePool>(kld::base::saturating_add(cache_budget, DEEP_CACHE_SLAB));
  // Validation reads a hit's bytes again from its header on; the rest of the
  // window is searched once and not kept.
  const DeepKeepRule keep_rule =
      [index = shared_selection, step](
          std::uint64_t position,
          std::span<const std::uint8_t> bytes) -> std::optional<std::uint64_t> {
    return zephrin::carve::first_hit(*index, bytes, position, step);
  };

  // The windows' searches share one set of signature workers, ended with
  // the phase.
  const auto workers = zephrin::carve::make_header_workers(prototype->worker_count);
  struct EndWorkers {
    zephrin::carve::HeaderWorkers& workers;
    ~EndWorkers() { zephrin::carve::stop_header_workers(workers); }
  } end_workers{*workers};

  for (std::uint64_t index = start_window; index < window_count; ++index) {
    if (deep_scan_should_stop(control)) return {};
    if (hits_used > DEEP_SCAN_HIT_BUDGET - 1) {
      outcome.limited = true;
      outcome.limit_message = LIMIT_HIT_BUDGET;
      return {};
    }
    const DeepWindow& window = plan.windows[index];
    if (index == 0 || plan.windows[index - 1].scope != window.scope) covered_until = 0;

    auto reader = std::make_shared<DeepScanReader>(volume.reader, context.control, cache_budget,
                                                   pool, keep_rule);
    auto carver = std::make_shared<Carver>(*prototype);
    carver->source = reader;
    carver->header_workers = workers;
    const std::uint64_t run_limit = DEEP_SCAN_HIT_BUDGET - hits_used;
    carver->hit_limit = run_limit;

    const std::uint64_t failures_before = control.read_failures();
    const WindowView view{volume.label,    deep_scope_label(window.scope),
                          index + 1,       window_count,
                          covered,         plan.total,
                          context.records, outcome.unreadable_bytes};
    sink.publish(window_progress(view, fmt::format("{} · {} · window {}/{}", view.label, view.scope,
                                                   view.index, view.count)));
    if (deep_scan_should_stop(control)) return {};

    DeepProgressReporter reporter(view, window.bytes, sink);
    const zephrin::carve::ProgressFn progress = [&reporter, &reader](const CarveProgress& p) {
      if (p.phase == 1) reader->start_validation();
      reporter(p);
    };
    std::vector<Extent> pieces(plan.pieces_of(window).begin(), plan.pieces_of(window).end());
    auto run = zephrin::carve::carve_regions(*carver, pieces, covered_until, progress, &stop);
    if (!run) {
      if (control.is_stopped()) return {};
      return std::unexpected(fmt::format("{}: {}", volume.label, run.error().message()));
    }
    outcome.unreadable_bytes = saturating_add(outcome.unreadable_bytes, run->unreadable_bytes);
    hits_used = saturating_add(hits_used, run->hits);

    for (auto& found : run->candidates) {
      if (outcome.candidates > DEEP_CANDIDATE_LIMIT - 1 ||
          (outcome.candidates % DEEP_MEMORY_CHECK_INTERVAL == 0 && memory_low(context))) {
        outcome.limited = true;
        outcome.limit_message = LIMIT_CANDIDATES;
        break;
      }
      store::CandidateEntry entry;
      entry.row = store::candidate_labels(found, volume.label, volume.start);
      entry.candidate = std::move(found);
      entry.provider = provider;
      entry.label = volume.label;
      entry.spec = context.spec;
      entry.base = volume.start;
      if (context.gate != nullptr) store::note_acquisition_gaps(entry, *context.gate);
      sink.publish(std::move(entry));
      ++outcome.candidates;
    }

    if (run->limited != 0) {
      outcome.limited = true;
      outcome.limit_message = LIMIT_STRUCTURED;
      return {};
    }
    if (outcome.limited || control.is_stopped() || run->cancelled) return {};
    if (run->bytes_searched < window.bytes || run->hits >= run_limit) {
      outcome.limited = true;
      outcome.limit_message = LIMIT_INCOMPLETE;
      return {};
    }

    covered = saturating_add(covered, window.bytes);
    if (checkpoints && run->unreadable_bytes == 0 && control.read_failures() == failures_before) {
      sink.publish(DeepCheckpoint{plan_id, index + 1, window_count, covered_until, hits_used,
                                  std::to_string(covered), std::to_string(plan.total)});
    } else {
      checkpoints = false;
    }
    WindowView done = view;
    done.covered = covered;
    sink.publish(window_progress(
        done, fmt::format("{} · completed window {}/{}", view.label, view.index, view.count)));
  }
  return {};
}

}  // namespace kld::engine
