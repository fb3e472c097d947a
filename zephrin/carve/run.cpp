#include "zephrin/carve/run.h"

#include <chrono>

#include "base/checked.h"
#include "base/diag.h"
#include "zephrin/carve/candidate.h"
#include "zephrin/carve/region_reader.h"
#include "zephrin/carve/validator.h"

namespace zephrin::carve {

namespace {

using kld::base::saturating_add;
using Clock = std::chrono::steady_clock;

constexpr const char* LOG_TARGET = "zephrin::carve";

}  // namespace

CarveResult<CarveReport> carve_regions(const Carver& carver, std::span<const Extent> regions,
                                       std::uint64_t& claimed_end, const ProgressFn& progress,
                                       const zephrin::block::CancelHook* cancel) {
  CarveReport report;
  for (const auto& r : regions) report.eligible = saturating_add(report.eligible, r.length);

  CarveProgress record;
  record.eligible = report.eligible;
  UnreadableList unreadable;
  const SharedSignatureIndex index = carver.signatures;  // held for the whole run
  auto forward = [&](const CarveProgress& p) {
    record = p;
    if (progress) progress(record);
  };
  auto search = search_headers(carver, regions, forward, cancel, unreadable);
  if (!search) return std::unexpected(search.error());
  std::vector<CarveHit> hits = std::move(search->hits);
  report.bytes_searched = search->bytes_searched;
  report.hits = hits.size();
  report.hit_limit_reached = search->hit_limit_reached;

  auto fold_unreadable = [&] {
    merge_unreadable_ranges(unreadable);
    report.unreadable_bytes = unreadable_total(unreadable);
    report.unreadable_ranges = unreadable.size();
    record.unreadable_bytes = report.unreadable_bytes;
  };
  fold_unreadable();
  if (!unreadable.empty()) {
    kld::base::diag_event(
        kld::base::Level::Warn, LOG_TARGET, "unreadable regions skipped during the header search",
        {{"bytes", report.unreadable_bytes}, {"ranges", report.unreadable_ranges}});
  }
  if (cancel_requested(cancel)) {
    report.cancelled = true;
    return report;
  }

  kld::base::diag_event(
      kld::base::Level::Info, LOG_TARGET, "header search complete; assembling hits",
      {{"hits", report.hits}, {"ranges", report.unreadable_ranges}, {"eligible", report.eligible}});
  record.phase = 1;
  record.hits = report.hits;
  record.processed = 0;
  record.candidates = 0;
  CarveRegionReader reader = new_region_reader(carver.source, cancel);
  if (progress) progress(record);
  auto last_report = Clock::now();
  std::uint64_t structured_validations = 0;
  std::uint64_t structured_bytes = 0;
  Clock::duration structured_time{};

  for (std::size_t k = 0; k < hits.size(); ++k) {
    const CarveHit hit = hits[k];
    if (k % PROGRESS_HIT_INTERVAL == 0 ||
        Clock::now() - last_report >= std::chrono::milliseconds(PROGRESS_MILLISECONDS)) {
      record.processed = k;
      record.candidates = report.candidates.size();
      record.bytes_read = reader.fetched_bytes;
      if (progress) progress(record);
      last_report = Clock::now();
    }
    if (cancel_requested(cancel)) {
      kld::base::diag_event(kld::base::Level::Info, LOG_TARGET, "assembly cancelled",
                            {{"assembled", std::uint64_t{k}},
                             {"candidates", std::uint64_t{report.candidates.size()}}});
      report.cancelled = true;
      break;
    }
    if (hit.offset < claimed_end) {
      ++report.nested_skipped;
      continue;
    }
    if (hit.signature >= index->signatures.size()) continue;
    const CarveSignature& sig = index->signatures[hit.signature];
    const bool structured = sig.structured();
    if (structured && (structured_validations >= STRUCTURED_BUDGET_VALIDATIONS ||
                       structured_bytes > STRUCTURED_BUDGET_BYTES ||
                       structured_time >= std::chrono::seconds(STRUCTURED_BUDGET_SECONDS))) {
      report.limited += 1;
      break;
    }
    const std::uint64_t fetched_before = reader.fetched_bytes;
    const auto started = Clock::now();
    auto result = make_validator(sig)->validate(reader, hit.offset, sig.max_size);
    if (structured) {
      ++structured_validations;
      structured_bytes = saturating_add(structured_bytes, reader.fetched_bytes - fetched_before);
      structured_time += Clock::now() - started;
    }
    if (!reader.unreadable.empty()) {
      unreadable.insert(unreadable.end(), reader.unreadable.begin(), reader.unreadable.end());
      reader.unreadable.clear();
      fold_unreadable();
    }
    if (cancel_requested(cancel)) {
      report.cancelled = true;
      break;
    }
    if (!result) {
      if (result.error().kind() == CarveError::Kind::StructuredLimit) {
        report.limited += 1;
        break;
      }
      if (kld::base::diag_enabled(kld::base::Level::Debug)) {
        kld::base::diag_event(kld::base::Level::Debug, LOG_TARGET, "hit skipped",
                              {{"offset", hit.offset}, {"error", result.error().message()}});
      }
      ++report.rejected;
      continue;
    }
    if (!*result) {
      ++report.rejected;
      continue;
    }
    const CarveOutcome& outcome = **result;
    if (outcome.length < std::max(carver.min_object_size, sig.min_size)) {
      ++report.too_small;
      continue;
    }
    if (outcome.status == ValidationStatus::Valid ||
        outcome.status == ValidationStatus::MostlyValid) {
      claimed_end = saturating_add(hit.offset, outcome.length);
    }
    report.candidates.push_back(
        build_carved_candidate(carver, hit.offset, sig, outcome, unreadable));
  }

  if (!report.cancelled && report.limited == 0) record.processed = report.hits;
  report.candidate_count = report.candidates.size();
  record.candidates = report.candidate_count;
  record.bytes_read = reader.fetched_bytes;
  if (progress) progress(record);
  kld::base::diag_event(kld::base::Level::Info, LOG_TARGET, "assembly finished",
                        {{"candidates", report.candidate_count},
                         {"rejected", report.rejected},
                         {"nested_skipped", report.nested_skipped},
                         {"too_small", report.too_small},
                         {"bytes_read", reader.fetched_bytes},
                         {"cancelled", report.cancelled ? "true" : "false"}});
  return report;
}

CarveResult<std::vector<Extent>> default_regions(const Carver& carver) {
  const auto& fs = carver.filesystem_view;
  if (!carver.carve_whole_source && fs && fs->has_allocation_map()) {
    auto free = fs->free_extents();
    if (!free) return std::unexpected(CarveError::fs(free.error()));
    return std::move(*free);
  }
  const std::uint64_t len = carver.source->len();
  const std::uint64_t size = fs ? std::min(fs->size_bytes(), len) : len;
  return std::vector<Extent>{Extent{0, size}};
}

CarveResult<CarveReport> carve_source(const Carver& carver, const ProgressFn& progress,
                                      const zephrin::block::CancelHook* cancel) {
  auto regions = default_regions(carver);
  if (!regions) return std::unexpected(regions.error());
  std::uint64_t claimed_end = 0;
  return carve_regions(carver, *regions, claimed_end, progress, cancel);
}

}  // namespace zephrin::carve
