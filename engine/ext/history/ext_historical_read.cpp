/*
 * Reads the content of one historical file version, chosen from a prepared set of observations,
 * and returns the bytes together with evidence for each range. A request passes through identity
 * checks, the selection of its version, the gate for its mode and the building of read ranges;
 * only then is the volume read, chunk by chunk. In digest mode a chunk is returned whole when its
 * SHA-256 matches and otherwise not at all, while the other mode returns each full read as
 * unverified. A failed payload read is recorded in the evidence and does not fail the call,
 * whereas an inconsistent request, mapping or byte count does. Every requested byte ends up in one
 * span, and the totals are checked again before the result is returned.
 */
#include "engine/ext/history/ext_historical_read.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/decimal.h"
#include "base/digest.h"
#include "base/hex.h"
#include "engine/ext/journal/ext_journal_content.h"

namespace kld::engine::ext {

namespace {

using kld::base::to_hex;

// The length must match exactly: 64 digits for a SHA-256 and 32 for a UUID. Both letter cases
// pass, so values accepted here are later compared with iequal.
bool is_hex(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Folds ASCII letters only, without the locale, which is enough for hex text. The sizes are
// compared first, so std::equal never runs past the end of `b`.
bool iequal(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// Admits only non-empty chunks in ascending order, without overlap and inside the logical size.
// Later byte accounting and segment order build on this.
ExtResult<void> check_chunks(const ExtJournalReadRequest& r) {
  const auto bad = [] {
    return std::unexpected(journal_content_error("chunk mode, order, length or expected digest"));
  };
  std::uint64_t end = 0, total = 0;
  for (const ExtChunkRequest& c : r.chunks) {
    const bool digest = r.mode == ExtHistoricalMode::DigestVerified;
    // An expected digest must be present in digest mode and absent otherwise; either mismatch
    // refuses the request.
    if (digest != c.expected_sha256.has_value()) return bad();
    if (digest && !is_hex(*c.expected_sha256, 64)) return bad();
    // `end` is where the previous chunk stopped. Gaps are allowed: after a chunk of 1024 bytes at
    // 0, one at 4096 passes, while one at 512 is refused.
    if (c.length == 0 || c.logical_offset < end) return bad();
    // The first comparison catches a sum that wraps around, which could otherwise look smaller
    // than the logical size.
    if (c.logical_offset + c.length < c.logical_offset ||
        c.logical_offset + c.length > r.logical_size)
      return std::unexpected(journal_content_error("requested range outside EOF"));
    // The sum cannot overflow, because the chunks are disjoint and all lie below logical_size.
    total += c.length;
    if (total > READ_REQUEST_BYTES_MAX)
      return std::unexpected(journal_content_budget("requested bytes"));
    end = c.logical_offset + c.length;
  }
  return {};
}

// Finds the single version that the request describes. The returned pointer leads into `set`,
// which must outlive its use. Incomplete census data or a missing mapping report is an error even
// if a matching version might exist.
ExtResult<const MappedVersion*> select_version(const ExtJournalReadRequest& r,
                                               const ExtObservationSet& set) {
  if (!iequal(r.volume_uuid_hex, set.superblock.uuid_hex))
    return std::unexpected(journal_content_error("volume UUID changed"));
  if (!set.owner_census || !set.owner_census->census_complete)
    return std::unexpected(journal_content_error("current owner census not admitted"));
  if (!set.journal || !set.journal->ring || !set.journal->ring->file_mappings)
    return std::unexpected(journal_content_error("journal mapping report absent"));
  const HistoricalFileMapping& m = *set.journal->ring->file_mappings;
  // external_mode is optional, so comparing with true refuses an absent value as well as false.
  if (!m.current_census_complete || m.external_mode != true)
    return std::unexpected(journal_content_error("fresh historical mapping not admitted"));
  // The version keeps its size as decimal text, so the requested number is converted once and
  // compared as text.
  const std::string size = decimal_text(r.logical_size);
  const MappedVersion* found = nullptr;
  for (const MappedVersion& v : m.versions) {
    if (v.version.inode != r.inode || v.version.generation != r.generation ||
        v.version.sequence != r.sequence || v.version.logical_bytes != size)
      continue;
    // Inode, generation, sequence and size together must name one version. A second match is
    // refused, as picking the first would make the result depend on list order.
    if (found) return std::unexpected(journal_content_error("selected journal version ambiguous"));
    found = &v;
  }
  if (!found)
    return std::unexpected(journal_content_error("selected journal version absent or changed"));
  return found;
}

// One piece of a chunk: the part of one version range it covers.
using Piece = ExtVersionReadRange;

// Reads one chunk and collects its evidence. An object serves a single read(), since that call
// moves chunk_ out and never resets failed_, returned_ or buffer_. The span count and the output
// list belong to the caller and go on across chunks.
class ChunkReader {
 public:
  ChunkReader(const zephrin::block::BlockSource& volume, const ExtJournalReadRequest& request,
              std::span<const ExtVersionReadRange> ranges, std::size_t& spans,
              std::vector<ExtOutputSegment>& out, const StopCheck& stop)
      : volume_(volume),
        request_(request),
        ranges_(ranges),
        spans_(spans),
        out_(out),
        stop_(stop) {}

  ExtResult<ExtReadChunk> read(const ExtChunkRequest& c);

 private:
  ExtResult<std::vector<Piece>> pieces(const ExtChunkRequest& c) const;
  ExtResult<void> span(const Piece& p, std::uint64_t from, std::uint64_t length, ExtSpanStatus s,
                       std::optional<std::string> sha = std::nullopt);
  ExtResult<void> read_piece(const Piece& p);

  const zephrin::block::BlockSource& volume_;
  const ExtJournalReadRequest& request_;
  std::span<const ExtVersionReadRange> ranges_;
  std::size_t& spans_;
  std::vector<ExtOutputSegment>& out_;
  const StopCheck& stop_;

  ExtReadChunk chunk_;
  // Set by any failed or short read. In digest mode it stops further reading of the chunk; in the
  // other mode later reads still go ahead.
  bool failed_ = false;
  std::uint64_t returned_ = 0;
  // Filled in digest mode only, where bytes are held back until the whole chunk has been hashed.
  std::vector<std::uint8_t> buffer_;
};

bool digest_mode(const ExtJournalReadRequest& r) {
  return r.mode == ExtHistoricalMode::DigestVerified;
}

// Cuts the version ranges down to the chunk. The pieces join without gaps and cover it exactly, or
// the call fails.
ExtResult<std::vector<Piece>> ChunkReader::pieces(const ExtChunkRequest& c) const {
  const std::uint64_t end = c.logical_offset + c.length;
  // The binary search needs ranges in ascending order. It skips those that end at or before the
  // chunk start, so a range ending exactly there is not used.
  auto it = std::partition_point(ranges_.begin(), ranges_.end(), [&](const ExtVersionReadRange& r) {
    return r.range.logical_offset + r.range.length <= c.logical_offset;
  });
  std::vector<Piece> out;
  std::uint64_t at = c.logical_offset;
  for (bool first = true; it != ranges_.end() && at < end; ++it, first = false) {
    if (auto b = ext_budget_error(stop_); !b) return std::unexpected(b.error());
    const ExtHistoricalRange& r = it->range;
    const std::uint64_t r_end = r.logical_offset + r.length;
    // The first range may begin before the chunk, but each later one has to start exactly where
    // the last piece ended. A gap or an overlap is therefore an error.
    if ((first ? r.logical_offset > at : r.logical_offset != at) || r_end <= at)
      return std::unexpected(journal_content_error("requested chunk coverage"));
    if (out.size() >= RANGE_PARTITIONS_MAX)
      return std::unexpected(journal_content_budget("range partitions"));
    Piece p = *it;
    // Moves all three offsets by the same amount. For a range of 8192 bytes at file offset 0 and
    // volume offset 100000, a chunk at 3000 of length 2000 gives shift 3000, volume offset 103000
    // and length min(5000, 8192) - 3000 = 2000.
    const std::uint64_t shift = at - r.logical_offset;
    p.range.logical_offset = at;
    p.range.volume_offset += shift;
    p.range.source_offset += shift;
    p.range.length = std::min(end, r_end) - at;
    at += p.range.length;
    out.push_back(p);
  }
  // Reached with `at` short of the end when the ranges run out before the chunk does.
  if (at != end) return std::unexpected(journal_content_error("requested chunk EOF"));
  return out;
}

// Adds one evidence entry for bytes starting at file offset `from`, which must lie within the
// piece. The limit counts the spans of the whole request, not of this chunk.
ExtResult<void> ChunkReader::span(const Piece& p, std::uint64_t from, std::uint64_t length,
                                  ExtSpanStatus s, std::optional<std::string> sha) {
  if (spans_ >= READ_SPANS_MAX)
    return std::unexpected(journal_content_budget("output evidence spans"));
  ++spans_;
  const std::uint64_t shift = from - p.range.logical_offset;
  chunk_.spans.push_back({from, p.range.volume_offset + shift, p.range.source_offset + shift,
                          length, p.range.state, p.data_revoked, s, std::move(sha)});
  return {};
}

// Gives the reason a piece may not be read, or nothing if it may. The range state comes first, so
// a piece with both an allocation conflict and a revoke is reported as a conflict.
std::optional<ExtSpanStatus> blocked_status(const Piece& p) {
  switch (p.range.state) {
    case ExtHistoricalRangeState::CurrentAllocationConflict:
      return ExtSpanStatus::BlockedAllocationConflict;
    case ExtHistoricalRangeState::Unknown:
      return ExtSpanStatus::BlockedUnknown;
    case ExtHistoricalRangeState::FreeUnverified:
      break;
  }
  if (p.data_revoked) return ExtSpanStatus::BlockedDataRevoke;
  return std::nullopt;
}

// Reads a piece in steps of at most PAYLOAD_READ_BYTES and records each step as it goes. An error
// return means a stop, an exceeded limit or an inconsistency; an unreadable block is only a span.
ExtResult<void> ChunkReader::read_piece(const Piece& p) {
  const ExtHistoricalRange& r = p.range;
  if (r.volume_offset + r.length < r.volume_offset || r.volume_offset + r.length > volume_.len())
    return std::unexpected(journal_content_error("payload request outside view"));
  std::vector<std::uint8_t> buf;
  for (std::uint64_t done = 0; done < r.length;) {
    if (auto b = ext_budget_error(stop_); !b) return b;
    const std::uint64_t at = r.logical_offset + done;
    // Once a step has failed, the digest of the chunk can no longer be formed. The rest of this
    // piece becomes one span without a read, and later pieces of the chunk end up here at once.
    if (digest_mode(request_) && failed_)
      return span(p, at, r.length - done, ExtSpanStatus::NotAttemptedAfterFailure);
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(PAYLOAD_READ_BYTES, r.length - done));
    buf.resize(n);
    auto got = volume_.read_at(r.volume_offset + done, buf);
    // Advanced before the result is examined, so each `continue` below moves on to the next step
    // instead of repeating the failed one. `at` still holds the start of the current step.
    done += n;
    if (!got) {
      failed_ = true;
      if (auto s = span(p, at, n, ExtSpanStatus::UnreadableIoRequest); !s) return s;
      continue;
    }
    if (*got > n)
      return std::unexpected(journal_content_error("read returned more bytes than requested"));
    // A short read yields no output in either mode. If 4096 bytes are asked for and 1000 arrive,
    // the spans are 1000 bytes of discarded prefix and 3096 of unreadable suffix. With nothing
    // received the prefix is left out, because account_chunk refuses empty spans.
    if (*got < n) {
      failed_ = true;
      if (*got > 0) {
        if (auto s = span(p, at, *got, ExtSpanStatus::ShortReadPrefixDiscarded); !s) return s;
      }
      if (auto s = span(p, at + *got, n - *got, ExtSpanStatus::UnreadableShortSuffix); !s) return s;
      continue;
    }
    if (digest_mode(request_)) {
      // The bytes wait in buffer_ and their span is marked as discarded for now. read() changes
      // that mark after hashing; if a later step fails, it stays and is already right.
      buffer_.insert(buffer_.end(), buf.begin(), buf.end());
      if (auto s = span(p, at, n, ExtSpanStatus::DiscardedFailedChunk); !s) return s;
      continue;
    }
    std::string sha = kld::base::sha256_hex(buf);
    if (auto s = span(p, at, n, ExtSpanStatus::UnverifiedRead, sha); !s) return s;
    // `buf` is copied because the next step reuses it. The hash went into the span as a copy, so
    // it can be moved here.
    out_.push_back({buf, std::move(sha), at, n, false});
    returned_ += n;
  }
  return {};
}

ExtResult<ExtReadChunk> ChunkReader::read(const ExtChunkRequest& c) {
  auto ps = pieces(c);
  if (!ps) return std::unexpected(ps.error());
  // The status starts as Blocked, which is what the early return below hands back unchanged.
  chunk_ = ExtReadChunk{c.logical_offset,  c.length,     ExtChunkStatus::Blocked,
                        c.expected_sha256, std::nullopt, {}};
  const bool digest = digest_mode(request_);
  // A single blocked piece rules out the digest of the whole chunk, so nothing is read. Blocked
  // pieces keep their own reason and the others are marked as not attempted.
  if (digest && std::any_of(ps->begin(), ps->end(),
                            [](const Piece& p) { return blocked_status(p).has_value(); })) {
    for (const Piece& p : *ps) {
      auto s = blocked_status(p).value_or(ExtSpanStatus::NotAttemptedBlockedChunk);
      if (auto a = span(p, p.range.logical_offset, p.range.length, s); !a)
        return std::unexpected(a.error());
    }
    if (auto b = ext_budget_error(stop_); !b) return std::unexpected(b.error());
    return std::move(chunk_);
  }
  for (const Piece& p : *ps) {
    if (auto b = ext_budget_error(stop_); !b) return std::unexpected(b.error());
    // Only the unverified mode gets here with a blocked piece; it leaves out that piece and goes
    // on with the rest.
    if (auto s = blocked_status(p)) {
      if (auto a = span(p, p.range.logical_offset, p.range.length, *s); !a)
        return std::unexpected(a.error());
      continue;
    }
    if (auto r = read_piece(p); !r) return std::unexpected(r.error());
  }
  if (!digest) {
    // For a chunk of 8192 bytes with 4096 of them blocked, returned_ is 4096 and the status is
    // UnverifiedPartial. Zero returned bytes mean unavailable, whether they were blocked or
    // unreadable.
    chunk_.status = returned_ == c.length ? ExtChunkStatus::UnverifiedComplete
                    : returned_ == 0      ? ExtChunkStatus::UnverifiedUnavailable
                                          : ExtChunkStatus::UnverifiedPartial;
  } else if (failed_) {
    chunk_.status = ExtChunkStatus::ReadFailure;
  } else {
    if (buffer_.size() != c.length)
      return std::unexpected(journal_content_error("digest chunk length"));
    std::string observed = kld::base::sha256_hex(buffer_);
    chunk_.observed_sha256 = observed;
    if (!c.expected_sha256) return std::unexpected(journal_content_error("expected digest absent"));
    // Without a failure, each span must still carry the provisional mark from read_piece. Any
    // other status would be overwritten by the loop below and the evidence lost.
    if (!std::all_of(chunk_.spans.begin(), chunk_.spans.end(), [](const ExtReadSpan& s) {
          return s.status == ExtSpanStatus::DiscardedFailedChunk;
        }))
      return std::unexpected(journal_content_error("digest chunk inconsistent evidence"));
    const bool match = iequal(observed, *c.expected_sha256);
    chunk_.status = match ? ExtChunkStatus::DigestMatched : ExtChunkStatus::DigestMismatch;
    for (ExtReadSpan& s : chunk_.spans)
      s.status = match ? ExtSpanStatus::DigestMatched : ExtSpanStatus::DiscardedDigestMismatch;
    // Only a match releases the bytes, as one verified segment for the whole chunk. After a
    // mismatch the buffer is dropped and just the observed digest and the spans remain.
    if (match)
      out_.push_back({std::move(buffer_), std::move(observed), c.logical_offset, c.length, true});
  }
  if (auto b = ext_budget_error(stop_); !b) return std::unexpected(b.error());
  return std::move(chunk_);
}

// Spans of one chunk tile it exactly; each adds to its counter.
ExtResult<void> account_chunk(ExtContentReadEvidence& report, const ExtReadChunk& c,
                              const StopCheck& stop) {
  std::uint64_t at = c.logical_offset;
  for (const ExtReadSpan& s : c.spans) {
    if (auto b = ext_budget_error(stop); !b) return b;
    if (s.logical_offset != at || s.length == 0)
      return std::unexpected(journal_content_error("output span coverage"));
    if (at + s.length < at) return std::unexpected(journal_content_error("output span overflow"));
    at += s.length;
    // The counter is picked by the final status, so this has to run after read() has replaced the
    // provisional marks.
    span_counter(report, s.status) += s.length;
  }
  if (at != c.logical_offset + c.length)
    return std::unexpected(journal_content_error("output span EOF"));
  return {};
}

// Adds up the output segments independently of the spans and compares both totals with the report,
// so returned bytes and evidence cannot drift apart.
ExtResult<void> check_segments(const ExtContentReadEvidence& r,
                               std::span<const ExtOutputSegment> segments, const StopCheck& stop,
                               std::uint64_t& verified, std::uint64_t& unverified) {
  std::uint64_t end = 0;
  for (const ExtOutputSegment& s : segments) {
    if (auto b = ext_budget_error(stop); !b) return b;
    // Segments must be in ascending order and not overlap, but gaps are allowed, since blocked or
    // unread parts leave no segment.
    if (s.logical_offset < end || s.length == 0 || s.bytes.size() != s.length)
      return std::unexpected(journal_content_error("output segment overlap"));
    if (s.logical_offset + s.length < s.logical_offset ||
        s.logical_offset + s.length > r.logical_bytes)
      return std::unexpected(journal_content_error("output segment EOF"));
    end = s.logical_offset + s.length;
    (s.verified ? verified : unverified) += s.length;
  }
  const bool digest = r.mode == ExtHistoricalMode::DigestVerified;
  // Each mode may return only its own kind of bytes: verified ones in digest mode, unverified ones
  // otherwise.
  if (verified != r.verified_bytes || unverified != r.unverified_bytes ||
      (digest && unverified != 0) || (!digest && verified != 0))
    return std::unexpected(journal_content_error("output segment byte accounting"));
  return {};
}

}  // namespace

// Joins the blocker texts with commas in the given order; an empty list gives a message ending in
// "[]".
ExtError journal_gate_closed(std::span<const ExtMappingBlocker> blockers) {
  std::string list;
  for (std::size_t i = 0; i < blockers.size(); ++i) {
    if (i) list += ", ";
    list += ext_mapping_blocker_text(blockers[i]);
  }
  return ExtError::bare(fmt::format("EXT journal content mapping gate closed: [{}]", list));
}

// The checks run before the first payload read. The returned report copies the observation, while
// the segments own their bytes.
ExtResult<ExtJournalRead> read_ext_journal_content(const zephrin::block::BlockSource& volume,
                                                   std::uint64_t view_base,
                                                   const ExtJournalReadRequest& request,
                                                   const ExtObservationSet& set,
                                                   const StopCheck& stop) {
  if (request.logical_size == 0 || request.inode == 0 || request.generation == 0 ||
      !is_hex(request.volume_uuid_hex, 32) || !is_hex(request.observation_id, 64) ||
      request.chunks.empty() || request.chunks.size() > READ_CHUNKS_MAX)
    return std::unexpected(journal_content_error("request identity or chunk count"));
  if (auto c = check_chunks(request); !c) return std::unexpected(c.error());
  if (auto b = ext_budget_error(stop); !b) return std::unexpected(b.error());
  auto selected = select_version(request, set);
  if (!selected) return std::unexpected(selected.error());
  const MappedVersion& version = **selected;
  if (!version.content_observation)
    return std::unexpected(journal_content_error("content observation absent"));
  const ExtContentObservation& observation = *version.content_observation;
  // The identifier ties the request to the metadata it was made from. If the observation now has
  // another one, the request is refused even though the version still matches.
  if (!iequal(observation.observation_id, request.observation_id))
    return std::unexpected(journal_content_error("metadata observation changed"));
  const bool digest = digest_mode(request);
  // Each mode has its own gate and its own blockers, so a version may be open for one mode and
  // closed for the other.
  if (digest ? !observation.digest_mapping_gate_open : !observation.salvage_mapping_gate_open)
    return std::unexpected(
        journal_gate_closed(digest ? observation.digest_blockers : observation.salvage_blockers));
  auto ranges =
      build_version_read_ranges(version, request.logical_size, view_base, volume.len(), stop);
  if (!ranges) return std::unexpected(ranges.error());

  ExtJournalRead out;
  ExtContentReadEvidence& report = out.report;
  report.volume_uuid_hex = set.superblock.uuid_hex;
  report.inode = request.inode;
  report.generation = request.generation;
  report.sequence = request.sequence;
  report.mode = request.mode;
  report.observation = observation;
  report.logical_bytes = request.logical_size;
  std::size_t spans = 0;
  for (const ExtChunkRequest& c : request.chunks) {
    // A new reader per chunk keeps a failure local: the next chunk starts with failed_ clear and
    // an empty buffer. `spans` is shared, so the limit holds for the request as a whole.
    ChunkReader reader(volume, request, *ranges, spans, out.segments, stop);
    auto chunk = reader.read(c);
    if (!chunk) return std::unexpected(chunk.error());
    report.requested_bytes += c.length;
    if (auto a = account_chunk(report, *chunk, stop); !a) return std::unexpected(a.error());
    report.chunks.push_back(std::move(*chunk));
  }
  // Cannot wrap, because check_chunks made the chunks disjoint and within the logical size.
  report.not_requested_bytes = report.logical_bytes - report.requested_bytes;
  // The six counters must add up to the request. Of 8192 bytes with 4096 unverified and 4096
  // blocked, nothing may be left over or counted twice.
  if (report.requested_bytes != report.verified_bytes + report.unverified_bytes +
                                    report.blocked_bytes + report.unreadable_request_bytes +
                                    report.discarded_bytes + report.not_attempted_bytes)
    return std::unexpected(journal_content_error("output evidence byte accounting"));
  std::uint64_t verified = 0, unverified = 0;
  if (auto s = check_segments(report, out.segments, stop, verified, unverified); !s)
    return std::unexpected(s.error());
  // Measured against the whole file, not the request. A request for part of the file never counts
  // as complete, even when all its chunks match.
  report.complete_digest_coverage = verified == report.logical_bytes;
  report.complete_returned_coverage = verified + unverified == report.logical_bytes;
  // A stop at this late point still returns an error, so the caller gets no result.
  if (auto b = ext_budget_error(stop); !b) return std::unexpected(b.error());
  return out;
}

}  // namespace kld::engine::ext
