/*
 * Carves one volume by signature, window after window. The entry point turns mode and settings
 * into a list of windows, derives an identity for that plan, finds the starting window from a
 * saved checkpoint and hands both to a phase object. For each window the phase builds a fresh
 * reader and carver, runs the carve, publishes the candidates and then, if nothing was unreadable,
 * a checkpoint. Position, bytes covered and hits used travel from window to window in one resume
 * record. Stops and limits end with success and show in the outcome; other failures return as
 * text.
 */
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

// An empty total yields no fraction, since dividing by zero would publish NaN or infinity.
std::optional<double> fraction(std::uint64_t scanned, std::uint64_t total) {
  if (total == 0) return std::nullopt;
  return static_cast<double>(scanned) / static_cast<double>(total);
}

// What every progress text of one window names.
struct WindowView {
  // Both views borrow their text. The label points into the DeepVolume, which therefore has to
  // outlive the window's run.
  std::string_view label;
  std::string_view scope;
  std::uint64_t index = 0;  // 1-based
  std::uint64_t count = 0;
  // Bytes of the windows before this one; the running window's own bytes are added by the
  // reporter.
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
  // The last report is set one second back, so the first call is already past the throttle
  // interval and gets through.
  DeepProgressReporter(const WindowView& view, std::uint64_t run_total, ScanSink& sink)
      : view_(view),
        run_total_(run_total),
        sink_(sink),
        last_(Clock::now() - std::chrono::seconds(1)) {}

  // May run on several threads at once. The mutex covers only the throttle time; text is built and
  // published after it is released, so the sink must accept concurrent calls, and two reports may
  // arrive in the other order.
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
    // The run counts from its own start, so the earlier windows are added: 300 bytes covered and
    // 50 searched of 1000 are shown as 350, a fraction of 0.35.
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

// A check supplied by the context replaces the system's, which lets a caller make the result
// independent of the machine.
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

// Having no spec, or a spec without a descriptor, is no error and gives an empty key; only a
// descriptor that fails to build stops the scan.
std::expected<std::string, std::string> descriptor_key(const SourceSpec* spec) {
  if (spec == nullptr) return std::string();
  auto key = source_descriptor_json(*spec);
  if (!key) return std::unexpected(key.error().message());
  return key->value_or(std::string());
}

// Asked once, when the phase is set up. A virtual partition or an EWF source must also have had no
// read failure so far, whereas other sources are judged on their failures window by window.
bool checkpoints_allowed(const DeepScanContext& context) {
  if (!context.single_volume || !context.spec) return false;
  if (!source_reconnect_verified(*context.spec)) return false;
  if (context.spec->virtual_partition || context.spec->ewf) {
    return context.control->read_failures() == 0;
  }
  return true;
}

// The mode's scopes, each cut into windows of the profile's budget.
std::expected<DeepPlan, std::string> windowed_plan(ScanModeCode mode, const DeepVolume& volume,
                                                   const ProfileLimits& limits,
                                                   std::uint64_t volume_len) {
  auto scopes = build_deep_plan(mode, volume.filesystem.get(), volume_len);
  if (!scopes) return std::unexpected(scopes.error());
  DeepPlan plan;
  // Every scope is cut into the same plan, so windows are numbered across scopes. A checkpoint
  // stores such a number, which makes the order of scopes part of what a resume relies on.
  for (const DeepRegions& scope : *scopes) {
    if (auto cut = split_into_windows(scope, limits.window_budget, plan); !cut) {
      return std::unexpected(cut.error());
    }
  }
  return plan;
}

// Where the phase starts: the first window not yet searched, with the bytes
// and hits of the windows before it, from a checkpoint of this very plan.
struct DeepResume {
  std::uint64_t start_window = 0;
  std::uint64_t covered = 0;
  std::uint64_t hits_used = 0;
  std::uint64_t covered_until = 0;
};

std::expected<DeepResume, std::string> resume_point(const DeepScanContext& context,
                                                    const DeepPlan& plan,
                                                    const std::string& plan_id,
                                                    std::uint64_t volume_len) {
  // Without a checkpoint all fields stay zero and the phase starts at the first window.
  DeepResume resume;
  const auto& saved = context.settings.checkpoint;
  if (!saved) return resume;
  const auto sizes = window_sizes(plan);
  // A checkpoint that does not fit is an error and not a silent fresh start, because its window
  // number would point at other bytes in a different plan.
  if (!context.single_volume || !checkpoint_matches_plan(*saved, plan_id, sizes, volume_len)) {
    return std::unexpected(std::string(CHECKPOINT_MISMATCH_TEXT));
  }
  resume.start_window = saved->next_window;
  // Coverage is rebuilt from the plan's own sizes: with windows of 100, 100 and 50 bytes and a
  // next window of 2, it is 200. The loop has no bounds check, so it must stay behind the match
  // check above.
  for (std::uint64_t i = 0; i < resume.start_window; ++i)
    resume.covered = saturating_add(resume.covered, sizes[i]);
  resume.hits_used = saved->hits_used;
  resume.covered_until = saved->covered_until;
  return resume;
}

// One deep phase over its windows in turn: every window gets its own reader
// and carver, copied from the phase's prototype, and what is left of the hit
// budget.
class DeepPhase {
 public:
  // Volume, context, outcome, sink and plan are held by reference and must outlive the phase.
  // Members are initialised in declaration order, which matters here: the stop test needs the
  // control, and the pool needs the cache budget.
  DeepPhase(const DeepVolume& volume, const DeepScanContext& context, ScanOutcome& outcome,
            ScanSink& sink, const DeepPlan& plan, std::string plan_id,
            std::shared_ptr<const zephrin::carve::SignatureIndex> selection,
            const ProfileLimits& limits, std::uint64_t step)
      : volume_(volume),
        context_(context),
        control_(*context.control),
        outcome_(outcome),
        sink_(sink),
        plan_(plan),
        plan_id_(std::move(plan_id)),
        // Twice the window, unlimited once doubling would not fit.
        cache_budget_(kld::base::saturating_mul<std::uint64_t>(limits.window_budget, 2)),
        stop_(control_),
        // One window's copies at a time: the pool keeps what the last one
        // touched.
        pool_(std::make_shared<DeepCachePool>(
            kld::base::saturating_add(cache_budget_, DEEP_CACHE_SLAB))),
        // Validation reads a hit's bytes again from its header on; the rest
        // of the window is searched once and not kept.
        keep_rule_([index = selection, step](
                       std::uint64_t position,
                       std::span<const std::uint8_t> bytes) -> std::optional<std::uint64_t> {
          return zephrin::carve::first_hit(*index, bytes, position, step);
        }),
        checkpoints_(false) {
    auto base_carver =
        zephrin::carve::new_carver(volume.reader, volume.filesystem, volume.kind, volume.storage);
    // Uses the selection again, which is why the keep rule above copies the shared pointer and
    // does not move it.
    prototype_ = zephrin::carve::carver_with_signatures(*base_carver, selection);
    configure_carver(*prototype_, limits, step);
    // Rows carry the prototype, which still reads from the volume itself. Handing out a window's
    // carver would keep that window's reader and its cached copies alive as long as the row.
    provider_ = prototype_;
    checkpoints_ = checkpoints_allowed(context);
  }

  // The windows from the resume point on; the windows' searches share one
  // set of signature workers, ended with the phase.
  std::expected<void, std::string> run(DeepResume resume) {
    resume_ = resume;
    workers_ = zephrin::carve::make_header_workers(prototype_->worker_count);
    // Stops the workers on every way out of the loop below, whether it finishes, ends early or
    // returns an error.
    struct EndWorkers {
      zephrin::carve::HeaderWorkers& workers;
      ~EndWorkers() { zephrin::carve::stop_header_workers(workers); }
    } end_workers{*workers_};
    // A resume point equal to the number of windows skips the loop, so a plan already finished
    // returns success at once.
    for (std::uint64_t index = resume_.start_window; index < plan_.windows.size(); ++index) {
      auto more = search_window(index);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
    }
    return {};
  }

 private:
  // Searches one window and publishes what it found; false when the phase
  // ends here (stopped, or a limit reached).
  std::expected<bool, std::string> search_window(std::uint64_t index) {
    const std::uint64_t window_count = plan_.windows.size();
    if (deep_scan_should_stop(control_)) return false;
    // True once the used hits reach the budget. This also keeps the subtraction for the run limit
    // below from wrapping, so a run is always allowed at least one hit.
    if (resume_.hits_used > DEEP_SCAN_HIT_BUDGET - 1) {
      outcome_.limited = true;
      outcome_.limit_message = LIMIT_HIT_BUDGET;
      return false;
    }
    const DeepWindow& window = plan_.windows[index];
    // The position carried from window to window holds only within one scope. A resume in the
    // middle of a scope keeps the restored value, since the window before it has the same scope.
    // The test for index 0 comes first so that index - 1 cannot wrap.
    if (index == 0 || plan_.windows[index - 1].scope != window.scope) resume_.covered_until = 0;

    auto reader = std::make_shared<DeepScanReader>(volume_.reader, context_.control, cache_budget_,
                                                   pool_, keep_rule_);
    // Each window works on a copy, so replacing the source, the workers and the hit limit leaves
    // the prototype untouched for later windows and published rows.
    auto carver = std::make_shared<Carver>(*prototype_);
    carver->source = reader;
    carver->header_workers = workers_;
    const std::uint64_t run_limit = DEEP_SCAN_HIT_BUDGET - resume_.hits_used;
    carver->hit_limit = run_limit;

    // Compared after the run: a read failure on any thread in between denies this window its
    // checkpoint.
    const std::uint64_t failures_before = control_.read_failures();
    const WindowView view{volume_.label,    deep_scope_label(window.scope),
                          index + 1,        window_count,
                          resume_.covered,  plan_.total,
                          context_.records, outcome_.unreadable_bytes};
    sink_.publish(window_progress(view, fmt::format("{} · {} · window {}/{}", view.label,
                                                    view.scope, view.index, view.count)));
    // Asked again because a stop may have come in while the sink handled the message.
    if (deep_scan_should_stop(control_)) return false;

    DeepProgressReporter reporter(view, window.bytes, sink_);
    const zephrin::carve::ProgressFn progress = [&reporter, &reader](const CarveProgress& p) {
      // Comes before the reporter, which may drop the report, so the reader learns of validation
      // from the first such call. From then on it keeps whole reads and no longer asks the keep
      // rule.
      if (p.phase == 1) reader->start_validation();
      reporter(p);
    };
    std::vector<Extent> pieces(plan_.pieces_of(window).begin(), plan_.pieces_of(window).end());
    auto run =
        zephrin::carve::carve_regions(*carver, pieces, resume_.covered_until, progress, &stop_);
    if (!run) {
      // Once the control is stopped the reader refuses reads, which can surface as a carving
      // error; that counts as a stop, not a failure.
      if (control_.is_stopped()) return false;
      return std::unexpected(fmt::format("{}: {}", volume_.label, run.error().message()));
    }
    // Added before any early return, so a run that was cut short still counts its unreadable bytes
    // and hits.
    outcome_.unreadable_bytes = saturating_add(outcome_.unreadable_bytes, run->unreadable_bytes);
    resume_.hits_used = saturating_add(resume_.hits_used, run->hits);
    // Must precede the test below, which reads the limit flag this call may set. Candidates of a
    // run that hit a limit are published too.
    publish_candidates(run->candidates);
    if (run_ends_phase(*run, window, run_limit)) return false;

    resume_.covered = saturating_add(resume_.covered, window.bytes);
    // One window with unreadable bytes or a failed read ends checkpoints for the rest of the
    // phase, because a later one would let a resume skip that window. If the third of five windows
    // fails, the last checkpoint is the second window's, and a resume searches the third again.
    if (checkpoints_ && run->unreadable_bytes == 0 && control_.read_failures() == failures_before) {
      sink_.publish(DeepCheckpoint{plan_id_, index + 1, window_count, resume_.covered_until,
                                   resume_.hits_used, std::to_string(resume_.covered),
                                   std::to_string(plan_.total)});
    } else {
      checkpoints_ = false;
    }
    WindowView done = view;
    done.covered = resume_.covered;
    sink_.publish(window_progress(
        done, fmt::format("{} · completed window {}/{}", view.label, view.index, view.count)));
    return true;
  }

  // The window's candidates as rows, until the candidate limit or a low
  // memory reserve ends them.
  void publish_candidates(std::vector<zephrin::fs::RecoveryCandidate>& candidates) {
    for (auto& found : candidates) {
      // The count is the whole outcome's, not this window's, and grows only after a row is
      // published. Memory is therefore asked before the first row and then after every 1024
      // published ones.
      if (outcome_.candidates > DEEP_CANDIDATE_LIMIT - 1 ||
          (outcome_.candidates % DEEP_MEMORY_CHECK_INTERVAL == 0 && memory_low(context_))) {
        outcome_.limited = true;
        outcome_.limit_message = LIMIT_CANDIDATES;
        break;
      }
      store::CandidateEntry entry;
      // The labels are read from the candidate, so this has to come before the move on the next
      // line.
      entry.row = store::candidate_labels(found, volume_.label, volume_.start);
      entry.candidate = std::move(found);
      entry.provider = provider_;
      entry.label = volume_.label;
      entry.spec = context_.spec;
      entry.base = volume_.start;
      if (context_.gate != nullptr) store::note_acquisition_gaps(entry, *context_.gate);
      sink_.publish(std::move(entry));
      ++outcome_.candidates;
    }
  }

  // Whether the window's run ends the phase: a limit of the run or of the
  // outcome, a stop, or a window not searched to its end.
  bool run_ends_phase(const zephrin::carve::CarveReport& run, const DeepWindow& window,
                      std::uint64_t run_limit) {
    // Takes precedence over the other endings and replaces a note left by the candidate limit.
    if (run.limited != 0) {
      outcome_.limited = true;
      outcome_.limit_message = LIMIT_STRUCTURED;
      return true;
    }
    // Placed before the coverage test so that the candidate limit keeps its own note, and a stop,
    // which also leaves bytes unsearched, is not reported as a limit.
    if (outcome_.limited || control_.is_stopped() || run.cancelled) return true;
    // A run that lands exactly on its limit counts as cut short, since more hits may have
    // followed. Searching 90 bytes of a 100-byte window ends here as well.
    if (run.bytes_searched < window.bytes || run.hits >= run_limit) {
      outcome_.limited = true;
      outcome_.limit_message = LIMIT_INCOMPLETE;
      return true;
    }
    return false;
  }

  const DeepVolume& volume_;
  const DeepScanContext& context_;
  const ScanControl& control_;
  ScanOutcome& outcome_;
  ScanSink& sink_;
  const DeepPlan& plan_;
  const std::string plan_id_;
  const std::uint64_t cache_budget_;
  const DeepScanStop stop_;
  const std::shared_ptr<DeepCachePool> pool_;
  const DeepKeepRule keep_rule_;
  std::shared_ptr<Carver> prototype_;
  zephrin::carve::SharedCarver provider_;
  std::shared_ptr<zephrin::carve::HeaderWorkers> workers_;
  bool checkpoints_;
  DeepResume resume_;
};

}  // namespace

std::expected<void, std::string> plan_deep_scope(const DeepVolume& volume,
                                                 const DeepScanContext& context,
                                                 ScanOutcome& outcome, ScanSink& sink) {
  const ScanModeCode mode = context.mode.code;
  if (is_ext_evidence_mode(mode)) return std::unexpected(std::string(EXT_CANNOT_CARVE));

  auto selection = select_scan_signatures(context.settings);
  if (!selection) return std::unexpected(selection.error());
  const ProfileLimits limits = resolve_performance_profile(context.settings);
  const std::uint64_t sector = volume.reader->geometry().logical_sector_size;
  // The very deep mode tries every byte position, the others only sector starts. The lower bound
  // of 1 keeps a reader that reports a sector size of 0 from giving a step that never advances.
  const std::uint64_t step =
      mode == ScanModeCode::VeryDeep ? 1 : std::max<std::uint64_t>(sector, 1);
  const std::uint64_t volume_len = volume.reader->len();

  auto plan = windowed_plan(mode, volume, limits, volume_len);
  if (!plan) return std::unexpected(plan.error());
  // Needs the selection intact, so it runs before the selection is moved into the phase's shared
  // index.
  auto digest = deep_plan_digest(mode, context.settings, *plan, volume_len, step, *selection);
  if (!digest) return std::unexpected(digest.error());
  auto key = descriptor_key(context.spec.get());
  if (!key) return std::unexpected(key.error());
  // Start and label are part of the identity, so two volumes with equal digests still do not
  // accept each other's checkpoints.
  std::string plan_id = deep_plan_id(*key, volume.start, volume.label, *digest);
  auto resume = resume_point(context, *plan, plan_id, volume_len);
  if (!resume) return std::unexpected(resume.error());

  // The phase refers to the plan held in this function, which is why the run completes before
  // returning.
  DeepPhase phase(volume, context, outcome, sink, *plan, std::move(plan_id),
                  std::make_shared<const zephrin::carve::SignatureIndex>(std::move(*selection)),
                  limits, step);
  return phase.run(*resume);
}

}  // namespace kld::engine
