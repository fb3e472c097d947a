/*
 * Searches a raw image for partitions, including those its tables do not list.
 * search_lost_partitions checks that the spec still names the same file on the same disks, locks
 * the file, compares its fingerprint and passes the locked reader to discover_lost_partitions.
 * That function reads the partition tables, tries their entries and, if the depth asks for it,
 * scans sectors for boot records; both passes read through one quota, whose recorded stop ends
 * them. Candidates are then sorted before they are related to each other and scored, because
 * overlaps are stored as indexes into the sorted list.
 */
#include "engine/sources/lost_partition_search.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>
#include <tuple>

#include "engine/sources/continue_check.h"
#include "engine/sources/physical_disks.h"
#include "engine/sources/same_path.h"
#include "engine/sources/session_verify.h"
#include "engine/sources/source_open.h"
#include "platform/file.h"
#include "zephrin/block/fingerprint.h"
#include "zephrin/block/read.h"
#include "zephrin/device/device_path.h"
#include "zephrin/fs/object_id.h"

namespace kld::engine {

namespace {

using zephrin::block::SharedSource;

// v & (v - 1) clears the lowest set bit: 4096 gives 0, 4608 gives 4096. Zero would pass that test
// and is excluded first.
bool power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Clamping keeps a start plus a length from a damaged table from wrapping to a small end.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// State of one search, shared by the table pass and the scan. The request and the report are held
// by reference and must outlive it.
struct Search {
  std::shared_ptr<const BoundedPartitionReader> reader;
  const PartitionSearchRequest& request;
  ScanControlPtr control;
  PartitionSearchReport& report;
  std::uint64_t ls;
  // Trials already made, as start, boot offset and listed length. The same place tried with a
  // listed length and later without one counts as two trials.
  std::set<std::tuple<std::uint64_t, std::uint64_t, std::optional<std::uint64_t>>> examined;
  // Identities of the candidates kept, so a volume reached through different boot offsets is
  // reported once if serial, range, file system and boot digest agree.
  std::set<std::tuple<std::optional<std::string>, std::uint64_t, std::uint64_t, FileSystemKind,
                      std::optional<Digest32>>>
      keys;

  PartitionReadQuota& quota() const { return *reader->quota(); }

  void add_candidate(PartitionCandidate c) {
    auto key = std::tuple{c.serial, c.start, c.length, c.filesystem, c.boot_digest};
    if (keys.contains(key)) return;
    // Tested after the duplicate check, so meeting a known candidate again does not record the
    // limit when the list is full.
    if (report.candidates.size() >= request.max_candidates) {
      quota().set_stop_reason(DeepStopReason::CandidateLimit);
      return;
    }
    keys.insert(std::move(key));
    report.candidates.push_back(std::move(c));
  }

  // Tries one pair of start and boot sector. The result is kept when forced, or when it is
  // verified, shows a repair conflict or has both boot records valid. Without a result it just
  // returns; if the reader recorded a stop, the next poll ends the pass.
  void consider_candidate(std::uint64_t start, std::uint64_t boot,
                          std::optional<std::uint64_t> listed, bool force) {
    if (quota().poll_stop()) return;
    if (!examined.insert({start, boot, listed}).second) return;
    // One hit can lead to several starts, so trials have their own bound: with max_hits 1000 it is
    // 5 * 1000 + 10240 = 15240. The trial beyond it records the limit and is not evaluated.
    const std::uint64_t limit = saturating_add(
        request.max_hits > UINT64_MAX / 5 ? UINT64_MAX : 5 * request.max_hits, 10'240);
    if (examined.size() > limit) {
      quota().set_stop_reason(DeepStopReason::HitLimit);
      return;
    }
    auto result = evaluate_partition_candidate(reader, start, boot, listed, control);
    if (!result) return;
    const PartitionCandidate& c = result->candidate;
    if (force || c.engine_verified || c.repair_conflict || (c.primary_valid && c.backup_valid))
      add_candidate(std::move(result->candidate));
  }

  void examine_boot_hit(std::uint64_t offset, std::span<const std::uint8_t> sector) {
    auto record = check_boot_sector(sector, static_cast<std::uint32_t>(ls));
    if (!record) return;
    // Reached only with another valid boot sector in hand, so a source holding exactly max_hits of
    // them does not stop here.
    if (report.hits >= request.max_hits) {
      quota().set_stop_reason(DeepStopReason::HitLimit);
      return;
    }
    ++report.hits;
    consider_candidate(offset, offset, std::nullopt, false);
    // The sector may be a backup copy, so the start is also sought before it: a hit at 10240 with
    // a distance of 3072 gives 7168. A distance greater than the offset would wrap below zero and
    // is skipped.
    for (const std::uint64_t d : backup_boot_distances(*record)) {
      if (d >= 1 && d <= offset) consider_candidate(offset - d, offset, std::nullopt, false);
    }
  }

  // Tries each listed range with its first sector as the boot record, then with the places where a
  // backup may lie: the last sector and sectors 6 and 12. Results are forced, so a listed range is
  // kept even if its boot records do not validate.
  void table_pass() {
    const std::uint64_t source_len = reader->len();
    for (const PartitionTableEntry& e : report.tables) {
      if (quota().poll_stop()) return;
      consider_candidate(e.start, e.start, e.length, true);
      const std::uint64_t end = saturating_add(e.start, e.length);
      const bool end_ok = e.start <= UINT64_MAX - e.length;
      std::vector<std::uint64_t> backups;
      // For a 1 MiB entry at 1048576 with 512-byte sectors this is 2096640; sectors 6 and 12 lie
      // at 1051648 and 1054720.
      if (e.length >= ls && end_ok) backups.push_back(end - ls);
      if (ls <= UINT64_MAX / 12) {
        for (const std::uint64_t k : {std::uint64_t{6}, std::uint64_t{12}}) {
          if (e.start <= UINT64_MAX - k * ls) backups.push_back(e.start + k * ls);
        }
      }
      for (const std::uint64_t b : backups) {
        // Drops places outside the entry, such as sector 12 of an entry of 8 sectors, and the
        // first sector, which was tried above.
        if (b > e.start && b < end) consider_candidate(e.start, b, e.length, true);
      }
      // If no evaluation gave a candidate with exactly this range, a placeholder of unknown file
      // system stands for the entry in the report.
      const bool present = std::any_of(
          report.candidates.begin(), report.candidates.end(),
          [&](const PartitionCandidate& c) { return c.start == e.start && c.length == e.length; });
      if (!present) {
        PartitionCandidate p;
        p.start = e.start;
        p.length = e.length;
        // An entry may reach past the source or start beyond it. The readable part is clipped and
        // rounded down to whole sectors: 1000 bytes left give 512, a start past the end gives 0.
        const std::uint64_t available = source_len > e.start ? source_len - e.start : 0;
        p.readable_length = std::min(e.length, available) / ls * ls;
        p.relation = PartitionRelation::Listed;
        p.filesystem = FileSystemKind::Unknown;
        add_candidate(std::move(p));
      }
    }
  }

  // Walks the scope until its end or a stop. next_offset moves only after a successful read, so
  // after a failed one it still names the place that could not be read.
  void scan() {
    const std::uint64_t end = report.scope_end;
    std::uint64_t v = report.scope_start;
    std::vector<std::uint8_t> chunk;
    while (v < end && !quota().poll_stop()) {
      if (request.depth == SearchDepth::Aligned) {
        if (quota().remaining_read_budget() < ls) {
          quota().set_stop_reason(DeepStopReason::ReadLimit);
          break;
        }
        chunk.resize(ls);
        // The bounded reader records why a read inside the source was refused or failed, so
        // leaving the loop is enough.
        if (!zephrin::block::read_exact_into(*reader, v, chunk)) break;
        examine_boot_hit(v, chunk);
        ++report.examined_sectors;
        v = std::min(end, saturating_add(v, ALIGNED_STRIDE));
        report.next_offset = v;
      } else {
        // Takes the least of the remaining range, the remaining budget and the stride, in whole
        // sectors: 5000 bytes of budget with 512-byte sectors give 4608. The remaining range is a
        // multiple of the sector size, so it does not cause the zero tested below.
        std::uint64_t n = std::min({end - v, quota().remaining_read_budget(), ALIGNED_STRIDE});
        n = n / ls * ls;
        if (n == 0) {
          quota().set_stop_reason(DeepStopReason::ReadLimit);
          break;
        }
        chunk.resize(n);
        if (!zephrin::block::read_exact_into(*reader, v, chunk)) break;
        for (std::uint64_t at = 0; at < n; at += ls) {
          // Examining a hit reads through the same quota, so a stop can arise inside a chunk; v
          // then stays at the first sector not examined.
          if (quota().poll_stop()) break;
          examine_boot_hit(v, std::span<const std::uint8_t>(chunk).subspan(at, ls));
          ++report.examined_sectors;
          v += ls;
        }
        report.next_offset = v;
      }
    }
  }
};

// Ranges are half-open: 0 to 100 and 100 to 200 touch without intersecting.
bool ranges_intersect(std::uint64_t s1, std::uint64_t e1, std::uint64_t s2, std::uint64_t e2) {
  return s1 < e2 && s2 < e1;
}

// The flag is set in any case, but the relation gives way only from Unlisted, so one derived from
// a table is kept.
void mark_nested(PartitionCandidate& c) {
  c.nested = true;
  if (c.relation == PartitionRelation::Unlisted) c.relation = PartitionRelation::Nested;
}

void push_overlap(PartitionCandidate& c, std::uint32_t other) {
  // The cap keeps many mutually overlapping candidates from growing the lists with the square of
  // their number.
  if (c.overlaps.size() < 32) c.overlaps.push_back(other);
}

}  // namespace

std::optional<SearchDepth> parse_search_depth(std::string_view text) {
  if (text == "table") return SearchDepth::Table;
  if (text == "aligned") return SearchDepth::Aligned;
  if (text == "thorough") return SearchDepth::Thorough;
  return std::nullopt;
}

// Later code divides by the logical sector size, so zero must not get through. A 512-byte logical
// with a 4096-byte physical sector passes, the reverse does not; an absent physical size or an
// alignment of 0 is accepted.
bool valid_search_geometry(const zephrin::block::BlockGeometry& g) {
  const std::uint64_t ls = g.logical_sector_size;
  if (!power_of_two(ls) || ls < 512 || ls > 4096) return false;
  if (g.physical_sector_size) {
    const std::uint64_t ps = *g.physical_sector_size;
    if (!power_of_two(ps) || ps < ls || ps > 4096) return false;
  }
  return g.alignment == 0 || (power_of_two(g.alignment) && g.alignment <= 65536);
}

// Fixes the order whose positions finish_candidates records as overlaps. File systems compare by
// name, not by enum value, and equal candidates keep their order.
void sort_partition_candidates(std::vector<PartitionCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const PartitionCandidate& a, const PartitionCandidate& b) {
                     if (a.start != b.start) return a.start < b.start;
                     if (a.length != b.length) return a.length < b.length;
                     const auto na = zephrin::fs::to_string(a.filesystem);
                     const auto nb = zephrin::fs::to_string(b.filesystem);
                     if (na != nb) return na < nb;
                     return a.serial < b.serial;  // absent first, then byte order
                   });
}

// Relates each candidate to the tables, then the candidates to each other, then scores them. The
// score needs the nesting and overlaps of the first two steps, and reordering or erasing
// candidates afterwards would make the stored indexes wrong.
void finish_candidates(std::vector<PartitionCandidate>& candidates,
                       const std::vector<PartitionTableEntry>& tables) {
  for (PartitionCandidate& c : candidates) {
    const std::uint64_t s = c.start;
    const std::uint64_t e = saturating_add(c.start, c.length);
    c.table_matches.clear();
    c.overlaps.clear();
    bool has_primary = false;
    bool inside_table = false;
    bool overlaps_table = false;
    for (std::uint32_t i = 0; i < tables.size(); ++i) {
      const PartitionTableEntry& t = tables[i];
      const std::uint64_t te = saturating_add(t.start, t.length);
      const bool identical = t.start == s && t.length == c.length;
      if (identical) {
        c.table_matches.push_back(i);
        // One matching entry from a table other than the backup GPT is enough for Listed; matches
        // in the backup GPT alone give BackupTableOnly.
        if (t.source != PartitionTableSource::BackupGpt) has_primary = true;
        // An entry with the same range is the candidate's own, so it counts neither as a container
        // nor as a conflict.
        continue;
      }
      // Against an entry from 0 to 100, a candidate from 20 to 50 is inside and overlapping, one
      // from 80 to 120 only overlapping.
      if (t.start <= s && e <= te) inside_table = true;
      if (ranges_intersect(s, e, t.start, te)) overlaps_table = true;
    }
    const bool matched = !c.table_matches.empty();
    const PartitionRelation matched_relation =
        has_primary ? PartitionRelation::Listed : PartitionRelation::BackupTableOnly;
    c.nested = inside_table;
    if (overlaps_table) {
      c.table_conflict = true;
      c.relation =
          matched ? matched_relation
                  : (inside_table ? PartitionRelation::Nested : PartitionRelation::Overlapping);
    } else {
      // With no other entry in the way, the tables can still contradict each other by giving the
      // same range different names.
      bool names_disagree = false;
      for (std::size_t a = 0; a < c.table_matches.size(); ++a) {
        for (std::size_t b = a + 1; b < c.table_matches.size(); ++b) {
          if (tables[c.table_matches[a]].name != tables[c.table_matches[b]].name)
            names_disagree = true;
        }
      }
      c.table_conflict = names_disagree;
      c.relation = matched
                       ? matched_relation
                       : (inside_table ? PartitionRelation::Nested : PartitionRelation::Unlisted);
    }
  }
  for (std::uint32_t i = 0; i < candidates.size(); ++i) {
    for (std::uint32_t k = i + 1; k < candidates.size(); ++k) {
      PartitionCandidate& a = candidates[i];
      PartitionCandidate& b = candidates[k];
      const std::uint64_t ae = saturating_add(a.start, a.length);
      const std::uint64_t be = saturating_add(b.start, b.length);
      if (!ranges_intersect(a.start, ae, b.start, be)) continue;
      push_overlap(a, k);
      push_overlap(b, i);
      const bool identical = a.start == b.start && ae == be;
      // A range of 20 to 50 within 0 to 100 is nested, also when they share one edge. Identical
      // ranges have no inner one and fall to the last branch, like partial overlaps.
      if (!identical && a.start >= b.start && ae <= be) {
        mark_nested(a);
      } else if (!identical && b.start >= a.start && be <= ae) {
        mark_nested(b);
      } else {
        if (a.relation == PartitionRelation::Unlisted) a.relation = PartitionRelation::Overlapping;
        if (b.relation == PartitionRelation::Unlisted) b.relation = PartitionRelation::Overlapping;
      }
    }
  }
  for (PartitionCandidate& c : candidates) {
    // The parts add up to at most 100. The deduction is made once however many conflicts there
    // are: 100 becomes 80, and 10 becomes 0 instead of a negative value that would wrap in the
    // unsigned byte.
    int score = 0;
    if (c.primary_valid) score += 25;
    if (c.backup_valid) score += 20;
    if (c.engine_verified) score += 30;
    if (!c.table_matches.empty()) score += 15;
    if (c.readable_length == c.length) score += 10;
    if (c.nested || !c.overlaps.empty() || c.repair_conflict || c.table_conflict)
      score = std::max(0, score - 20);
    c.evidence_score = static_cast<std::uint8_t>(score);
  }
}

std::expected<PartitionSearchReport, std::string> discover_lost_partitions(
    const SharedSource& source, const PartitionSearchRequest& request,
    const ScanControlPtr& control) {
  const std::uint64_t ls = source->geometry().logical_sector_size;
  if (!valid_search_geometry(source->geometry()) || source->len() < ls)
    return std::unexpected(std::string(UNSUPPORTED_DISCOVERY_GEOMETRY));
  // Without a given end a trailing partial sector is left out: 1,000,000 bytes with 512-byte
  // sectors end at 999,936.
  const std::uint64_t end = request.end.value_or(source->len() / ls * ls);
  // Start and end may be equal: the tables are still searched and the scan loop does not run.
  if (request.start % ls != 0 || end % ls != 0 || request.start > end || end > source->len() ||
      request.read_budget < ls || request.read_budget > MAX_SEARCH_READ_BUDGET ||
      request.max_candidates < 1 || request.max_candidates > MAX_SEARCH_CANDIDATES ||
      request.max_hits < 1 || request.max_hits > MAX_SEARCH_HITS || request.time_limit < 1 ||
      request.time_limit > MAX_SEARCH_SECONDS)
    return std::unexpected(std::string(INVALID_DISCOVERY_LIMITS));
  PartitionSearchReport report;
  report.stride = request.depth == SearchDepth::Table     ? 0
                  : request.depth == SearchDepth::Aligned ? ALIGNED_STRIDE
                                                          : ls;
  const IoThreadRegistration registration = register_io_thread(control);
  auto reader =
      new_bounded_partition_reader(source, request.time_limit, request.read_budget, control);
  // Probing through the bounded reader charges the table reads to the same budget and clock as the
  // scan.
  auto listing = probe_partition_tables(*reader, report.diagnostics);
  report.tables = std::move(listing.entries);
  report.table_complete = listing.complete;
  report.scope_start = request.start;
  report.scope_end = end;
  report.next_offset = request.start;

  Search search{reader, request, control, report, ls, {}, {}};
  search.table_pass();
  if (request.depth != SearchDepth::Table) search.scan();

  // Reads the recorded reason without polling, so a time limit that passes just after the work is
  // done does not turn a complete search into a stopped one.
  const auto stop = reader->quota()->stop_reason();
  report.stop =
      stop ? *stop
           : (report.table_complete ? DeepStopReason::CompleteScope : DeepStopReason::TableLimit);
  report.read_bytes = reader->quota()->used();

  // A placeholder is dropped when a candidate with a known file system has the same start and
  // length. This must come before the sort and the overlap indexes.
  std::set<std::pair<std::uint64_t, std::uint64_t>> known;
  for (const auto& c : report.candidates) {
    if (c.filesystem != FileSystemKind::Unknown) known.insert({c.start, c.length});
  }
  std::erase_if(report.candidates, [&](const PartitionCandidate& c) {
    return c.filesystem == FileSystemKind::Unknown && known.contains({c.start, c.length});
  });
  sort_partition_candidates(report.candidates);
  finish_candidates(report.candidates, report.tables);
  return report;
}

std::expected<std::string, std::string> canonical_file_path(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, hence the free deleter. It fails
  // when the path does not exist.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::unexpected(kld::platform::IoError::from_errno(errno).with_code());
  return std::string(resolved.get());
}

std::expected<PartitionSearchOutcome, std::string> search_lost_partitions(
    const SourceSpec& spec, const zephrin::block::BlockGeometry& geometry, const DiskSet& reserved,
    const PartitionSearchRequest& request, const ScanControlPtr& control,
    const kld::platform::DiskTopology& topology) {
  if (auto c = check_verification_cancel(*control); !c) return std::unexpected(c.error());
  // Accepts only a spec marked as an image with none of the listed layers or containers set, and a
  // non-empty reserved disk set that agrees with the spec's own set if it has one.
  if (!spec.image || spec.volume || spec.virtual_partition || spec.split || spec.vhd || spec.vhdx ||
      spec.vmdk || spec.ewf || spec.usn_backing || !valid_search_geometry(geometry) ||
      reserved.empty() || (spec.disks && *spec.disks != reserved))
    return std::unexpected(std::string(DISCOVERY_PRECONDITION));
  if (zephrin::device::is_device_node(spec.path) || !has_raw_image_extension(spec.path))
    return std::unexpected(std::string(DISCOVERY_PATH_CHANGED));
  auto canonical = canonical_file_path(spec.path);
  if (!canonical) return std::unexpected(canonical.error());
  // realpath follows symbolic links, so a path that now leads to another file is caught here.
  if (!same_path(*canonical, spec.path))
    return std::unexpected(std::string(DISCOVERY_PATH_CHANGED));
  auto disks = physical_disk_identity(spec, topology);
  if (!disks) return std::unexpected(disks.error());
  if (*disks != reserved) return std::unexpected(std::string(DISCOVERY_PATH_CHANGED));
  if (auto v = verify_session_source(spec, topology); !v) return std::unexpected(v.error());

  std::shared_ptr<const LockedParentReader> parent;
  SourceFingerprint fingerprint;
  {
    const IoThreadRegistration registration = register_io_thread(control);
    auto view = file_view_of_path(spec.path);
    if (!view) return std::unexpected(view.error().message());
    // Length and write time are compared before the file is locked and read for the fingerprint,
    // so a changed file is refused early.
    if (spec.len != view->length || spec.modified != view->last_write_time)
      return std::unexpected(std::string(RAW_PARENT_STAMP_CHANGED));
    auto locked = lock_raw_parent(spec.path, *view, geometry);
    if (!locked) return std::unexpected(locked.error().message());
    parent = std::make_shared<const LockedParentReader>(std::move(*locked));
    auto fp = zephrin::block::source_fingerprint(*parent);
    if (!fp) return std::unexpected(fp.error().message());
    // A spec without a fingerprint is accepted; the one measured here goes into the outcome either
    // way.
    if (spec.fingerprint && *spec.fingerprint != *fp)
      return std::unexpected(std::string(RAW_PARENT_FINGERPRINT_CHANGED));
    fingerprint = *fp;
    // Fingerprinting reads the parent directly, without the search quota and its polling, so a
    // cancel made meanwhile is picked up here.
    if (auto c = check_verification_cancel(*control); !c) return std::unexpected(c.error());
  }
  auto report = discover_lost_partitions(parent, request, control);
  if (!report) return std::unexpected(report.error());
  PartitionSearchOutcome out;
  out.spec = spec;
  // The search can run for a long time, so the disks and the file identity are compared again; on
  // a mismatch the finished report is discarded.
  auto again = physical_disk_identity(out.spec, topology);
  if (!again) return std::unexpected(again.error());
  if (*again != reserved) return std::unexpected(std::string(RAW_PARENT_TOPOLOGY_CHANGED));
  if (auto u = verify_raw_usn_identity(spec.path, parent->locked().identity); !u)
    return std::unexpected(u.error().message());
  out.report = std::move(*report);
  out.parent_fingerprint = fingerprint;
  out.backing = parent->locked().identity;
  // Moved last because the line above still reads the identity through it. The outcome keeps the
  // locked reader alive after this function returns.
  out.parent_reader = std::move(parent);
  return out;
}

}  // namespace kld::engine
