/*
 * Opens NTFS data streams in three forms and serves reads from them by offset. Each open function
 * fills the matching alternative of the stream's variant, and read_at clips a request to the
 * stream length before passing it to the reader for that form. Cluster-backed forms find their
 * data through the runs and return zeros past the initialized size. Clones share the source, the
 * runs and the unit cache, whose mutex covers both decoding and copying, while each keeps its own
 * position. read and seek add that position on top of read_at.
 */
#include "zephrin/ntfs/stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/checked.h"
#include "zephrin/block/read.h"

// GCC 12 misreads moves of the stream's variant as uses of uninitialised
// members (a known false positive of -Wmaybe-uninitialized with std::variant).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace zephrin::ntfs {

using zephrin::fs::StreamError;
using zephrin::fs::StreamResult;

namespace {

NtfsError lznt1_refusal(std::string_view reason) {
  return NtfsError::unsupported(fmt::format("NTFS LZNT1: {}", reason));
}

// The lookup in run_holding needs ascending VCNs. Runs with the same first VCN keep the order they
// came in.
std::shared_ptr<const std::vector<DataRun>> sorted_runs(std::vector<DataRun> runs) {
  std::stable_sort(runs.begin(), runs.end(),
                   [](const DataRun& a, const DataRun& b) { return a.vcn < b.vcn; });
  return std::make_shared<const std::vector<DataRun>>(std::move(runs));
}

// The run that holds `vcn`, or NoExtentForVcn.
NtfsResult<std::size_t> run_holding(const std::vector<DataRun>& runs, std::uint64_t vcn) {
  const std::uint64_t idx = run_index_for_vcn(runs, vcn);
  // The index is taken as one past the run, so 0 means that no run starts early enough. The end
  // check catches gaps: with runs over 0-3 and 8-11, VCN 5 lies past the end of the first and is
  // refused.
  if (idx == 0 || vcn >= runs[idx - 1].end_vcn())
    return std::unexpected(NtfsError::no_extent_for_vcn(vcn));
  return static_cast<std::size_t>(idx - 1);
}

}  // namespace

NtfsStream open_resident_stream(std::vector<std::uint8_t> value) {
  // Taken before the move below, which empties the vector.
  const std::uint64_t length = value.size();
  return NtfsStream(
      NtfsStream::ResidentData{std::make_shared<const std::vector<std::uint8_t>>(std::move(value))},
      length);
}

NtfsStream open_nonresident_stream(zephrin::block::SharedSource source, std::uint32_t cluster_size,
                                   std::vector<DataRun> runs, std::uint64_t data_size,
                                   std::uint64_t initialized_size) {
  NtfsStream::NonResidentData d;
  // read_nonresident divides by this value, so zero is replaced by 1.
  d.cluster_size = cluster_size == 0 ? 1 : cluster_size;
  // Bytes from here up to the data size are served as zeros and are not read from the source.
  d.readable_limit = std::min(data_size, initialized_size);
  d.source = std::move(source);
  d.runs = sorted_runs(std::move(runs));
  return NtfsStream(std::move(d), data_size);
}

NtfsResult<NtfsStream> open_lznt1_stream(
    zephrin::block::SharedSource source, std::uint32_t cluster_size, std::uint64_t volume_clusters,
    std::vector<DataRun> runs, std::uint64_t data_size, std::uint64_t initialized_size,
    std::uint64_t allocated_size, std::uint64_t compressed_size, std::uint8_t compression_unit,
    const std::array<std::uint8_t, 32>& expected_digest) {
  auto layout = check_lznt1_layout(cluster_size, volume_clusters, runs, data_size, initialized_size,
                                   allocated_size, compressed_size, compression_unit);
  if (!layout) return std::unexpected(layout.error());
  auto volume_bytes = kld::base::checked_mul<std::uint64_t>(cluster_size, volume_clusters);
  // The order matters: the product is checked before it is dereferenced, and the source before its
  // length is asked for. A source shorter than the whole volume is refused here, ahead of the
  // first read.
  if (layout->digest != expected_digest || !volume_bytes || !source ||
      source->len() < *volume_bytes)
    return std::unexpected(
        NtfsError::unsupported("NTFS LZNT1 layout identity or volume bounds changed"));
  NtfsStream::Lznt1Data d;
  d.cluster_size = cluster_size;
  d.initialized_size = initialized_size;
  d.allocated_clusters = layout->allocated_clusters;
  d.source = std::move(source);
  // Kept in the order the layout check saw, without the sorting that plain streams get.
  d.runs = std::make_shared<const std::vector<DataRun>>(std::move(runs));
  d.cache = std::make_shared<UnitCache>();
  return NtfsStream(std::move(d), data_size);
}

NtfsResult<std::uint64_t> NtfsStream::read_at(std::uint64_t offset,
                                              std::span<std::uint8_t> buf) const {
  // Reading at or past the end is a success of 0 bytes, not an error. It also keeps the
  // subtraction below from wrapping.
  if (offset >= length_ || buf.empty()) return std::uint64_t{0};
  // With a length of 10, an offset of 8 and a 16-byte buffer, 2 bytes are read.
  const std::uint64_t n = std::min<std::uint64_t>(buf.size(), length_ - offset);
  auto out = buf.first(static_cast<std::size_t>(n));
  if (const auto* r = std::get_if<ResidentData>(&data_)) {
    // The sizes are compared by subtraction, as offset + n could overflow.
    if (offset > r->value->size() || r->value->size() - offset < n)
      return std::unexpected(NtfsError::integer_overflow());
    std::memcpy(out.data(), r->value->data() + offset, out.size());
    return n;
  }
  if (const auto* nr = std::get_if<NonResidentData>(&data_))
    return read_nonresident(*nr, offset, out);
  return read_lznt1(std::get<Lznt1Data>(data_), offset, out);
}

NtfsResult<std::uint64_t> NtfsStream::read_nonresident(const NonResidentData& d,
                                                       std::uint64_t offset,
                                                       std::span<std::uint8_t> out) const {
  const std::uint64_t cs = d.cluster_size;
  std::uint64_t p = offset;
  std::size_t done = 0;
  // Each turn serves the part of the request that lies in one run, so a read across fragments
  // takes one turn per run. A gap in the runs fails the whole read, even when earlier pieces were
  // already copied.
  while (done < out.size()) {
    const std::uint64_t vcn = p / cs;
    auto idx = run_holding(*d.runs, vcn);
    if (!idx) return std::unexpected(idx.error());
    const DataRun& run = (*d.runs)[*idx];
    auto run_start = kld::base::checked_mul<std::uint64_t>(run.vcn, cs);
    auto run_bytes = kld::base::checked_mul<std::uint64_t>(run.length, cs);
    if (!run_start || !run_bytes) return std::unexpected(NtfsError::integer_overflow());
    const std::uint64_t in_run = p - *run_start;
    // Keeps the subtraction below from wrapping and each piece from being empty, so the loop moves
    // forward.
    if (in_run >= *run_bytes) return std::unexpected(NtfsError::integer_overflow());
    const std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(*run_bytes - in_run, out.size() - done));
    auto dst = out.subspan(done, piece);
    if (run.sparse || p >= d.readable_limit) {
      std::memset(dst.data(), 0, dst.size());
    } else {
      // A piece can straddle the limit. With a limit of 5000, a 4096-byte piece at offset 4096
      // reads 904 bytes and the memset below zeroes the other 3192.
      const std::size_t readable =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece, d.readable_limit - p));
      auto base = kld::base::checked_mul<std::uint64_t>(run.lcn, cs);
      if (!base || in_run > UINT64_MAX - *base)
        return std::unexpected(NtfsError::integer_overflow());
      if (auto ok = zephrin::block::read_exact_into(*d.source, *base + in_run, dst.first(readable));
          !ok)
        return std::unexpected(NtfsError(ok.error()));
      std::memset(dst.data() + readable, 0, dst.size() - readable);
    }
    done += piece;
    p += piece;
  }
  return static_cast<std::uint64_t>(out.size());
}

// Collects the allocated pieces of one unit, then decides from the presence of a sparse run
// whether the bytes are compressed, raw or all zero.
NtfsResult<std::vector<std::uint8_t>> read_compression_unit(const NtfsStream::Lznt1Data& d,
                                                            std::uint64_t unit,
                                                            std::uint64_t valid) {
  const std::uint64_t cs = d.cluster_size;
  const std::uint64_t unit_size = 16 * cs;
  // The cap bounds the buffers of one unit and allows clusters of up to 4096 bytes.
  if (unit_size > 65536 || unit_size < valid) return std::unexpected(lznt1_refusal("unit bounds"));
  auto first = kld::base::checked_mul<std::uint64_t>(unit, CLUSTERS_PER_UNIT);
  if (!first) return std::unexpected(NtfsError::integer_overflow());
  if (*first >= d.allocated_clusters) return std::unexpected(lznt1_refusal("unit outside runlist"));
  if (valid == 0) return std::vector<std::uint8_t>{};
  // The last unit may be cut short by the end of the runlist: with 40 clusters and 16 to a unit,
  // unit 2 covers clusters 32 to 39.
  const std::uint64_t end = std::min(d.allocated_clusters, *first + CLUSTERS_PER_UNIT);

  struct Piece {
    std::uint64_t lcn, count;
  };
  std::vector<Piece> pieces;
  bool saw_sparse = false;
  const auto& runs = *d.runs;
  auto idx = run_holding(runs, *first);
  if (!idx) return std::unexpected(idx.error());
  std::size_t i = *idx;
  for (std::uint64_t vcn = *first; vcn < end; ++i) {
    // Only the first run was looked up. Later ones must follow without a gap or overlap, which
    // this checks at every step.
    if (i >= runs.size() || runs[i].vcn > vcn || runs[i].end_vcn() <= vcn)
      return std::unexpected(NtfsError::no_extent_for_vcn(vcn));
    const DataRun& r = runs[i];
    const std::uint64_t count = std::min(r.end_vcn(), end) - vcn;
    if (r.sparse) {
      saw_sparse = true;
    } else {
      // Stored clusters must come first in the unit and the sparse ones last, so an allocated run
      // after a sparse one is refused.
      if (saw_sparse) return std::unexpected(lznt1_refusal("invalid mixed CU"));
      // The unit may begin inside a run: if VCN 0 lies at LCN 100, a unit starting at VCN 16 is
      // read from LCN 116.
      pieces.push_back({r.lcn + (vcn - r.vcn), count});
    }
    vcn += count;
  }
  // A wholly sparse unit has nothing on disk and stands for zeros.
  if (pieces.empty()) return std::vector<std::uint8_t>(static_cast<std::size_t>(valid), 0);

  std::uint64_t allocated = 0;
  for (const Piece& pc : pieces) allocated += pc.count;
  std::uint64_t want = allocated * cs;
  // A compressed unit needs all its stored clusters for decoding. A raw one needs just the valid
  // bytes: 16 clusters of 4096 with 10000 valid bytes read 10000, not 65536.
  if (!saw_sparse) want = std::min(want, valid);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(want));
  std::uint64_t filled = 0;
  for (const Piece& pc : pieces) {
    if (filled >= want) break;
    auto at = kld::base::checked_mul<std::uint64_t>(pc.lcn, cs);
    if (!at) return std::unexpected(NtfsError::integer_overflow());
    const std::uint64_t n = std::min(pc.count * cs, want - filled);
    if (auto ok = zephrin::block::read_exact_into(
            *d.source, *at,
            std::span<std::uint8_t>(buffer).subspan(static_cast<std::size_t>(filled),
                                                    static_cast<std::size_t>(n)));
        !ok)
      return std::unexpected(NtfsError(ok.error()));
    filled += n;
  }
  if (saw_sparse) return decode_lznt1_unit(buffer, valid, unit_size);
  // Happens when a raw unit is cut short by the runlist and its clusters hold less than the caller
  // asked for.
  if (buffer.size() < valid)
    return std::unexpected(lznt1_refusal("raw unit shorter than initialized data"));
  buffer.resize(static_cast<std::size_t>(valid));
  return buffer;
}

NtfsResult<std::uint64_t> NtfsStream::read_lznt1(const Lznt1Data& d, std::uint64_t offset,
                                                 std::span<std::uint8_t> out) const {
  if (d.cluster_size >= (std::uint64_t{1} << 60))
    return std::unexpected(NtfsError::integer_overflow());
  const std::uint64_t unit_size = 16ull * d.cluster_size;
  std::uint64_t p = offset;
  std::size_t done = 0;
  while (done < out.size()) {
    // Past the initialized size the rest of the request is zeros, with no unit decoded.
    if (p >= d.initialized_size) {
      std::memset(out.data() + done, 0, out.size() - done);
      break;
    }
    const std::uint64_t k = p / unit_size;
    const std::uint64_t unit_start = k * unit_size;
    // With units of 65536 bytes and 100000 initialized bytes, unit 1 has 34464 valid bytes.
    const std::uint64_t valid = std::min(unit_size, d.initialized_size - unit_start);
    // Held through the copy below, since a clone on another thread could otherwise replace the
    // bytes in between. It is released after each unit.
    std::lock_guard lock(d.cache->mutex);
    if (d.cache->broken)
      return std::unexpected(NtfsError::unsupported("NTFS LZNT1 unit cache unavailable"));
    if (d.cache->unit != k) {
      // Marked broken while decoding, so that an abnormal exit leaves the
      // cache refused rather than half-replaced.
      d.cache->broken = true;
      auto decoded = read_compression_unit(d, k, valid);
      // Cleared before the result is tested: an ordinary failure leaves the previous unit and its
      // bytes in place, and the cache stays usable.
      d.cache->broken = false;
      if (!decoded) return std::unexpected(decoded.error());
      d.cache->bytes = std::move(*decoded);
      d.cache->unit = k;
    }
    const std::uint64_t in_unit = p - unit_start;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(valid - in_unit, out.size() - done));
    std::memcpy(out.data() + done, d.cache->bytes.data() + in_unit, n);
    done += n;
    p += n;
  }
  return static_cast<std::uint64_t>(out.size());
}

StreamResult<std::uint64_t> NtfsStream::read(std::span<std::uint8_t> buf) {
  auto n = read_at(position_, buf);
  // On failure the position stays put, so the same read can be tried again.
  if (!n) return std::unexpected(StreamError::other(n.error().message()));
  position_ = kld::base::saturating_add(position_, *n);
  return *n;
}

StreamResult<std::uint64_t> NtfsStream::seek(zephrin::fs::SeekFrom target) {
  auto to = zephrin::fs::resolve_seek(target, position_, length_);
  if (!to) return std::unexpected(to.error());
  // Reached only once the target is resolved; a refused seek leaves the position alone.
  position_ = *to;
  return position_;
}

NtfsResult<std::vector<std::uint8_t>> read_stream_to_vec(const NtfsStream& stream,
                                                         std::uint64_t limit) {
  if (stream.length() > limit)
    return std::unexpected(NtfsError::unsupported(fmt::format(
        "stream of {} bytes exceeds the {}-byte in-memory limit", stream.length(), limit)));
  // The limit above also bounds this allocation, whose size comes from the stream's recorded
  // length.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(stream.length()));
  auto n = stream.read_at(0, out);
  if (!n) return std::unexpected(n.error());
  if (*n != out.size())
    return std::unexpected(NtfsError(zephrin::block::BlockError::short_read(out.size(), *n)));
  return out;
}

}  // namespace zephrin::ntfs
