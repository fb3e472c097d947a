/*
 * Compares two recovery candidates of one source by content and by where they lie on the volume.
 * compare_reconstructed_streams drives it: it checks the pair, opens both through the content
 * gate, holds their lengths against the scanned sizes, relates their physical claims, hashes both
 * streams and verifies the source again before wording a result. Full digests are taken only for
 * equal lengths up to 40 MiB with complete evidence on both sides; otherwise just the first 64 KiB
 * are hashed. The helpers share each stream's read position, so measuring must leave it at the
 * start.
 */
#include "engine/inspect/candidate_compare.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/digest.h"
#include "base/hex.h"
#include "engine/sources/interactive_scope.h"
#include "engine/sources/session_verify.h"

namespace kld::engine {

namespace {

using zephrin::fs::RecoveryCandidate;

constexpr const char* DIFFERENT_VIEW = "Different source or volume/view";

// A missing spec never matches, not even another missing one. The pointer test settles a shared
// spec before same_source has to compare two separate ones.
bool same_session_source(const kld::store::CandidateEntry& a, const kld::store::CandidateEntry& b) {
  if (!a.spec || !b.spec) return false;
  return a.spec == b.spec || same_source(*a.spec, *b.spec);
}

// One mark against the evidence is enough for false: a single unreadable byte or an inferred start
// already rules out a full-content verdict.
bool trusted(const zephrin::fs::ExtentEvidence& e) {
  return e.complete && e.unreadable_bytes == 0 && !e.lznt1_read_error && !e.unsupported_encoding &&
         !e.encrypted && !e.stale && !e.heuristic && !e.start_inferred;
}

// Takes the end position as the length, then rewinds. Without the rewind,
// hash_reconstructed_stream would start reading at the end.
std::expected<std::uint64_t, std::string> length_of(zephrin::fs::ByteStream& stream) {
  auto end = stream.seek(zephrin::fs::SeekFrom::end(0));
  if (!end) return std::unexpected(end.error().message());
  if (auto at = stream.rewind(); !at) return std::unexpected(at.error().message());
  return *end;
}

// Succeeds without a check when the gate has no callback or the entry has no spec.
std::expected<void, std::string> verify(const kld::store::SourceGate& gate,
                                        const kld::store::CandidateEntry& entry) {
  if (!gate.verify_session_source || !entry.spec) return {};
  return gate.verify_session_source(*entry.spec);
}

}  // namespace

// Both the evidence stored in the entry and the refreshed evidence must pass; a stale flag on
// either one drops the pair to header digests.
bool candidates_comparable(const kld::store::CandidateEntry& entry,
                           const RecoveryCandidate& refreshed) {
  return trusted(entry.candidate.evidence.extents) && trusted(refreshed.evidence.extents);
}

// The three byte figures stay empty rather than zero, since an overlap of 0 is a real finding for
// disjoint ranges.
ExtentRelation unavailable_relation(std::string provenance) {
  return ExtentRelation{"Physical relation unavailable",
                        std::nullopt,
                        std::nullopt,
                        std::nullopt,
                        std::move(provenance),
                        "No overlap or duplicate conclusion from incomplete coordinates."};
}

ExtentRelation relate_physical_claims(const ClaimSide& first, const ClaimSide& second) {
  if (!same_session_source(first.entry, second.entry) || first.entry.base != second.entry.base)
    return unavailable_relation(DIFFERENT_VIEW);
  const auto fs_a = first.entry.provider ? first.entry.provider->filesystem() : nullptr;
  const auto fs_b = second.entry.provider ? second.entry.provider->filesystem() : nullptr;
  // Two entries without a filesystem still count as one view; one with and one without do not, nor
  // do two filesystems of different size.
  if (static_cast<bool>(fs_a) != static_cast<bool>(fs_b) ||
      (fs_a && fs_a->size_bytes() != fs_b->size_bytes()))
    return unavailable_relation(DIFFERENT_VIEW);
  const PhysicalClaim a = entry_claim(first.entry, first.refreshed, first.extents);
  const PhysicalClaim b = entry_claim(second.entry, second.refreshed, second.extents);
  if (!a.mapped || !b.mapped)
    return unavailable_relation("No comparable plain physical extent mapping");

  // Overlap is counted on the unique ranges, while same_runs also compares logical order. Runs
  // 0+50, 100+50 against 100+50, 0+50 overlap by 100 and have equal unique ranges, but their runs
  // differ.
  const std::uint64_t overlap = overlap_bytes(a.unique, b.unique);
  const bool same_unique = a.unique == b.unique;
  const bool both_complete = a.layout_complete && b.layout_complete;
  const bool same_start =
      !a.runs.empty() && !b.runs.empty() && a.runs.front().offset == b.runs.front().offset;
  const bool same_runs = a.runs == b.runs;
  // The first matching branch wins, so the order carries meaning. Claims 0+100 and 0+60 overlap by
  // 60, which is all of the second, yet the shared start is tested before containment. Containment
  // and disjointness need both layouts complete, because an unknown run could undo either.
  std::string relation;
  if (same_unique && both_complete && same_runs)
    relation = "Same mapped physical ranges";
  else if (same_unique && both_complete)
    relation = "Same physical ranges; different logical order";
  else if (overlap > 0 && same_start && !same_runs)
    relation = "Same start; alternative layout or length";
  else if (overlap > 0 && both_complete && (overlap == a.unique_bytes || overlap == b.unique_bytes))
    relation = "Contained physical range; possible embedded content";
  else if (overlap > 0 && same_unique)
    relation = "Same claimed ranges; layout uncertain";
  else if (overlap > 0)
    relation = "Overlapping physical claims";
  else if (both_complete)
    relation = "Disjoint mapped physical ranges";
  else
    relation = "No overlap in observed claims";

  // Reuse is suggested only when bytes are shared and one side is live while the other is deleted;
  // two deleted claims over the same bytes get the general note.
  const bool live_a = is_live_candidate(first.refreshed),
             live_b = is_live_candidate(second.refreshed);
  const bool reuse =
      overlap > 0 && ((live_a && second.refreshed.deleted) || (live_b && first.refreshed.deleted));
  return ExtentRelation{
      std::move(relation),
      fmt::format("{}", overlap),
      fmt::format("{}", a.unique_bytes),
      fmt::format("{}", b.unique_bytes),
      fmt::format("{} / {}", a.label, b.label),
      reuse ? "Deleted/carved and live claims overlap; possible reuse, not proof of overwrite."
            : "Physical relationships do not establish equal content, original identity, "
              "deletion, or overwrite. Keep both candidates."};
}

// Measures and rewinds first, so the position the caller left does not matter. For an empty stream
// the digests are those of zero bytes.
std::expected<std::pair<std::string, std::optional<std::string>>, std::string>
hash_reconstructed_stream(zephrin::fs::ByteStream& stream, bool full) {
  auto length = length_of(stream);
  if (!length) return std::unexpected(length.error());
  const std::uint64_t header_len = std::min(*length, HEADER_DIGEST_BYTES);
  std::vector<std::uint8_t> header(static_cast<std::size_t>(header_len));
  if (auto read = stream.read_exact(header); !read) return std::unexpected(read.error().message());
  kld::base::Sha256 head_digest;
  head_digest.update(header);
  std::string head_hex = kld::base::to_hex(head_digest.finish());
  if (!full) return std::pair{std::move(head_hex), std::optional<std::string>()};

  kld::base::Sha256 whole;
  // The header has already been consumed from the stream, so it enters the second digest from
  // memory.
  whole.update(header);
  std::vector<std::uint8_t> buffer(COMPARE_CHUNK, 0);
  // A 3 MiB stream has 3,080,192 bytes left after the header, read as two chunks of 1,048,576 and
  // one of 983,040. A stream of 64 KiB or less skips the loop.
  for (std::uint64_t remaining = *length - header_len; remaining != 0;) {
    // Tested before each chunk, so a cancelled or spent scope stops the work within one chunk and
    // the partial digest is dropped.
    if (interactive_budget_state() == InteractiveState::Ended)
      return std::unexpected(std::string("Comparison cancelled or budget exceeded"));
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, COMPARE_CHUNK));
    auto chunk = std::span(buffer).first(n);
    if (auto read = stream.read_exact(chunk); !read) return std::unexpected(read.error().message());
    whole.update(chunk);
    remaining -= n;
  }
  return std::pair{std::move(head_hex), std::optional(kld::base::to_hex(whole.finish()))};
}

std::expected<CandidateComparison, std::string> compare_reconstructed_streams(
    const kld::store::CandidateEntry& first, const kld::store::CandidateEntry& second,
    const kld::store::SourceGate& gate) {
  if (!same_session_source(first, second) || first.row.id == second.row.id)
    return std::unexpected(std::string("Select two distinct candidates from the same source"));
  if (!first.candidate.logical_size)
    return std::unexpected(std::string("First length unavailable"));
  if (!second.candidate.logical_size)
    return std::unexpected(std::string("Second length unavailable"));
  auto a = kld::store::check_candidate_content(first, true, gate);
  if (!a) return std::unexpected(a.error().message());
  auto b = kld::store::check_candidate_content(second, true, gate);
  if (!b) return std::unexpected(b.error().message());
  auto len_a = length_of(*a->stream);
  if (!len_a) return std::unexpected(len_a.error());
  auto len_b = length_of(*b->stream);
  if (!len_b) return std::unexpected(len_b.error());
  // The sizes come from the entries as passed in, not from the refreshed candidates; a stream that
  // went from 3 to 4 bytes is refused before hashing.
  if (*len_a != *first.candidate.logical_size || *len_b != *second.candidate.logical_size)
    return std::unexpected(std::string("Content length changed since scan"));

  CandidateComparison out;
  out.extent_relation =
      relate_physical_claims({first, a->candidate, a->extents}, {second, b->candidate, b->extents});
  const bool comparable =
      candidates_comparable(first, a->candidate) && candidates_comparable(second, b->candidate);
  const bool equal_small = *len_a == *len_b && *len_a <= FULL_COMPARE_LIMIT;
  // Decided once for both streams, so either both full digests exist or neither does; the verdict
  // below relies on that.
  const bool full = equal_small && comparable;
  auto hash_a = hash_reconstructed_stream(*a->stream, full);
  if (!hash_a) return std::unexpected(hash_a.error());
  auto hash_b = hash_reconstructed_stream(*b->stream, full);
  if (!hash_b) return std::unexpected(hash_b.error());
  // Verified after the reads, so digests are not reported when the source fails this check.
  if (auto ok = verify(gate, first); !ok) return std::unexpected(ok.error());
  if (auto ok = verify(gate, second); !ok) return std::unexpected(ok.error());

  out.first_header = hash_a->first;
  out.second_header = hash_b->first;
  out.first_sha256 = hash_a->second;
  out.second_sha256 = hash_b->second;
  // Unequal headers prove a difference even with weak evidence, but equal headers say nothing
  // about bytes past 64 KiB, so only the full branch may report identity.
  if (full)
    out.result = out.first_sha256 == out.second_sha256 ? "Byte-identical reconstructed streams"
                                                       : "Reconstructed content differs";
  else if (*len_a != *len_b)
    out.result = "Different logical lengths";
  else if (out.first_header == out.second_header)
    out.result = comparable ? "Matching header only; full content not compared"
                            : "Matching header only; incomplete or uncertain layout";
  else
    out.result = "Reconstructed content differs";
  // Weak evidence outranks size here, and the note is chosen apart from the result: streams of 4
  // and 3 bytes with good evidence get the last note.
  if (!comparable)
    out.note =
        "Full equality not asserted: incomplete, inferred, stale or unreadable evidence. Header "
        "hashes describe reconstructed bytes only.";
  else if (equal_small)
    out.note =
        "Full SHA-256 comparison of both reconstructed streams. This does not verify the original "
        "historical files.";
  else
    out.note =
        "SHA-256 of first 64 KiB (or shorter file). Full comparison is limited to equal-length "
        "candidates up to 40 MiB each; no proof of equality.";
  return out;
}

}  // namespace kld::engine
