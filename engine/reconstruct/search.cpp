/*
 * Looks for a deleted file that was stored in two runs, and returns a report even when it has to
 * stop early. The public function checks the geometry, sets up the shared state and starts the
 * stepwise search, which maps free clusters, reads them into memory, tries the contiguous file and
 * then tries splits against possible ends. Later steps rely on earlier ones: the run lengths come
 * from the free map, and the trailer scan works on the bytes already read. Limits on time, work
 * and results end the search with a stop reason. The closing rules in the public function run
 * whichever way the search ended.
 */
#include "engine/reconstruct/search.h"

#include <algorithm>
#include <cstring>

#include "base/digest.h"
#include "engine/preview/image_decode.h"
#include "zephrin/block/read.h"

namespace kld::engine {

namespace {

using Clock = std::chrono::steady_clock;

// Holds references to the caller's objects, so it must not outlive the call that creates it. The
// time limit starts when it is constructed.
struct SearchState {
  SearchState(const zephrin::block::BlockSource& v, const zephrin::fs::FileSystem& f,
              const ReconstructionAllocation& al, const ReconstructionStop& s,
              const ReconstructionSearchLimits& l)
      : view(v), fs(f), a(al), stop(s), limits(l), deadline(Clock::now() + l.time) {}
  const zephrin::block::BlockSource& view;
  const zephrin::fs::FileSystem& fs;
  const ReconstructionAllocation& a;
  const ReconstructionStop& stop;
  const ReconstructionSearchLimits& limits;
  Clock::time_point deadline;
  std::uint64_t c = 0;
  std::uint64_t n = 0;
  // Index of the file's first cluster counted from the start of the scope, as are all cluster
  // indices in the search.
  std::uint64_t first = 0;
  std::vector<std::uint8_t> free;
  // Number of free clusters in a row from each index on. It has one entry more than the scope has
  // clusters, and that last entry stays 0.
  std::vector<std::uint64_t> runs;
  // Memory image of the whole scope. Clusters that are not free are not read and stay zero.
  std::vector<std::uint8_t> scope;
  std::uint64_t assembled = 0;

  bool stop_or_deadline() const { return (stop && stop()) || Clock::now() >= deadline; }
};

bool preconditions_hold(const zephrin::block::BlockSource& view, const zephrin::fs::FileSystem& fs,
                        const ReconstructionAllocation& a) {
  const std::uint64_t c = fs.cluster_size();
  const std::uint64_t d = fs.data_offset();
  const std::uint64_t s = a.scope_offset;
  const std::uint64_t n = a.scope_length;
  const std::uint64_t p = a.first_offset;
  const std::uint64_t l = a.expected_bytes;
  // The order matters: the cluster size is checked before it divides, and the scope is known to
  // start at or after the data area before the subtractions. A file must be longer than one
  // cluster to have two runs. The last test keeps the view base plus any offset in the scope from
  // wrapping. The sum of scope offset and length relies on the caller's overflow check.
  return fs.has_allocation_map() && is_power_of_two(c) && c >= RECONSTRUCTION_MIN_CLUSTER &&
         c <= RECONSTRUCTION_MAX_CLUSTER && s >= d && s <= p && p < s + n && (s - d) % c == 0 &&
         (p - d) % c == 0 && n >= 1 && n <= RECONSTRUCTION_MAX_SCOPE && n % c == 0 &&
         s + n <= view.len() && s + n <= fs.size_bytes() && c < l &&
         l <= RECONSTRUCTION_MAX_BYTES && s + n <= UINT64_MAX - a.view_base;
}

ReconstructionHypothesis make_hypothesis(const SearchState& st, std::span<const std::uint8_t> bytes,
                                         std::uint64_t u, std::uint64_t second_offset,
                                         const StructureFacts& facts) {
  ReconstructionHypothesis h;
  h.format = st.a.format;
  h.logical_bytes = std::to_string(st.a.expected_bytes);
  h.extents = {ReconstructionExtent{st.a.first_offset, u},
               ReconstructionExtent{second_offset, st.a.expected_bytes - u}};
  h.source_offsets = {std::to_string(st.a.view_base + st.a.first_offset),
                      std::to_string(st.a.view_base + second_offset)};
  h.sha256 = kld::base::sha256_hex(bytes);
  h.fragment_sha256 = {kld::base::sha256_hex(bytes.first(u)),
                       kld::base::sha256_hex(bytes.subspan(u))};
  h.width = facts.width;
  h.height = facts.height;
  h.evidence = std::string(reconstruction_evidence_text(st.a.format));
  // Split and second offset are part of the id because two layouts can hold the same bytes and so
  // share a digest.
  h.id = "r09-" + h.sha256.substr(0, 16) + "-" + std::to_string(u) + "-" +
         std::to_string(second_offset);
  return h;
}

// Steps up to the first stop reason; the caller applies the final rules.
void run_search(SearchState& st, ReconstructionReport& report) {
  const std::uint64_t c = st.c;
  const std::uint64_t l = st.a.expected_bytes;
  const std::uint64_t s0 = st.a.scope_offset;
  const ReconstructionFormat format = st.a.format;
  const ImageFormat image_format = reconstruction_image_format(format);
  // Passes on the caller's stop but not the deadline, so a decode is not cut short by time; the
  // deadline is checked again around it.
  const DecodeStop decode_stop = [&st] { return st.stop && st.stop(); };

  // Allocation: a cluster is free only when the map says so outright.
  std::uint64_t not_free = 0;
  for (std::uint64_t k = 0; k < st.n; ++k) {
    if (st.stop_or_deadline()) return set_search_stop_reason(report, STOP_CANCELLED_OR_TIME);
    const zephrin::fs::ClusterUsage u = st.fs.cluster_usage(s0 + k * c, c);
    // One cluster is asked about at a time, so a full answer is exactly one free. Anything unknown
    // counts as not free.
    st.free[k] = u.free == 1 && u.allocated == 0 && u.unmapped == 0;
    if (!st.free[k]) ++not_free;
  }
  report.allocated_or_unknown_bytes = std::to_string(not_free * c);
  if (!st.free[st.first]) return set_search_stop_reason(report, STOP_FIRST_CLUSTER);
  // Filled from the end, each entry building on the one after it; the extra entry ends the chain.
  // Free flags 1, 1, 0, 1 give the lengths 2, 1, 0, 1.
  for (std::uint64_t k = st.n; k-- > 0;) st.runs[k] = st.free[k] ? st.runs[k + 1] + 1 : 0;

  // Only free clusters are read, in pieces of whole clusters.
  const std::uint64_t piece = std::max<std::uint64_t>(st.limits.read_piece / c, 1);
  std::uint64_t read_total = 0;
  for (std::uint64_t k = 0; k < st.n;) {
    if (st.stop_or_deadline()) return set_search_stop_reason(report, STOP_CANCELLED_OR_TIME);
    if (!st.free[k]) {
      ++k;
      continue;
    }
    const std::uint64_t count = std::min(st.runs[k], piece);
    auto into = std::span<std::uint8_t>(st.scope).subspan(k * c, count * c);
    if (!zephrin::block::copy_range_chunked(st.view, s0 + k * c, into))
      return set_search_stop_reason(report, STOP_READ_FAILED);
    read_total += count * c;
    // Updated after each piece, so a search that stops midway still reports what it has read.
    report.free_bytes_read = std::to_string(read_total);
    k += count;
  }
  if (st.stop_or_deadline()) return set_search_stop_reason(report, STOP_CANCELLED_OR_TIME);

  const std::uint64_t first_bytes = st.first * c;
  const std::uint64_t free_prefix = st.runs[st.first] * c;
  const auto scope = std::span<const std::uint8_t>(st.scope);
  // The header check sees the unbroken free bytes from the first cluster, at most the file's
  // length, and so never the zeros that stand for unread clusters.
  auto header = check_intact_header(format, scope.subspan(first_bytes, std::min(l, free_prefix)));
  if (!header) return set_search_stop_reason(report, STOP_NO_HEADER);

  // Enough free clusters in a row for the whole file, so the unsplit file is tried first. If it
  // passes, no split is searched.
  if (free_prefix >= l) {
    const auto whole = scope.subspan(first_bytes, l);
    ++report.validations;
    auto facts = validate_reconstruction_structure(format, whole, false, 0, st.stop);
    bool decoded = false;
    if (facts) {
      if (st.stop_or_deadline()) return set_search_stop_reason(report, STOP_CANCELLED_OR_TIME);
      ++report.decodes;
      decoded =
          reconstruction_decodes(image_format, whole, facts->width, facts->height, decode_stop);
      if (st.stop_or_deadline()) return set_search_stop_reason(report, STOP_CANCELLED_OR_TIME);
    }
    st.assembled = l;
    if (facts && decoded) {
      report.contiguous = CONTIGUOUS_PASSES;
      return set_search_stop_reason(report, STOP_CONTIGUOUS);
    }
    report.contiguous = CONTIGUOUS_FAILED;
  }

  // The second run must keep at least one byte. For 10,000 bytes and clusters of 4,096 the limit
  // is 9,999 / 4,096 = 2 clusters, which leaves 1,808 bytes.
  const std::uint64_t max_a = std::min(st.runs[st.first], (l - 1) / c);
  const auto trailer = reconstruction_trailer(format);
  // One scan serves every split: the first run is a whole number of clusters, so the file ends at
  // the same place in its last cluster however it is divided.
  auto tails = find_trailer_clusters(scope, c, l, trailer, [&st] { return st.stop_or_deadline(); });
  if (!tails) return set_search_stop_reason(report, STOP_CANCELLED_OR_TIME);

  std::vector<std::uint8_t> assembly(l);
  std::uint64_t splits = 0;
  for (std::uint64_t a = 1; a <= max_a; ++a) {
    const std::uint64_t u = a * c;
    // The header has to lie entirely in the first run. Splits skipped here do not count against
    // the limit.
    if (u <= header->header_length) continue;
    if (splits >= st.limits.splits) return set_search_stop_reason(report, STOP_SPLITS);
    ++splits;
    const std::uint64_t x = l - u;
    if (x < trailer.size()) continue;
    // Rounded up to whole clusters: 1,808 bytes still take one.
    const std::uint64_t c2 = (x + c - 1) / c;
    for (std::uint64_t t : *tails) {
      if (st.stop_or_deadline()) return set_search_stop_reason(report, STOP_CANCELLED_OR_TIME);
      if (report.pairs_examined >= st.limits.pairs)
        return set_search_stop_reason(report, STOP_PAIRS);
      // The run would start before the scope, and the subtraction below would wrap.
      if (t < c2) continue;
      ++report.pairs_examined;
      const std::uint64_t s = t - c2;
      // A second run that starts right behind the first is the contiguous file, not a split.
      if (s == st.first + a) continue;
      if (st.runs[s] < c2) continue;
      // Refuses overlap of the two half-open ranges. With the first run at 10 to 12, a second run
      // starting at 12 is refused, while one that lies wholly before cluster 10 is allowed.
      if (t > st.first && s < st.first + a) continue;
      const auto second = scope.subspan(s * c, x);
      if (!std::equal(trailer.begin(), trailer.end(), second.end() - trailer.size())) continue;
      // Checked before the copy, so the assembled bytes cannot pass their limit. The contiguous
      // attempt counts towards both numbers.
      if (report.validations >= st.limits.validations ||
          st.assembled + l > st.limits.assembled_bytes)
        return set_search_stop_reason(report, STOP_VALIDATIONS);
      std::memcpy(assembly.data(), scope.data() + first_bytes, u);
      std::memcpy(assembly.data() + u, second.data(), x);
      ++report.validations;
      auto facts = validate_reconstruction_structure(format, assembly, true, u, st.stop);
      if (!facts) {
        st.assembled += l;
        continue;
      }
      if (st.stop_or_deadline()) return set_search_stop_reason(report, STOP_CANCELLED_OR_TIME);
      if (report.decodes >= st.limits.decodes) return set_search_stop_reason(report, STOP_DECODES);
      ++report.decodes;
      const bool decoded =
          reconstruction_decodes(image_format, assembly, facts->width, facts->height, decode_stop);
      st.assembled += l;
      if (!decoded) continue;
      // Time may have run out during the decode; the layout is then dropped although it decoded.
      if (st.stop_or_deadline()) return set_search_stop_reason(report, STOP_CANCELLED_OR_TIME);
      report.hypotheses.push_back(make_hypothesis(st, assembly, u, s0 + s * c, *facts));
      if (report.hypotheses.size() >= st.limits.hypotheses)
        return set_search_stop_reason(report, STOP_HYPOTHESES);
    }
  }
}

}  // namespace

std::optional<std::vector<std::uint64_t>> find_trailer_clusters(
    std::span<const std::uint8_t> scope_bytes, std::uint64_t cluster_size, std::uint64_t length,
    std::span<const std::uint8_t> trailer, const ReconstructionStop& stop) {
  std::vector<std::uint64_t> tails;
  if (cluster_size == 0 || length == 0) return tails;
  // Bytes used in the file's last cluster, from 1 to a full cluster. 10,000 bytes in clusters of
  // 4,096 give 1,808, and 8,192 bytes give 4,096 rather than 0.
  const std::uint64_t r = ((length - 1) % cluster_size) + 1;
  const std::uint64_t clusters = scope_bytes.size() / cluster_size;
  for (std::uint64_t i = 0; i < clusters; ++i) {
    if (stop && stop()) return std::nullopt;
    const std::uint64_t e = i * cluster_size + r;
    // Near the start of the scope there may be too few bytes for the trailer. Elsewhere it may
    // begin in the cluster before, as a two-byte trailer does when the last cluster holds one
    // byte.
    if (e < trailer.size() || e > scope_bytes.size()) continue;
    if (std::equal(trailer.begin(), trailer.end(), scope_bytes.begin() + (e - trailer.size())))
      tails.push_back(i + 1);
  }
  return tails;
}

std::expected<ReconstructionReport, std::string> search_reconstruction_hypotheses(
    const zephrin::block::BlockSource& view, const zephrin::fs::FileSystem& filesystem,
    const ReconstructionAllocation& allocation, std::string_view selected_id,
    const ReconstructionStop& stop, const ReconstructionSearchLimits& limits) {
  // Must come first, because the precondition check adds these two numbers.
  if (allocation.scope_offset > UINT64_MAX - allocation.scope_length)
    return std::unexpected(std::string(SEARCH_SCOPE_OVERFLOW));
  if (!preconditions_hold(view, filesystem, allocation))
    return std::unexpected(std::string(SEARCH_UNSUPPORTED));

  ReconstructionReport report;
  report.selected_id = std::string(selected_id);
  report.format = allocation.format;
  report.view_base = std::to_string(allocation.view_base);
  report.scope = {allocation.scope_offset, allocation.scope_length};
  report.first_offset = std::to_string(allocation.first_offset);
  report.expected_bytes = std::to_string(allocation.expected_bytes);
  report.unit_bytes = std::to_string(filesystem.cluster_size());

  SearchState st(view, filesystem, allocation, stop, limits);
  st.c = filesystem.cluster_size();
  st.n = allocation.scope_length / st.c;
  st.first = (allocation.first_offset - allocation.scope_offset) / st.c;
  st.free.assign(st.n, 0);
  st.runs.assign(st.n + 1, 0);
  st.scope.assign(allocation.scope_length, 0);
  run_search(st, report);

  report.assembled_bytes = std::to_string(st.assembled);
  if (st.stop_or_deadline()) set_search_stop_reason(report, STOP_CANCELLED_OR_TIME);
  // A stop by the caller discards the hypotheses found so far, whereas running out of time keeps
  // them.
  if (stop && stop()) {
    report.hypotheses.clear();
    set_search_stop_reason(report, STOP_CANCELLED_EMPTY);
  }
  return report;
}

}  // namespace kld::engine
