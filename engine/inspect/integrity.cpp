/*
 * Turns a candidate's physical claim into an IntegrityReport: how much of it is free or allocated,
 * who else claims it, and what is known about failed or missing source bytes. assess_integrity
 * reduces the extents to sorted unique ranges, and the helpers intersect those with the allocation
 * map, the owners and either the acquisition map or the request log. The helpers work under time
 * limits and the caller's interactive scope; when cut short they keep partial figures and set a
 * limited flag. summarize_integrity wraps the result for content that could not be read.
 */
#include "engine/inspect/integrity.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/checked.h"
#include "engine/output/acquisition_map_reader.h"
#include "engine/output/mapped_source.h"
#include "engine/records/unreadable_range_set.h"
#include "engine/sources/interactive_scope.h"
#include "zephrin/health/file_type.h"

namespace kld::engine {

namespace {

using Clock = std::chrono::steady_clock;
using zephrin::fs::FileSystem;
using zephrin::fs::RecoveryCandidate;

// Loops look at the clock and the scope once per this many steps. Step 0 is included, so an ended
// scope stops them before any work.
constexpr std::uint64_t CHECK_STEP = 256;
// The owner scan stops reading once the scope has less than this left: 1048576 bytes still allow a
// read, 1048575 do not.
constexpr std::uint64_t GUARD_MIN_BYTES = 1'048'576;
constexpr std::uint64_t GUARD_MIN_READS = 8;

std::string dec(std::uint64_t v) { return fmt::format("{}", v); }

bool scope_stopped() { return interactive_budget_state() == InteractiveState::Ended; }

// The three counts add up to the claim's unique bytes at every step: bytes start as unknown and
// are moved out, never added.
struct Allocation {
  std::uint64_t free = 0;
  std::uint64_t allocated = 0;
  std::uint64_t unknown = 0;
  bool limited = false;
};

// One query per cluster the unique ranges touch, from the data area on.
Allocation allocation_coverage(const FileSystem* fs, const PhysicalClaim& claim) {
  Allocation a;
  // Without a filesystem, an allocation map or a cluster size, the whole claim stays unknown. That
  // is a complete answer, so limited stays false.
  a.unknown = claim.unique_bytes;
  if (fs == nullptr || !fs->has_allocation_map() || fs->cluster_size() == 0 || claim.unique.empty())
    return a;
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  const std::uint64_t c = fs->cluster_size();
  const std::uint64_t d = fs->data_offset();
  std::uint64_t counter = 0;
  for (const auto& range : claim.unique) {
    const std::uint64_t e = range.end_saturating();
    // Bytes ahead of the data area are skipped and stay unknown. With the data area at 1024, a
    // range from 500 to 2000 is queried from 1024, leaving 524 bytes unknown.
    for (std::uint64_t pos = std::max(range.offset, d); pos < e;) {
      // The counter runs across all ranges, so the query limit holds for the whole claim and not
      // for each range.
      if (counter >= MAX_CLUSTER_QUERIES ||
          (counter % CHECK_STEP == 0 && (Clock::now() >= deadline || scope_stopped()))) {
        a.limited = true;
        return a;
      }
      // Clusters are counted from the data area, not from offset 0. With c 4096, d 1024 and pos
      // 6000, the cluster starts at 5120 and ends at 9216, so the chunk is 3216 bytes long if the
      // range reaches that far.
      const std::uint64_t cluster_start = pos - (pos - d) % c;
      const std::uint64_t chunk_end = std::min(e, kld::base::saturating_add(cluster_start, c));
      // The loop must move forward: a chunk that ends at pos would repeat forever, and one that
      // ends before it would make len wrap.
      if (chunk_end <= pos) {
        a.limited = true;
        return a;
      }
      const std::uint64_t len = chunk_end - pos;
      const auto usage = fs->cluster_usage(pos, len);
      // The chunk is credited as a whole, and only on a uniform answer. A mix of states, or any
      // unmapped part, leaves it unknown.
      if (usage.free != 0 && usage.allocated == 0 && usage.unmapped == 0) {
        a.free += len;
        a.unknown -= len;
      } else if (usage.allocated != 0 && usage.free == 0 && usage.unmapped == 0) {
        a.allocated += len;
        a.unknown -= len;
      }
      ++counter;
      pos = chunk_end;
    }
  }
  return a;
}

// Every range of `owner` that meets the claim's unique ranges, appended to
// `overlaps`; false when the overlap list is full.
bool collect_overlaps(const std::vector<Extent>& unique, const std::vector<Extent>& owner,
                      std::vector<Extent>& overlaps, std::uint64_t& owner_bytes) {
  // The binary search needs unique to be sorted and free of overlaps. It finds the first range
  // that ends after r starts. Example: with unique 0 to 100 and 200 to 300, an owner range 50 to
  // 250 gives 50 to 100 and 200 to 250, so 100 bytes.
  for (const auto& r : owner) {
    const std::uint64_t r_end = r.end_saturating();
    auto it =
        std::upper_bound(unique.begin(), unique.end(), r.offset,
                         [](std::uint64_t at, const Extent& u) { return at < u.end_saturating(); });
    for (; it != unique.end() && it->offset < r_end; ++it) {
      const std::uint64_t lo = std::max(r.offset, it->offset);
      const std::uint64_t hi = std::min(r_end, it->end_saturating());
      if (hi <= lo) continue;
      // Pieces found before the list filled up are already in owner_bytes, so the caller can still
      // count this owner as a match.
      if (overlaps.size() >= MAX_OVERLAP_RANGES) return false;
      overlaps.push_back({lo, hi - lo});
      owner_bytes = kld::base::saturating_add(owner_bytes, hi - lo);
    }
  }
  return true;
}

// Asks the owner index first and walks the directories only if the filesystem does not support the
// index. An empty result means the owners are unknown, not that there are none.
std::optional<OwnerScanReport> owner_scan(const FileSystem& fs, const RecoveryCandidate& candidate,
                                          const PhysicalClaim& claim) {
  // Two limits: reading ends after two seconds, the whole scan after three, which leaves time to
  // match the owners already read.
  const auto deadline_b = Clock::now() + std::chrono::seconds(3);
  const auto deadline_c = Clock::now() + std::chrono::seconds(2);
  const zephrin::fs::StopPredicate stop = [deadline_b] {
    return Clock::now() >= deadline_b || scope_stopped();
  };
  // Stricter than stop: it also ends reading while the scope still has some budget, so the scan
  // does not use up the last of it.
  const zephrin::fs::StopPredicate read_guard = [stop, deadline_c] {
    if (stop()) return true;
    if (const auto& scope = interactive_scope_slot()) {
      if (scope->budget_exhausted || scope->bytes_left < GUARD_MIN_BYTES ||
          scope->reads_left < GUARD_MIN_READS)
        return true;
    }
    return Clock::now() >= deadline_c;
  };

  auto outcome = fs.scan_record_owners_outcome(claim.unique, candidate.filesystem_object,
                                               OWNER_RECORD_BUDGET, read_guard, stop);
  using Status = zephrin::fs::OwnerScanOutcome::Status;
  if (outcome.status == Status::Answered && outcome.query) {
    const auto& q = *outcome.query;
    OwnerScanReport r;
    for (const auto& o : q.owners) {
      // Only the listing is cut; the match count and overlap total below come from the query
      // itself.
      if (r.owners.size() >= MAX_LISTED_OWNERS) break;
      r.owners.push_back({owner_reference(o.id), o.name, dec(o.bytes)});
    }
    // The index reports no skipped records.
    const std::uint64_t examined = q.indexed_to, total = q.wanted, skipped = 0;
    r.examined = dec(examined);
    r.total = dec(total);
    r.skipped = dec(skipped);
    r.indexed_owners = q.owner_count;
    r.indexed_ranges = q.range_count;
    r.index_pages = q.shard_count;
    r.matches = q.matches;
    r.overlap_bytes = dec(q.claimed_bytes);
    r.directory_positions = false;
    r.indexed = true;
    r.query_limited = q.stopped;
    // Another run helps only if records remain and the index is not at its own limit: 300 of 1000
    // examined gives true, unless index_limited is set.
    r.can_continue = examined < total && !q.index_limited;
    r.limited = examined < total || q.index_limited || q.stopped || skipped > 0;
    return r;
  }
  // A busy or broken index leaves the owners unknown: no directory walk
  // stands in for it.
  if (outcome.status != Status::Unsupported) return std::nullopt;

  auto scan = fs.scan_directory_owners(OWNER_DIRECTORY_LIMIT, read_guard);
  if (!scan) return std::nullopt;
  OwnerScanReport r;
  std::vector<Extent> overlaps;
  bool stopped_early = false;
  for (const auto& owner : scan->owners) {
    if (stop()) {
      stopped_early = true;
      break;
    }
    // The candidate's own record claims the same ranges and would show up as a rival owner.
    if (owner.id == candidate.filesystem_object) continue;
    std::uint64_t bytes = 0;
    // Owner extents are normalized first because collect_overlaps adds up every range it is given,
    // and overlapping ones would count twice.
    const bool room =
        collect_overlaps(claim.unique, normalize_ranges(owner.extents), overlaps, bytes);
    // Done ahead of the room check, so the owner that fills the list is still reported.
    if (bytes != 0) {
      ++r.matches;
      if (r.owners.size() < MAX_LISTED_OWNERS)
        r.owners.push_back({owner_reference(owner.id), owner.name, dec(bytes)});
    }
    if (!room) {
      stopped_early = true;
      break;
    }
  }
  r.examined = dec(scan->examined);
  r.total = dec(scan->secondary_count);
  r.skipped = dec(scan->skipped);
  r.directory_positions = scan->walk_started;
  // Owners can share bytes, so the pieces are normalized before adding. Two owners claiming the
  // same 4096 bytes are listed with 4096 each, while the total stays 4096.
  r.overlap_bytes = dec(total_length(normalize_ranges(std::move(overlaps))));
  r.limited = r.query_limited = stopped_early || scan->incomplete;
  return r;
}

// The pointer borrows from the image and must not outlive it. Null means that the spec has no
// managed image.
const AcquisitionMap* acquisition_map_of(const SourceSpec& spec) {
  const MappedAcquisitionImage* image = managed_image_of(spec);
  return image ? &image->map() : nullptr;
}

AcquisitionCoverage acquisition_coverage(const AcquisitionMap& map,
                                         const std::vector<Extent>& source_ranges,
                                         std::uint64_t base, Clock::time_point deadline) {
  std::vector<ImageExtent> extents;
  extents.reserve(source_ranges.size());
  for (const auto& r : source_ranges) extents.push_back({r.offset, r.length});
  const MapCoverage m = summarize_map_coverage(
      map, extents, [deadline] { return Clock::now() >= deadline || scope_stopped(); });
  AcquisitionCoverage a;
  a.rescued_bytes = dec(m.rescued);
  a.bad_bytes = dec(m.bad);
  a.pending_bytes = dec(m.pending);
  a.untried_bytes = dec(m.untried);
  a.unknown_bytes = dec(m.unknown);
  // Bytes without a known state also make the coverage incomplete, even if the walk over the map
  // ran to its end.
  a.limited = m.limited || m.unknown != 0;
  a.details_limited = m.details_limited;
  for (const auto& s : m.segments) {
    // The last label is the fallback for each kind other than Bad and Pending.
    const char* state = s.kind == CoverageKind::Bad       ? "Bad acquisition range"
                        : s.kind == CoverageKind::Pending ? "Pending retry"
                                                          : "Not acquired";
    a.ranges.push_back(preview_range_text(base, s.offset, s.length, state));
  }
  return a;
}

// Intersects the logged failed requests with the source ranges while the log is held by
// walk_locked. The callback writes to locals, and the range texts are built after the walk has
// ended.
RequestEvidence request_evidence(const UnreadableRangeSet& log,
                                 const std::vector<Extent>& source_ranges, std::uint64_t base,
                                 Clock::time_point deadline) {
  RequestEvidence out;
  std::uint64_t failed = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> details;  // [start, end)
  const bool ran =
      log.walk_locked([&](const std::map<std::uint64_t, std::uint64_t>& requests, bool overflowed) {
        out.limited = overflowed;
        for (std::size_t i = 0; i < source_ranges.size(); ++i) {
          const auto& r = source_ranges[i];
          // The ranges must be ascending and must not overlap, or bytes would count twice;
          // touching ranges are fine. For 0 to 100 followed by 50 to 80 the evidence is dropped
          // and marked limited.
          if (r.end_overflows() || (i > 0 && source_ranges[i - 1].end_saturating() > r.offset)) {
            out.limited = true;
            failed = 0;
            details.clear();
            return;
          }
        }
        std::uint64_t visited = 0;
        for (const auto& r : source_ranges) {
          const std::uint64_t s = r.offset, e = r.end_saturating();
          // The map goes from request start to request end. The search finds the first request
          // that starts after s, and the step back picks up one that began earlier but reaches
          // past s. Example: for the range 4096 to 12288, requests 0 to 5000 and 8192 to 12288
          // give 904 plus 4096, so 5000 bytes.
          auto it = requests.upper_bound(s);
          if (it != requests.begin() && std::prev(it)->second > s) --it;
          for (; it != requests.end() && it->first < e; ++it) {
            // Stopping here keeps the bytes and details collected so far.
            if (visited >= MAX_EVIDENCE_STEPS ||
                (visited % CHECK_STEP == 0 && (Clock::now() >= deadline || scope_stopped()))) {
              out.limited = true;
              return;
            }
            ++visited;
            const std::uint64_t lo = std::max(s, it->first);
            const std::uint64_t hi = std::min(e, it->second);
            if (hi <= lo) continue;
            failed = kld::base::saturating_add(failed, hi - lo);
            // Touching pieces become one detail: 0 to 512 and 512 to 1024 are shown as 0 to 1024.
            // Past the detail limit the bytes are still counted and only the listing is cut.
            if (!details.empty() && details.back().second == lo)
              details.back().second = hi;
            else if (details.size() < MAX_EVIDENCE_DETAILS)
              details.emplace_back(lo, hi);
            else
              out.details_limited = true;
          }
        }
      });
  // If the walk did not run nothing is known, so the zero is marked as limited.
  if (!ran) return RequestEvidence{"0", true, false, {}};
  out.failed_request_bytes = dec(failed);
  for (const auto& [lo, hi] : details)
    out.ranges.push_back(preview_range_text(base, lo, hi - lo, FAILED_REQUEST_STATE));
  return out;
}

}  // namespace

std::string owner_reference(const zephrin::fs::FileSystemObjectId& id) {
  // An NTFS object without a stream name is shown as $DATA: record 42 with sequence 3 gives "MFT
  // 42:3 / $DATA".
  if (const auto* n = std::get_if<zephrin::fs::NtfsObject>(&id))
    return fmt::format("MFT {}:{} / {}", n->record, n->sequence, n->stream.value_or("$DATA"));
  return zephrin::fs::object_id_token(id);
}

IntegrityReport assess_integrity(const kld::store::CandidateEntry& entry,
                                 const RecoveryCandidate& refreshed,
                                 const std::vector<Extent>& extents, bool include_owner_scan) {
  const PhysicalClaim claim = entry_claim(entry, refreshed, extents);
  // Without a provider there is no filesystem: allocation stays unknown and the owner scan is
  // skipped.
  const auto fs = entry.provider ? entry.provider->filesystem() : nullptr;
  IntegrityReport r;
  r.view_base = dec(entry.base);
  r.provenance = claim.label;
  r.logical_bytes = dec(claim.logical_bytes);
  r.mapped_bytes = dec(claim.mapped_bytes);
  r.unique_bytes = dec(claim.unique_bytes);
  r.repeated_bytes = dec(claim.mapped_bytes - std::min(claim.mapped_bytes, claim.unique_bytes));
  // Relies on the claim mapping no more than its logical bytes, since the subtraction is unsigned.
  r.unmapped_bytes = dec(claim.logical_bytes - claim.mapped_bytes);

  const Allocation a = allocation_coverage(fs.get(), claim);
  r.free_bytes = dec(a.free);
  r.allocated_bytes = dec(a.allocated);
  r.unknown_bytes = dec(a.unknown);
  r.allocation_limited = a.limited;
  // The larger of the stored and the refreshed count is used, so a refresh cannot lower what was
  // seen before.
  const std::uint64_t unreadable = std::max(entry.candidate.evidence.extents.unreadable_bytes,
                                            refreshed.evidence.extents.unreadable_bytes);
  r.unreadable_bytes = dec(unreadable);
  r.layout_complete = claim.layout_complete;

  // Another owner matters only where bytes are in use, so the scan is skipped when no allocated
  // byte was found, and for files that are neither carved nor deleted.
  if (include_owner_scan && (is_carved_candidate(refreshed) || refreshed.deleted) &&
      a.allocated != 0 && claim.mapped && fs)
    r.owner_scan = owner_scan(*fs, refreshed, claim);

  // Source coordinates: the view base added to every unique range.
  std::optional<std::vector<Extent>> source_ranges;
  if (claim.mapped) {
    source_ranges.emplace();
    for (const auto& u : claim.unique) {
      const auto start = kld::base::checked_add(u.offset, entry.base);
      // One range that cannot be shifted drops the whole set: evidence over part of the claim
      // would look like evidence over all of it.
      if (!start || u.end_overflows() || !kld::base::checked_add(u.end_saturating(), entry.base)) {
        source_ranges.reset();
        break;
      }
      source_ranges->push_back({*start, u.length});
    }
  }
  // Started after the owner scan, so time spent there does not shorten this step.
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  if (source_ranges && entry.spec) {
    if (const AcquisitionMap* map = acquisition_map_of(*entry.spec))
      r.acquisition_coverage = acquisition_coverage(*map, *source_ranges, entry.base, deadline);
    else if (entry.spec->unreadable_ranges)
      r.request_evidence =
          request_evidence(*entry.spec->unreadable_ranges, *source_ranges, entry.base, deadline);
  }

  r.notes = {"Allocation describes the opened filesystem map, not a fresh overwrite measurement.",
             "Physical claims are in the selected volume/view, not host disk or container-file "
             "offsets.",
             "Free space is not proof of intact data; allocated space is not proof of overwritten "
             "bytes."};
  if (claim.mapped_bytes != claim.unique_bytes)
    r.notes.emplace_back("Repeated physical bytes were counted once in allocation coverage.");
  if (!claim.layout_complete)
    r.notes.emplace_back(
        "Layout or original boundary is uncertain; coverage is not proof of a complete original.");
  if (r.acquisition_coverage)
    r.notes.emplace_back(
        "Acquisition states describe the verified map intersected with unique physical claims. "
        "Pending and untried are not confirmed bad sectors.");
  if (r.request_evidence)
    r.notes.emplace_back(
        "Failed request ranges are observed I/O evidence, not diagnosed bad sectors; later "
        "successful reads do not erase earlier observations.");
  if (r.owner_scan && r.owner_scan->indexed)
    r.notes.emplace_back(
        "Owner index is a session-local observation accumulated across explicit analyses, not a "
        "fresh ownership map. Reopen or rescan to discard it.");
  if (r.owner_scan)
    r.notes.emplace_back(
        "Live owner observations are bounded and non-exhaustive. Matching claims indicate possible "
        "reuse, not proof of overwrite.");
  if (unreadable > 0)
    r.notes.emplace_back(
        "Unreadable byte count is observed evidence, not a disjoint allocation category or "
        "exhaustive bad-range map.");
  return r;
}

// Builds the report for content that could not be read. The signature is never claimed as checked,
// and the cluster counts are copied from the refreshed evidence rather than measured again.
CandidateInspection summarize_integrity(const kld::store::CandidateEntry& entry,
                                        const RecoveryCandidate& refreshed,
                                        const std::vector<Extent>& extents,
                                        const std::string& first_note) {
  CandidateInspection s;
  if (auto expected = zephrin::health::expected_format_from_name(entry.row.name))
    s.expected = expected->name;
  s.signature = "Not verified";
  s.validation = "Content unavailable; extent evidence only";
  s.bytes_examined = "0";
  // An unknown logical size is shown as 0.
  s.size = dec(refreshed.logical_size.value_or(0));
  const auto& al = refreshed.evidence.allocation;
  s.clusters_total = dec(al.clusters_total);
  s.clusters_free = dec(al.clusters_free);
  s.clusters_allocated = dec(al.clusters_allocated);
  s.clusters_unknown = dec(al.clusters_unknown);
  s.map_available = al.map_available;
  s.resident = refreshed.evidence.extents.resident;
  s.complete = refreshed.evidence.extents.complete;
  // The caller's note goes first because it tells why the content is absent.
  s.notes = {first_note,
             "Only comparable physical claims are shown; the strict content guard can also cover "
             "backing outside logical EOF.",
             "No content validation or recovery permission follows from this report."};
  // The owner scan is left out, so owner_scan stays empty in a summary.
  s.integrity = assess_integrity(entry, refreshed, extents, false);
  return s;
}

}  // namespace kld::engine
