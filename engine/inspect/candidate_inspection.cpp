/*
 * Inspects one candidate and ends in a full signature and integrity report, an extent-only
 * summary, or an error text. An entry backed by a mapped acquisition goes through
 * mapped_inspection first, which either answers itself or sets a flag that sends the entry on to
 * the ordinary content path. There, a failed read falls back to the summary only if failed
 * requests were logged on the file's own ranges. Gate verification is repeated between the steps,
 * and a refusal ends the inspection with the gate's text.
 */
#include "engine/inspect/candidate_inspection.h"

#include "base/checked.h"
#include "engine/inspect/integrity.h"
#include "engine/inspect/physical_claim.h"
#include "engine/inspect/signature_check.h"
#include "engine/output/acquisition_map_reader.h"
#include "engine/output/mapped_source.h"
#include "engine/sources/interactive_scope.h"

namespace kld::engine {

namespace {

using kld::store::CandidateEntry;

constexpr const char* MAP_MISSING_NOTE = "Acquisition map marks part of the file range missing";

std::expected<void, std::string> verify(const kld::store::SourceGate& gate,
                                        const CandidateEntry& entry) {
  // An entry without a spec, or a gate without a verifier, passes.
  if (!gate.verify_session_source || !entry.spec) return {};
  return gate.verify_session_source(*entry.spec);
}

// Some extent, moved to source coordinates, is not wholly rescued; an
// extent that cannot be moved counts as missing.
bool any_range_unreadable(const AcquisitionMap& map, const std::vector<Extent>& extents,
                          std::uint64_t base) {
  // Example: an extent at 4096 with base 1048576 is looked up in the map at 1052672. An empty
  // extent list counts as readable.
  for (const auto& e : extents) {
    const auto start = kld::base::checked_add(e.offset, base);
    if (!start || !kld::base::checked_add(*start, e.length)) return true;
    if (!map_range_rescued(map, *start, e.length)) return true;
  }
  return false;
}

// Here general is a second result: when it is set, the error returned is an empty placeholder that
// the caller must drop. The caller has already checked that entry.spec is set.
std::expected<InspectionReport, std::string> mapped_inspection(const CandidateEntry& entry,
                                                               const kld::store::SourceGate& gate,
                                                               bool& general) {
  general = false;
  if (auto ok = verify(gate, entry); !ok) return std::unexpected(ok.error());
  const auto& c = entry.candidate;
  if (entry.directory || c.evidence.source == zephrin::fs::EvidenceSource::Journal ||
      is_live_candidate(c))
    return std::unexpected(std::string("File extent evidence unavailable"));
  auto refreshed = entry.provider->refresh(c);
  if (!refreshed) return std::unexpected(refreshed.error().message());
  auto image =
      std::dynamic_pointer_cast<const MappedAcquisitionImage>(entry.spec->mapped_acquisition);
  // A spec that has only the digest holds no image, so the cast gives null and the inspection
  // stops here.
  if (!image) return std::unexpected(std::string("Mapped acquisition requires verified reopen"));
  const bool missing = any_range_unreadable(image->map(), refreshed->extents, entry.base);
  if (!missing && entry.row.recoverable) {
    general = true;
    return std::unexpected(std::string());
  }
  InspectionReport report{summarize_integrity(entry, refreshed->candidate, refreshed->extents,
                                              ACQUISITION_SUMMARY_NOTE),
                          entry};
  if (auto ok = verify(gate, entry); !ok) return std::unexpected(ok.error());
  if (missing) {
    auto& row = report.entry.row;
    row.status = "Unavailable";
    // The search keeps an entry that already carries the note from getting it twice.
    if (row.detail.find(MAP_MISSING_NOTE) == std::string::npos)
      row.detail += std::string(" ") + MAP_MISSING_NOTE + ".";
  }
  return report;
}

}  // namespace

std::expected<InspectionReport, std::string> run_candidate_inspection(
    const CandidateEntry& entry, const kld::store::SourceGate& gate) {
  if (entry.spec && (entry.spec->mapped_acquisition || entry.spec->mapped_acquisition_digest)) {
    bool general = false;
    auto mapped = mapped_inspection(entry, gate, general);
    if (!general) return mapped;
  }

  // Errors from this check, such as a changed length, are returned as they are; only a read error
  // in the signature check below can lead to the summary.
  auto content = kld::store::check_candidate_content(entry, true, gate);
  if (!content) return std::unexpected(content.error().message());
  const auto candidate = content->candidate;
  const auto extents = content->extents;
  auto checked = check_candidate_signature(entry, *content, gate);
  if (!checked) {
    if (!checked.error().read_error()) return std::unexpected(checked.error().text);
    const auto& scope = interactive_scope_slot();
    // Once the scope has run out, gathering evidence could itself be cut short, so the read error
    // is returned instead.
    if ((scope && scope->budget_exhausted) || interactive_budget_state() == InteractiveState::Ended)
      return std::unexpected(checked.error().text);
    if (auto ok = verify(gate, entry); !ok) return std::unexpected(ok.error());
    auto summary = summarize_integrity(entry, candidate, extents, READ_FAILED_SUMMARY_NOTE);
    // The conditional yields a temporary copy whose life this reference extends, so it does not
    // point into summary.
    const auto& evidence = summary.integrity ? summary.integrity->request_evidence : std::nullopt;
    if (!evidence || evidence->failed_request_bytes == "0")
      return std::unexpected(checked.error().text);
    return InspectionReport{std::move(summary), entry};
  }
  // Catches a change made before the assessment; the same call after it catches one made while it
  // ran.
  if (auto ok = verify(gate, entry); !ok) return std::unexpected(ok.error());
  checked->inspection.integrity = assess_integrity(entry, candidate, extents, true);
  if (auto ok = verify(gate, entry); !ok) return std::unexpected(ok.error());
  return InspectionReport{std::move(checked->inspection), std::move(checked->entry)};
}

}  // namespace kld::engine
