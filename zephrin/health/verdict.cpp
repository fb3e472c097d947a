/*
 * Turns the evidence gathered about a deleted file into a likelihood of recovery, a confidence in
 * that judgement and a list of reasons. facts_of first derives the shared facts, then the rule
 * functions run in a fixed order and record their findings in one Verdict. Rules either move the
 * score or lower a cap, and the likelihood is the smaller of the two. The order matters for the
 * score, because some rules limit it before later ones add or subtract, and it also sets the order
 * of the reasons. Confidence is computed separately from the same facts and does not depend on the
 * score.
 */
#include "zephrin/health/verdict.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "zephrin/fs/display_text.h"

namespace zephrin::health {

using zephrin::fs::DiagnosticSeverity;
using zephrin::fs::EvidenceSource;
using zephrin::fs::group_thousands;
using zephrin::fs::HealthReason;
using zephrin::fs::ValidationStatus;
using zephrin::fs::ZeroAssessment;

namespace {

// Nearest whole number, halves away from zero, limited to [lo, hi].
std::int64_t round_within(double v, std::int64_t lo, std::int64_t hi) {
  // NaN compares unequal to itself. It has to be caught here, since both range tests below would
  // be false for it and the cast would then be undefined.
  if (!(v == v)) return lo;  // NaN
  double r = std::round(v);
  // The limits are tested while the value is still a double, so a huge or infinite input never
  // reaches the integer cast.
  if (r < static_cast<double>(lo)) return lo;
  if (r > static_cast<double>(hi)) return hi;
  return static_cast<std::int64_t>(r);
}

// Collects what the rules find. The score moves freely and may leave 0 to 100 on the way, while
// the cap can only fall, so a later bonus cannot undo a limit set by an earlier rule.
class Verdict {
 public:
  void plus(std::string text) { positives_.push_back(std::move(text)); }
  void minus(std::string text) { negatives_.push_back(std::move(text)); }
  void cap(std::int64_t value) {
    // The lowest cap wins whatever the order of calls: 60, then 20, then 45 leaves 20. A value
    // above 100 changes nothing, because the cap starts at 100.
    cap_ = std::min<std::int64_t>(cap_, std::clamp<std::int64_t>(value, 0, 255));
  }
  std::int64_t score = 100;
  std::int64_t cap_value() const { return cap_; }

  // Moves the texts out, so it can be called only on an rvalue and should be the last use of the
  // Verdict. Positive reasons come first, each group in the order the rules added them.
  std::vector<HealthReason> reasons() && {
    std::vector<HealthReason> out;
    out.reserve(positives_.size() + negatives_.size());
    for (auto& t : positives_) out.push_back(HealthReason{true, std::move(t)});
    for (auto& t : negatives_) out.push_back(HealthReason{false, std::move(t)});
    return out;
  }

 private:
  std::int64_t cap_ = 100;
  std::vector<std::string> positives_, negatives_;
};

// The evidence and the facts every rule reads.
struct Facts {
  // These references point into the caller's evidence and policy, so a Facts must not outlive
  // either of them.
  const RecoveryEvidence& evidence;
  const HealthPolicy& policy;
  const zephrin::fs::MetadataEvidence& meta;
  const zephrin::fs::ExtentEvidence& ext;
  const zephrin::fs::AllocationEvidence& alloc;
  const zephrin::fs::ContentEvidence& content;
  const zephrin::fs::StorageEvidence& storage;
  bool carved;
  // True only for a known size of 0; a file of unknown size does not count as empty.
  bool empty;
  bool validated;    // the content validates completely
  bool unvalidated;  // no validator result, or one that knows nothing
  bool map_checked;  // an allocation map covered the clusters
  // Limit for layouts that were inferred or are stale; facts_of picks the validated or the
  // unverified value from the policy.
  std::uint8_t layout_cap;
};

Facts facts_of(const RecoveryEvidence& evidence, const HealthPolicy& policy) {
  const auto& content = evidence.content;
  const std::optional<ValidationStatus> status =
      content.validation ? std::optional(content.validation->status) : std::nullopt;
  // Without a validator result status is empty and compares unequal to Valid, so the file counts
  // as not validated.
  const bool validated = status == ValidationStatus::Valid;
  return Facts{
      .evidence = evidence,
      .policy = policy,
      .meta = evidence.metadata,
      .ext = evidence.extents,
      .alloc = evidence.allocation,
      .content = content,
      .storage = evidence.storage,
      .carved = evidence.source == EvidenceSource::FileCarving,
      .empty = evidence.metadata.logical_size && *evidence.metadata.logical_size == 0,
      .validated = validated,
      .unvalidated = !status || *status == ValidationStatus::Unknown,
      .map_checked = evidence.allocation.map_available && evidence.allocation.clusters_total != 0,
      .layout_cap = validated ? policy.validated_layout_cap : policy.unverified_layout_cap,
  };
}

// 1. Origin and metadata.
void origin_and_metadata(Verdict& v, const Facts& f) {
  const auto& meta = f.meta;
  if (f.carved) {
    v.minus(
        "Found by signature carving: no filesystem record describes this file, so its original "
        "name, path and timestamps are unknown");
    if (meta.logical_size_available) {
      v.plus("The size was determined from the file structure");
    } else {
      v.minus(
          "The end of the file could not be determined from its structure; the size is an upper "
          "bound");
      v.cap(f.policy.carved_open_end_cap);
    }
    // Together with the open-end cap above, the lower one holds. The return skips the metadata
    // penalties below, so a carved file keeps its score here and is held down by caps alone.
    v.cap(f.policy.carved_cap);
    return;
  }
  if (meta.valid_record) {
    v.plus("Valid deleted metadata record");
  } else {
    v.minus("Metadata record is damaged");
    // The penalties in this rule add up: a damaged record with neither name nor size loses 20 + 3
    // + 5 and stands at 72.
    v.score -= 20;
  }
  if (meta.filename_available) {
    v.plus("Original filename is available");
  } else {
    v.minus("Original filename is not available");
    v.score -= 3;
  }
  // A lost or reused parent only adds a reason; the path has no bearing on whether the content can
  // be recovered.
  if (meta.original_parent_available) {
    if (meta.parent_reference_valid)
      v.plus("Original parent directory is available");
    else
      v.minus("Parent directory record was reused; the original path is uncertain");
  } else {
    v.minus("Original path could not be reconstructed");
  }
  if (meta.logical_size_available) {
    v.plus("Original size is available");
  } else {
    v.minus("Original size is unknown");
    v.score -= 5;
  }
}

// 3. Encryption, and 4. encoding.
void encryption_and_encoding(Verdict& v, const Facts& f) {
  const auto& ext = f.ext;
  if (ext.encrypted) {
    v.minus("Content is EFS-encrypted and unusable without the keys");
    // Not zero by itself, but an encrypted file that is also compressed or in an unsupported
    // encoding falls to 0 below.
    v.cap(10);
  }
  if (ext.unsupported_encoding) {
    v.minus("Content uses an unsupported NTFS data encoding");
    v.cap(0);
    if (ext.compressed) {
      v.minus("NTFS compressed stream has an unsupported or incomplete layout");
      v.cap(0);
    }
  } else if (ext.compressed) {
    // Decoding needs the whole stream in a known layout and in the clear, so any one of these
    // conditions rules it out.
    if (ext.encrypted || !ext.lznt1_layout || !ext.complete) {
      v.minus("NTFS compressed stream has an unsupported or incomplete layout");
      v.cap(0);
    } else {
      v.plus(
          "Standard NTFS LZNT1 compression layout is supported; decoded content still requires "
          "verification");
      // The layout looks right but a sample failed, so the file is held at 20 rather than 0.
      if (ext.lznt1_read_error) {
        v.minus("NTFS LZNT1 sample could not be decoded or read");
        v.cap(20);
      }
    }
  }
}

// 6. Extent coverage.
void extent_coverage(Verdict& v, const Facts& f) {
  const auto& ext = f.ext;
  if (ext.complete) {
    v.plus("All file extents were reconstructed");
    return;
  }
  double g = 0.5;
  if (ext.total_clusters) {
    // 30 clusters located out of 40 expected give 0.75. With no usable expected count, 0 located
    // clusters still mean 0, and any other number means the neutral half. The test for 0 also
    // guards the division.
    if (ext.expected_clusters && *ext.expected_clusters != 0)
      g = std::min(1.0, static_cast<double>(*ext.total_clusters) /
                            static_cast<double>(*ext.expected_clusters));
    else
      g = *ext.total_clusters == 0 ? 0.0 : 0.5;
  }
  // Exact comparison is fine here: g is 0.0 only when no cluster was located.
  if (g == 0.0) {
    v.minus("No extent of the content could be located");
    v.cap(0);
  } else {
    v.minus(fmt::format("The extent map is incomplete; only {}% of the content can be located",
                        round_within(100.0 * g, 0, 100)));
    // With a coverage_scale of 80, a share of 0.75 caps at 60. The floor of 5 keeps a tiny located
    // share apart from the case of nothing located.
    v.cap(std::max<std::int64_t>(5, round_within(f.policy.coverage_scale * g, 0, 255)));
  }
}

// 7. Unreadable bytes.
void unreadable_bytes(Verdict& v, const Facts& f) {
  const auto& ext = f.ext;
  if (ext.unreadable_bytes == 0) return;
  // Used when the size is unknown or 0, where no share can be computed.
  double share = 0.5;
  if (f.meta.logical_size && *f.meta.logical_size != 0)
    share = std::min(
        1.0, static_cast<double>(ext.unreadable_bytes) / static_cast<double>(*f.meta.logical_size));
  v.minus(fmt::format("{} bytes of the content lie in a region the device could not read",
                      group_thousands(ext.unreadable_bytes)));
  // 1,000 unreadable bytes of 4,000 give a share of 0.25, so the cap is three quarters of
  // coverage_scale; even a fully unreadable file keeps a cap of 5.
  v.cap(std::max<std::int64_t>(5, round_within(f.policy.coverage_scale * (1.0 - share), 0, 255)));
}

// 8. Allocation.
void allocation(Verdict& v, const Facts& f) {
  const auto& policy = f.policy;
  // Without a usable map the cap applies only if some clusters are known to exist; otherwise there
  // is nothing whose reuse could be in doubt. The return also skips the limit on the score at the
  // end.
  if (!f.map_checked) {
    if (f.ext.total_clusters && *f.ext.total_clusters != 0) {
      v.minus("The allocation map is unavailable; cluster reuse cannot be checked");
      v.cap(policy.allocation_unknown_cap);
    }
    return;
  }
  const std::uint64_t t = f.alloc.clusters_total, a = f.alloc.clusters_allocated,
                      u = f.alloc.clusters_unknown;
  if (a == 0 && u == 0)
    v.plus(fmt::format("All {} required clusters are currently free", group_thousands(t)));
  if (a != 0) {
    // map_checked guarantees that t is not 0.
    const double share = static_cast<double>(a) / static_cast<double>(t);
    const auto p = round_within(100.0 * share, 0, 100);
    // A heuristic layout has already stepped over the allocated clusters, so they are reported
    // without a cap. If all of them are allocated, nothing was left to use and the branch below
    // applies the full cap.
    if (a < t && f.ext.heuristic) {
      v.minus(
          fmt::format("{}% of the clusters in the assumed span ({} of {}) are allocated to active "
                      "filesystem data and were skipped",
                      p, group_thousands(a), group_thousands(t)));
    } else {
      v.minus(
          fmt::format("{}% of the required clusters ({} of {}) are currently allocated to active "
                      "filesystem data",
                      p, group_thousands(a), group_thousands(t)));
      // Of 40 clusters, 40 allocated take the first cap, 20 to 39 the second, 4 to 19 the third
      // and 1 to 3 the last.
      if (a == t)
        v.cap(policy.allocated_all_cap);
      else if (share >= 0.5)
        v.cap(policy.allocated_most_cap);
      else if (share >= 0.1)
        v.cap(policy.allocated_some_cap);
      else
        v.cap(policy.allocated_few_cap);
    }
  }
  // Independent of the allocated share: both caps may be set, and the lower one holds.
  if (u != 0) {
    v.minus(fmt::format("Allocation state of {} clusters is unknown", group_thousands(u)));
    v.cap(policy.allocation_unknown_cap);
  }
  // Limits the score and not the cap, so the fragment penalty still subtracts from this value and
  // the validation bonus can still rise above it.
  v.score = std::min<std::int64_t>(v.score, policy.allocation_checked_cap);
}

// 9. Layout assumption.
void layout_assumption(Verdict& v, const Facts& f) {
  const auto& ext = f.ext;
  if (f.carved) {
    v.minus(
        "Carved files are assumed to be stored contiguously; fragmentation cannot be seen from "
        "the content alone");
    // A validator result of Unknown counts the same as having no validator.
    if (f.unvalidated) {
      v.minus("No structural validator exists for this type, so only the signature supports it");
      v.cap(f.policy.carved_unvalidated_cap);
    }
    return;
  }
  // A known chain needs no assumption, so neither a reason nor a cap is added.
  if (ext.chain_known) return;
  if (ext.start_inferred) {
    v.minus(
        "The recorded start cluster was untrustworthy; the start was inferred from free "
        "clusters and their content (heuristic)");
    v.cap(f.layout_cap);
  }
  if (ext.heuristic) {
    v.minus(
        "The cluster chain is gone; the layout was reconstructed by skipping clusters now used "
        "by other files (heuristic)");
    v.cap(f.layout_cap);
  }
  // Plain contiguity is the mildest assumption: it adds a reason but no cap here, though
  // confidence is still reduced for it.
  if (!ext.start_inferred && !ext.heuristic)
    v.minus("The cluster chain is gone; the file is assumed to have been stored contiguously");
  if ((ext.start_inferred || ext.heuristic) && f.validated)
    v.plus("The content validates completely, which supports the inferred layout");
}

// 10. Layout age.
void layout_age(Verdict& v, const Facts& f) {
  // Staleness is tested first, so a stale layout from the journal gets the warning and not the
  // favourable reason below.
  if (f.ext.stale) {
    v.minus(
        "The layout comes from an older journal copy written before the file was last "
        "modified; blocks may have changed since");
    v.cap(f.layout_cap);
    if (f.validated) v.plus("The content validates completely, which supports the older layout");
  } else if (f.evidence.source == EvidenceSource::Journal) {
    v.plus("The layout was recovered from a journal copy of the metadata written before deletion");
  }
}

// 11. Fragments.
void fragments(Verdict& v, const Facts& f) {
  // Returning early for 0 or 1 extents keeps the subtraction below at 1 or more.
  if (f.ext.extent_count <= 1) return;
  std::int64_t extra = std::min<std::int64_t>(f.ext.extent_count - 1, 255);
  // Five extents are four extra; with a fragment_penalty of 2 that costs 8 points, unless
  // fragment_penalty_max is lower.
  v.score -=
      std::min<std::int64_t>(f.policy.fragment_penalty_max, extra * f.policy.fragment_penalty);
  v.minus(fmt::format("The file consists of {} fragments", f.ext.extent_count));
}

// 5. Resident content: no clusters, so rules 6 to 12 do not apply.
void clusters(Verdict& v, const Facts& f) {
  if (f.ext.resident) {
    v.plus("Content is stored inside the metadata record; no clusters can have been reused");
    // The validation bonus is added after this, so a resident file that validates can still score
    // above the limit.
    v.score = std::min<std::int64_t>(v.score, f.policy.resident_or_empty_cap);
    return;
  }
  extent_coverage(v, f);
  unreadable_bytes(v, f);
  allocation(v, f);
  layout_assumption(v, f);
  layout_age(v, f);
  fragments(v, f);
  // 12. Sparse regions.
  if (f.ext.sparse) v.plus("Sparse regions are reconstructed as zeros, as on the original");
}

// 13. Zero pattern.
void zero_pattern(Verdict& v, const Facts& f) {
  const auto& content = f.content;
  if (!content.zero_assessment) return;
  // A missing ratio reads as 0. The expected and plausible cases then stay silent, as they do for
  // a ratio of 0.004, which rounds to 0%; the other cases report whatever the number is.
  const auto z =
      content.zero_block_ratio ? round_within(100.0 * *content.zero_block_ratio, 0, 100) : 0;
  switch (*content.zero_assessment) {
    case ZeroAssessment::Expected:
      if (z != 0)
        v.plus(
            fmt::format("{}% of the sampled content is zero-filled, as expected for this file", z));
      break;
    case ZeroAssessment::Plausible:
      if (z != 0)
        v.plus(fmt::format(
            "{}% of the sampled content is zero-filled, which is consistent with its format", z));
      break;
    case ZeroAssessment::Suspicious:
      v.minus(fmt::format(
          "{}% of the sampled content is zero-filled, which is unusual for this type", z));
      v.cap(f.policy.zero_suspicious_cap);
      break;
    // The type found in the content is named first, then the expected one, then the plain word
    // "file".
    case ZeroAssessment::ContradictsFormat: {
      std::string_view type = "file";
      if (content.detected_type)
        type = content.detected_type->name;
      else if (content.expected_type)
        type = content.expected_type->name;
      v.minus(fmt::format(
          "{}% of the sampled content is zero-filled, which a {} cannot be; the clusters were "
          "probably discarded or reused even though the filesystem reports them as free",
          z, type));
      v.cap(f.policy.zero_contradiction_cap);
      break;
    }
    // Sets no cap, because the zeros may be genuine; the doubt is charged to confidence instead.
    case ZeroAssessment::Ambiguous:
      v.minus(fmt::format(
          "{}% of the sampled content is zero-filled; ZEPHRIN cannot tell wiped data from a "
          "legitimately zero-filled file of unknown type",
          z));
      break;
  }
}

// 14. Validation, else 15. the signature alone.
void validation_or_signature(Verdict& v, const Facts& f) {
  const auto& content = f.content;
  // Stays true for an empty file or one without a validator result. Any result, even Unknown,
  // replaces the weaker statement about the signature.
  bool signature_rule = true;
  if (f.empty) {
    v.plus("Content validation is not applicable to an empty file");
  } else if (content.validation) {
    signature_rule = false;
    std::string_view type = "file";
    if (content.detected_type) type = content.detected_type->name;
    switch (content.validation->status) {
      case ValidationStatus::Valid:
        v.plus(fmt::format("The {} structure validates successfully", type));
        // Raises the score only; caps set by other rules still limit the result.
        v.score += f.policy.validated_bonus;
        break;
      case ValidationStatus::MostlyValid:
        v.plus(fmt::format("The {} structure is largely intact", type));
        break;
      case ValidationStatus::Damaged:
        v.minus(fmt::format("The reconstructed {} structure is damaged", type));
        v.cap(f.policy.damaged_cap);
        break;
      case ValidationStatus::Invalid:
        v.minus(fmt::format("The reconstructed content is not a valid {}", type));
        v.cap(f.policy.invalid_cap);
        break;
      case ValidationStatus::Unknown:
        break;
    }
    // Failed checks are listed whatever the status, and cost no points of their own.
    for (const auto& c : content.validation->checks)
      if (!c.passed) v.minus(fmt::format("{}: {}", c.name, c.detail));
  }
  if (signature_rule && content.detected_type)
    v.plus(fmt::format("Content signature matches {}", content.detected_type->name));
}

// 16. Storage, and 17. diagnostics.
void storage_and_diagnostics(Verdict& v, const Facts& f) {
  // Comparing with false, instead of negating, keeps an unknown drive type from being reported as
  // SSD.
  if (f.storage.rotational == false && !f.ext.resident)
    v.minus(
        "Source appears to be SSD storage; TRIM/discard may reduce recoverability even where "
        "filesystem metadata remains");
  for (const auto& d : f.evidence.diagnostics) {
    if (d.severity == DiagnosticSeverity::Info)
      v.plus(d.message);
    else
      v.minus(d.message);
  }
}

// How much the verdict itself can be trusted, from what the evidence lacks.
std::int64_t confidence(const Facts& f) {
  const auto& policy = f.policy;
  const auto& ext = f.ext;
  const auto& alloc = f.alloc;
  const auto& content = f.content;
  // A carved file has no record to judge, so it starts from its own penalty; otherwise a damaged
  // record costs 30 points.
  std::int64_t c =
      f.carved ? 100 - policy.carved_confidence_penalty : (f.meta.valid_record ? 100 : 70);
  if (!f.meta.logical_size_available) c -= 10;
  if (!ext.resident) {
    if (!ext.complete) c -= 25;
    if (alloc.map_available) {
      // The loss grows with the unknown share up to 25, the same as having no map at all: 10 of 40
      // unknown clusters cost 6.25, rounded to 6.
      if (alloc.clusters_unknown != 0 && alloc.clusters_total != 0)
        c -= std::min<std::int64_t>(
            25, round_within(25.0 * static_cast<double>(alloc.clusters_unknown) /
                                 static_cast<double>(alloc.clusters_total),
                             0, 25));
    } else {
      c -= 25;
    }
  }
  // An empty file has no content to validate or sample, so these gaps say nothing about it.
  if (!f.empty) {
    if (f.unvalidated) c -= 15;
    if (!content.zero_block_ratio) c -= 5;
    if (content.zero_assessment == ZeroAssessment::Ambiguous)
      c -= policy.zero_ambiguous_confidence_penalty;
  }
  // The larger deduction is for a drive known to be non-rotational whose TRIM state is unknown; an
  // unknown drive type costs 3.
  if (f.storage.rotational != false || f.storage.trim_state_known) {
    if (!f.storage.rotational) c -= 3;
  } else if (!ext.resident) {
    c -= 10;
  }
  if (ext.stale) c -= 10;
  if (f.carved) {
    c -= policy.assumed_layout_confidence_penalty;
  } else if (!ext.resident && !ext.chain_known) {
    // A heuristic chain replaces the plain assumption penalty, while an inferred start is charged
    // on top of either.
    c -= ext.heuristic ? policy.heuristic_layout_confidence_penalty
                       : policy.assumed_layout_confidence_penalty;
    if (ext.start_inferred) c -= policy.start_inferred_confidence_penalty;
  }
  // These cases are already capped at 10 or 0 by the encoding rule. Gaps elsewhere can hardly
  // change that outcome, so confidence is raised to at least 90.
  if (ext.encrypted || ext.unsupported_encoding || (ext.compressed && !ext.lznt1_layout))
    c = std::max<std::int64_t>(c, 90);
  return c;
}

}  // namespace

RecoveryHealth assess_recovery_health(const RecoveryEvidence& evidence,
                                      const HealthPolicy& policy) {
  const Facts f = facts_of(evidence, policy);
  Verdict v;
  origin_and_metadata(v, f);
  // 2. Empty file.
  if (f.empty) v.plus("The file is empty: there is no content to recover beyond its metadata");
  encryption_and_encoding(v, f);
  clusters(v, f);
  zero_pattern(v, f);
  validation_or_signature(v, f);
  storage_and_diagnostics(v, f);

  // Applied after all rules, so that no bonus can lift an empty file above this limit.
  if (f.empty) v.score = std::min<std::int64_t>(v.score, policy.resident_or_empty_cap);
  // Penalties may have pushed the score below 0. A score of 95 under a cap of 20 gives 20.
  const std::int64_t likelihood = v.score < 0 ? 0 : std::min(v.score, v.cap_value());

  RecoveryHealth h;
  h.likelihood = static_cast<std::uint8_t>(std::clamp<std::int64_t>(likelihood, 0, 100));
  h.confidence = static_cast<std::uint8_t>(std::clamp<std::int64_t>(confidence(f), 0, 100));
  // Derived from the clamped likelihood, so the category and the number shown agree.
  h.category = zephrin::fs::health_category_for_likelihood(h.likelihood);
  h.reasons = std::move(v).reasons();
  return h;
}

}  // namespace zephrin::health
