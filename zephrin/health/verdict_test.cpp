/*
 * Feeds hand-built evidence to assess_recovery_health and compares the reasons, likelihood,
 * category and confidence it returns with fixed values. The main table holds one row per case: a
 * row starts from a common healthy entry or a blank record, changes some fields, and lists the
 * complete verdict expected. One loop runs the table under the default policy, and three further
 * tests pin the policy defaults, the category bands and the handling of extreme input. The tests
 * share no mutable state, so rows can be added or moved freely. Reason texts are compared
 * character by character and in order, so rewording a message means editing the rows that quote
 * it.
 */
#include "zephrin/health/verdict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace zephrin::health {
namespace {

using namespace zephrin::fs;

// A deleted file-system entry in good shape: valid record, name, parent and
// size known, chain known and complete, three clusters all free, nothing
// validated, no zeros seen, spinning disk.
RecoveryEvidence intact_entry() {
  // The baseline that rows modify. Changing a value here shifts the expected numbers of every row
  // built on it, starting from likelihood 92 and confidence 85.
  RecoveryEvidence e;
  e.source = EvidenceSource::FilesystemMetadata;
  // Positional initialisation: the values follow the member order of the metadata struct, so
  // reordering those members would silently change the meaning of these flags. The sixth value is
  // the logical size in bytes.
  e.metadata = {true, true, true, true, true, 10'000, true};
  e.extents.complete = true;
  e.extents.chain_known = true;
  e.extents.extent_count = 1;
  e.extents.total_clusters = 3;
  // In order: total, free, allocated and unknown clusters, then whether the allocation map is
  // available. Rows that replace this keep free, allocated and unknown adding up to the total, as
  // in 20 = 19 + 1 + 0.
  e.allocation = {3, 3, 0, 0, true};
  // A ratio of 0.0 means content was sampled and no zeros were found, which differs from an unset
  // ratio, where nothing was sampled.
  e.content.zero_block_ratio = 0.0;
  e.storage.rotational = true;
  return e;
}

// Builds a validation outcome. The checks default to none because a status alone is enough for
// rows that expect no per-check reason; a failed check would add its own "name: detail" line.
ValidationResult result(ValidationStatus s, std::vector<ValidationCheck> checks = {}) {
  return ValidationResult{s, std::move(checks)};
}
// The id fills both the first and the third member. Reasons quote the second one, the display
// name, as in "The PNG image structure validates successfully".
FileTypeDetection type(const char* id, const char* name) { return {id, name, id}; }

// The four reasons a healthy metadata record yields, in the order the verdict lists them. They
// lead the list, so rows that lose one of them cannot use with_meta and spell out their reasons in
// full.
const char* const META[] = {"+ Valid deleted metadata record", "+ Original filename is available",
                            "+ Original parent directory is available",
                            "+ Original size is available"};
// Shared by both carved rows. The leading "- " is the mark render adds for a negative reason, not
// part of the reason text itself.
const char* const CARVED =
    "- Found by signature carving: no filesystem record describes this file, so its original "
    "name, path and timestamps are unknown";
const char* const CARVED_LAYOUT =
    "- Carved files are assumed to be stored contiguously; fragmentation cannot be seen from the "
    "content alone";

// Puts the four metadata reasons in front of the row's own. Only usable where the record is valid
// and name, parent and size are all known.
std::vector<std::string> with_meta(std::vector<std::string> rest) {
  std::vector<std::string> out(std::begin(META), std::end(META));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// One table row. The expected values cover the whole verdict, so an extra, missing or reordered
// reason fails the row even when the scores are right.
struct Scenario {
  const char* name;
  // A function rather than a value, so that a row can pass either a lambda that edits the baseline
  // or intact_entry itself, and each call builds fresh evidence.
  std::function<RecoveryEvidence()> evidence;
  std::vector<std::string> reasons;  // "+ text" or "- text", in the verdict's order
  int likelihood;
  HealthCategory category;
  int confidence;
};

// Flattens each reason to one marked string, so sign, text and order are checked by a single
// vector comparison and a failure prints readable lines.
std::vector<std::string> render(const RecoveryHealth& h) {
  std::vector<std::string> out;
  for (const auto& r : h.reasons) out.push_back((r.positive ? "+ " : "- ") + r.text);
  return out;
}

TEST(HealthVerdict, Scenarios) {
  // In every row the positive reasons come before the negative ones, whatever order the evidence
  // was given in. Where several caps apply, the lowest decides the likelihood.
  const Scenario scenarios[] = {
      {"resident record (worked example)",
       [] {
         // Resident content sits in the record, so the row expects neither an extent reason nor a
         // cluster reason, although the baseline still carries three free clusters. The cap is 97
         // instead of the 92 for content in clusters.
         auto e = intact_entry();
         e.extents.resident = true;
         e.content.zero_block_ratio.reset();
         return e;
       },
       with_meta({"+ Content is stored inside the metadata record; no clusters can have been "
                  "reused"}),
       97, HealthCategory::Excellent, 80},

      {"carved PNG with its size from its structure (worked example)",
       [] {
         // Starts from a blank record, so the metadata reasons are absent. The allocation map is
         // unset too, yet no reason mentions it and the cap of 74 for unknown allocation does not
         // apply: validated carved content reaches carved_cap, 85.
         RecoveryEvidence e;
         e.source = EvidenceSource::FileCarving;
         e.metadata.logical_size_available = true;
         e.metadata.logical_size = 5'000;
         e.extents.complete = true;
         e.content.detected_type = type("png", "PNG image");
         e.content.validation = result(ValidationStatus::Valid);
         e.content.zero_block_ratio = 0.0;
         e.content.zero_assessment = ZeroAssessment::Plausible;
         return e;
       },
       {"+ The size was determined from the file structure",
        "+ All file extents were reconstructed", "+ The PNG image structure validates successfully",
        CARVED, CARVED_LAYOUT},
       85,
       HealthCategory::VeryGood,
       47},

      {"intact entry, every cluster free", intact_entry,
       with_meta({"+ All file extents were reconstructed",
                  "+ All 3 required clusters are currently free"}),
       92, HealthCategory::VeryGood, 85},

      {"encrypted resident file",
       [] {
         // Encryption overrides the resident cap: 97 drops to 10, while the positive resident
         // reason stays in the list. Confidence rises to 90 because the bad outcome itself is
         // certain.
         auto e = intact_entry();
         e.extents.resident = true;
         e.extents.encrypted = true;
         return e;
       },
       with_meta({"+ Content is stored inside the metadata record; no clusters can have been "
                  "reused",
                  "- Content is EFS-encrypted and unusable without the keys"}),
       10, HealthCategory::VeryPoor, 90},

      {"unsupported encoding of a compressed stream",
       [] {
         // Two separate blockers, each with its own reason: the unsupported encoding, and
         // compression without a usable layout. Free clusters do not help, so the likelihood is 0.
         auto e = intact_entry();
         e.extents.unsupported_encoding = true;
         e.extents.compressed = true;
         return e;
       },
       with_meta({"+ All file extents were reconstructed",
                  "+ All 3 required clusters are currently free",
                  "- Content uses an unsupported NTFS data encoding",
                  "- NTFS compressed stream has an unsupported or incomplete layout"}),
       0, HealthCategory::Unrecoverable, 90},

      {"LZNT1 stream whose sample could not be decoded",
       [] {
         // Assigning a digest is what marks the LZNT1 layout as supported; without it the stream
         // counts as unusable, as the next row shows. The failed sample then limits the likelihood
         // to 20 rather than 0.
         auto e = intact_entry();
         e.extents.compressed = true;
         e.extents.lznt1_layout = LayoutDigest{};
         e.extents.lznt1_read_error = true;
         return e;
       },
       with_meta({"+ Standard NTFS LZNT1 compression layout is supported; decoded content still "
                  "requires verification",
                  "+ All file extents were reconstructed",
                  "+ All 3 required clusters are currently free",
                  "- NTFS LZNT1 sample could not be decoded or read"}),
       20, HealthCategory::VeryPoor, 85},

      {"compressed stream without a layout",
       [] {
         // Compression alone, with no LZNT1 layout set, is enough to bring the likelihood to 0,
         // even with all clusters free.
         auto e = intact_entry();
         e.extents.compressed = true;
         return e;
       },
       with_meta({"+ All file extents were reconstructed",
                  "+ All 3 required clusters are currently free",
                  "- NTFS compressed stream has an unsupported or incomplete layout"}),
       0, HealthCategory::Unrecoverable, 90},

      {"extents 30 of 60 clusters",
       [] {
         // Coverage is located over expected clusters: 30 / 60 = 50%. Scaled by coverage_scale
         // that is 79 * 0.5 = 39.5, rounded to 40. The allocation counts cover only the 30 located
         // clusters, so all of them can still be free.
         auto e = intact_entry();
         e.extents.complete = false;
         e.extents.total_clusters = 30;
         e.extents.expected_clusters = 60;
         e.allocation = {30, 30, 0, 0, true};
         return e;
       },
       with_meta({"+ All 30 required clusters are currently free",
                  "- The extent map is incomplete; only 50% of the content can be located"}),
       40, HealthCategory::Poor, 60},

      {"no extent located",
       [] {
         // Zero coverage gives likelihood 0. The map is kept available so that the row does not
         // also yield the reason about an unavailable map, and with no clusters there is no claim
         // that all are free.
         auto e = intact_entry();
         e.extents.complete = false;
         e.extents.total_clusters = 0;
         e.allocation = {};
         e.allocation.map_available = true;
         return e;
       },
       with_meta({"- No extent of the content could be located"}), 0, HealthCategory::Unrecoverable,
       60},

      {"1 of 20 clusters allocated",
       [] {
         // One allocated cluster in twenty is 5%, which falls in the lowest band:
         // allocated_few_cap, 79. Confidence stays 85 because the state of every cluster is known.
         auto e = intact_entry();
         e.allocation = {20, 19, 1, 0, true};
         return e;
       },
       with_meta({"+ All file extents were reconstructed",
                  "- 5% of the required clusters (1 of 20) are currently allocated to active "
                  "filesystem data"}),
       79, HealthCategory::Good, 85},

      {"19 of 20 clusters allocated",
       [] {
         // The mirror case: 95% allocated falls under allocated_most_cap, 34. A single free
         // cluster keeps it above the cap of 15 for full reuse.
         auto e = intact_entry();
         e.allocation = {20, 1, 19, 0, true};
         return e;
       },
       with_meta({"+ All file extents were reconstructed",
                  "- 95% of the required clusters (19 of 20) are currently allocated to active "
                  "filesystem data"}),
       34, HealthCategory::VeryPoor, 85},

      {"every cluster allocated",
       [] {
         auto e = intact_entry();
         e.allocation = {20, 0, 20, 0, true};
         return e;
       },
       with_meta({"+ All file extents were reconstructed",
                  "- 100% of the required clusters (20 of 20) are currently allocated to active "
                  "filesystem data"}),
       15, HealthCategory::VeryPoor, 85},

      {"19 of 20 allocated in a heuristic span",
       [] {
         // Same counts as the 95% row, but here the allocated clusters were skipped and are not
         // part of the rebuilt file, so they do not pull the likelihood to 34. The unverified
         // layout cap of 59 applies instead, and the heuristic penalty takes confidence from 85 to
         // 55.
         auto e = intact_entry();
         e.allocation = {20, 1, 19, 0, true};
         e.extents.chain_known = false;
         e.extents.heuristic = true;
         return e;
       },
       with_meta({"+ All file extents were reconstructed",
                  "- 95% of the clusters in the assumed span (19 of 20) are allocated to active "
                  "filesystem data and were skipped",
                  "- The cluster chain is gone; the layout was reconstructed by skipping clusters "
                  "now used by other files (heuristic)"}),
       59, HealthCategory::Poor, 55},

      {"cluster counts are grouped",
       [] {
         // Allocated and unknown clusters give separate reasons. 1,000,000 of 1,234,567 is 81%, so
         // the cap is 34, below the 74 for unknown states. Confidence falls between 60 with no map
         // and 85 with a complete one: 81% of those 25 points gives 80.
         auto e = intact_entry();
         e.allocation = {1'234'567, 0, 1'000'000, 234'567, true};
         return e;
       },
       with_meta({"+ All file extents were reconstructed",
                  "- 81% of the required clusters (1,000,000 of 1,234,567) are currently allocated "
                  "to active filesystem data",
                  "- Allocation state of 234,567 clusters is unknown"}),
       34, HealthCategory::VeryPoor, 80},

      {"half the cluster states unknown",
       [] {
         // No cluster is known to be allocated, but half are unknown, so the claim that all are
         // free is dropped and allocation_unknown_cap, 74, applies. Confidence lands halfway
         // between 60 and 85, at 72.
         auto e = intact_entry();
         e.allocation = {10, 5, 0, 5, true};
         return e;
       },
       with_meta({"+ All file extents were reconstructed",
                  "- Allocation state of 5 clusters is unknown"}),
       74, HealthCategory::Good, 72},

      {"allocation map unavailable",
       [] {
         auto e = intact_entry();
         e.allocation = {};
         return e;
       },
       with_meta({"+ All file extents were reconstructed",
                  "- The allocation map is unavailable; cluster reuse cannot be checked"}),
       74, HealthCategory::Good, 60},

      {"1,234,567 unreadable bytes of 2,000,000",
       [] {
         // Unreadable bytes reduce coverage. 765,433 of 2,000,000 bytes remain, about 38.3%, and
         // 79 * 0.383 gives 30. The logical size is raised because the baseline's 10,000 bytes
         // would be smaller than the unreadable part.
         auto e = intact_entry();
         e.metadata.logical_size = 2'000'000;
         e.extents.unreadable_bytes = 1'234'567;
         return e;
       },
       with_meta({"+ All file extents were reconstructed",
                  "+ All 3 required clusters are currently free",
                  "- 1,234,567 bytes of the content lie in a region the device could not read"}),
       30, HealthCategory::VeryPoor, 85},

      {"7 fragments",
       [] {
         // At 1 point per fragment the deduction would pass fragment_penalty_max, so it stops at
         // 5: 92 - 5 = 87. Confidence is not affected.
         auto e = intact_entry();
         e.extents.extent_count = 7;
         return e;
       },
       with_meta({"+ All file extents were reconstructed",
                  "+ All 3 required clusters are currently free",
                  "- The file consists of 7 fragments"}),
       87, HealthCategory::VeryGood, 85},

      {"lost chain, assumed contiguous",
       [] {
         // An assumed layout costs certainty, not likelihood: 92 stays, while confidence loses the
         // 10 of assumed_layout_confidence_penalty and becomes 75.
         auto e = intact_entry();
         e.extents.chain_known = false;
         return e;
       },
       with_meta({"+ All file extents were reconstructed",
                  "+ All 3 required clusters are currently free",
                  "- The cluster chain is gone; the file is assumed to have been stored "
                  "contiguously"}),
       92, HealthCategory::VeryGood, 75},

      {"inferred start, content validates",
       [] {
         // The inferred start replaces the usual reason about a lost chain. Full validation lifts
         // the layout cap from 59 to 79. Confidence is 100 with validated content, less 20 for the
         // inferred start and 10 for the assumed layout, giving 70.
         auto e = intact_entry();
         e.extents.chain_known = false;
         e.extents.start_inferred = true;
         e.content.detected_type = type("jpeg", "JPEG image");
         // The passed check adds no reason of its own; only failed checks are listed.
         e.content.validation =
             result(ValidationStatus::Valid, {{"SOI marker", true, "FF D8 present"}});
         return e;
       },
       with_meta({"+ All file extents were reconstructed",
                  "+ All 3 required clusters are currently free",
                  "+ The content validates completely, which supports the inferred layout",
                  "+ The JPEG image structure validates successfully",
                  "- The recorded start cluster was untrustworthy; the start was inferred from "
                  "free clusters and their content (heuristic)"}),
       79, HealthCategory::Good, 70},

      {"damaged record without name, parent or size",
       [] {
         // Replaces all metadata at once, with no size at all rather than a size of 0, which would
         // mean an empty file. Together the losses cost 20 points of likelihood and 40 of
         // confidence.
         auto e = intact_entry();
         e.metadata = {false, false, true, false, false, std::nullopt, false};
         return e;
       },
       {"+ All file extents were reconstructed", "+ All 3 required clusters are currently free",
        "- Metadata record is damaged", "- Original filename is not available",
        "- Parent directory record was reused; the original path is uncertain",
        "- Original size is unknown"},
       72,
       HealthCategory::Good,
       45},

      {"no original parent",
       [] {
         // A lost parent directory only affects the path, not the content, so both scores stay at
         // the baseline's 92 and 85.
         auto e = intact_entry();
         e.metadata.original_parent_available = false;
         return e;
       },
       {"+ Valid deleted metadata record", "+ Original filename is available",
        "+ Original size is available", "+ All file extents were reconstructed",
        "+ All 3 required clusters are currently free",
        "- Original path could not be reconstructed"},
       92,
       HealthCategory::VeryGood,
       85},

      {"stale journal layout that validates",
       [] {
         // Staleness swaps the positive journal reason for a warning and limits the likelihood to
         // 79 even though the content validates. Confidence is 90, between the baseline's 85 and
         // the 100 of validated content in a current layout.
         auto e = intact_entry();
         e.source = EvidenceSource::Journal;
         e.extents.stale = true;
         e.content.detected_type = type("pdf", "PDF document");
         e.content.validation = result(ValidationStatus::Valid);
         return e;
       },
       with_meta({"+ All file extents were reconstructed",
                  "+ All 3 required clusters are currently free",
                  "+ The content validates completely, which supports the older layout",
                  "+ The PDF document structure validates successfully",
                  "- The layout comes from an older journal copy written before the file was last "
                  "modified; blocks may have changed since"}),
       79, HealthCategory::Good, 90},

      {"journal layout, diagnostics",
       [] {
         auto e = intact_entry();
         e.source = EvidenceSource::Journal;
         // The warning is given first on purpose: the expected list has the info before it,
         // because an info becomes a positive reason and a warning a negative one.
         e.diagnostics = {{DiagnosticSeverity::Warning, "first warning"},
                          {DiagnosticSeverity::Info, "an info"}};
         return e;
       },
       with_meta({"+ All file extents were reconstructed",
                  "+ All 3 required clusters are currently free",
                  "+ The layout was recovered from a journal copy of the metadata written before "
                  "deletion",
                  "+ an info", "- first warning"}),
       92, HealthCategory::VeryGood, 85},

      {"damaged PNG with a suspicious zero share",
       [] {
         // Damage and suspicious zeros both cap at 59, so the likelihood alone cannot tell which
         // one applied; the reasons show both. Of the three checks only the two that failed are
         // listed.
         auto e = intact_entry();
         e.content.detected_type = type("png", "PNG image");
         e.content.validation =
             result(ValidationStatus::Damaged,
                    {{"PNG signature", true, "present"},
                     {"Chunk sequence", false, "chunk at offset 33 extends beyond the file"},
                     {"IEND", false, "missing; the file is truncated"}});
         e.content.zero_block_ratio = 0.25;
         e.content.zero_assessment = ZeroAssessment::Suspicious;
         return e;
       },
       with_meta({"+ All file extents were reconstructed",
                  "+ All 3 required clusters are currently free",
                  "- 25% of the sampled content is zero-filled, which is unusual for this type",
                  "- The reconstructed PNG image structure is damaged",
                  "- Chunk sequence: chunk at offset 33 extends beyond the file",
                  "- IEND: missing; the file is truncated"}),
       59, HealthCategory::Poor, 100},

      {"invalid JPEG",
       [] {
         // Invalid content is capped lower than damaged content, 34 against 59. Confidence is
         // still 100, since it measures how sure the verdict is, not how good the file is.
         auto e = intact_entry();
         e.content.detected_type = type("jpeg", "JPEG image");
         e.content.validation =
             result(ValidationStatus::Invalid, {{"SOI marker", false, "missing"}});
         return e;
       },
       with_meta(
           {"+ All file extents were reconstructed", "+ All 3 required clusters are currently free",
            "- The reconstructed content is not a valid JPEG image", "- SOI marker: missing"}),
       34, HealthCategory::VeryPoor, 100},

      {"mostly valid compound document",
       [] {
         // A mostly valid structure leaves the likelihood at 92 but raises confidence from 85 to
         // 100.
         auto e = intact_entry();
         e.content.detected_type = type("doc", "Word-like compound document");
         e.content.validation = result(ValidationStatus::MostlyValid);
         return e;
       },
       with_meta({"+ All file extents were reconstructed",
                  "+ All 3 required clusters are currently free",
                  "+ The Word-like compound document structure is largely intact"}),
       92, HealthCategory::VeryGood, 100},

      {"validation unknown keeps the signature reason out",
       [] {
         // An Unknown status counts neither for nor against the file, so both scores stay at the
         // baseline. The failed check is still reported, but the positive signature reason is not.
         auto e = intact_entry();
         e.content.detected_type = type("ole", "OLE compound file");
         e.content.validation =
             result(ValidationStatus::Unknown, {{"unsupported structure", false, "not handled"}});
         return e;
       },
       with_meta({"+ All file extents were reconstructed",
                  "+ All 3 required clusters are currently free",
                  "- unsupported structure: not handled"}),
       92, HealthCategory::VeryGood, 85},

      {"signature only",
       [] {
         // No validation result is set, in contrast to an Unknown one, so the matching signature
         // is reported as a positive reason. It does not change the scores.
         auto e = intact_entry();
         e.content.detected_type = type("gif", "GIF image");
         return e;
       },
       with_meta({"+ All file extents were reconstructed",
                  "+ All 3 required clusters are currently free",
                  "+ Content signature matches GIF image"}),
       92, HealthCategory::VeryGood, 85},

      {"zero-filled content of no known type",
       [] {
         // Without an expected or detected type the text falls back to "a file". The contradiction
         // caps the likelihood at 20 although every cluster is reported free.
         auto e = intact_entry();
         e.content.zero_block_ratio = 1.0;
         e.content.head_is_zero = true;
         e.content.zero_assessment = ZeroAssessment::ContradictsFormat;
         return e;
       },
       with_meta({"+ All file extents were reconstructed",
                  "+ All 3 required clusters are currently free",
                  "- 100% of the sampled content is zero-filled, which a file cannot be; the "
                  "clusters were probably discarded or reused even though the filesystem reports "
                  "them as free"}),
       20, HealthCategory::VeryPoor, 85},

      {"zero-filled content named as a PDF",
       [] {
         auto e = intact_entry();
         // The assessment decides, not the ratio: with 0% zeros the cap of 20 still applies, and
         // the reason prints the ratio as given. The type name comes from expected_type, since
         // nothing was detected.
         e.content.zero_block_ratio = 0.0;
         e.content.head_is_zero = true;
         e.content.expected_type = type("pdf", "PDF document");
         e.content.zero_assessment = ZeroAssessment::ContradictsFormat;
         return e;
       },
       with_meta({"+ All file extents were reconstructed",
                  "+ All 3 required clusters are currently free",
                  "- 0% of the sampled content is zero-filled, which a PDF document cannot be; the "
                  "clusters were probably discarded or reused even though the filesystem reports "
                  "them as free"}),
       20, HealthCategory::VeryPoor, 85},

      {"ambiguous zeros",
       [] {
         // Doubt about the zeros lowers only confidence, by 25 to 60; the likelihood keeps its 92.
         auto e = intact_entry();
         e.content.zero_block_ratio = 0.6;
         e.content.zero_assessment = ZeroAssessment::Ambiguous;
         return e;
       },
       with_meta({"+ All file extents were reconstructed",
                  "+ All 3 required clusters are currently free",
                  "- 60% of the sampled content is zero-filled; ZEPHRIN cannot tell wiped data "
                  "from a legitimately zero-filled file of unknown type"}),
       92, HealthCategory::VeryGood, 60},

      {"plausible zeros with a ratio of 0 give no reason",
       [] {
         auto e = intact_entry();
         e.content.zero_assessment = ZeroAssessment::Plausible;
         return e;
       },
       with_meta({"+ All file extents were reconstructed",
                  "+ All 3 required clusters are currently free"}),
       92, HealthCategory::VeryGood, 85},

      {"sparse stream, zeros expected",
       [] {
         // Expected zeros are reported as a positive reason and cost nothing, unlike the
         // suspicious, ambiguous or contradictory ones.
         auto e = intact_entry();
         e.extents.sparse = true;
         e.content.zero_block_ratio = 0.3;
         e.content.zero_assessment = ZeroAssessment::Expected;
         return e;
       },
       with_meta({"+ All file extents were reconstructed",
                  "+ All 3 required clusters are currently free",
                  "+ Sparse regions are reconstructed as zeros, as on the original",
                  "+ 30% of the sampled content is zero-filled, as expected for this file"}),
       92, HealthCategory::VeryGood, 85},

      {"empty file",
       [] {
         // A logical size of 0 takes the same cap of 97 as resident content. Clearing the content
         // evidence does not lower confidence: there is nothing to validate, so it reaches 100.
         auto e = intact_entry();
         e.metadata.logical_size = 0;
         e.extents.total_clusters = 0;
         e.allocation = {};
         e.allocation.map_available = true;
         e.content = {};
         return e;
       },
       with_meta({"+ The file is empty: there is no content to recover beyond its metadata",
                  "+ All file extents were reconstructed",
                  "+ Content validation is not applicable to an empty file"}),
       97, HealthCategory::Excellent, 100},

      {"carved GIF with an open end on an SSD",
       [] {
         // No logical size is set, which for a carved file means the end is open. That cap, 59, is
         // below the 74 for carved content without validation, so it decides.
         RecoveryEvidence e;
         e.source = EvidenceSource::FileCarving;
         e.extents.complete = true;
         e.content.detected_type = type("gif", "GIF image");
         e.content.zero_block_ratio = 0.0;
         e.storage.rotational = false;
         return e;
       },
       {"+ All file extents were reconstructed", "+ Content signature matches GIF image", CARVED,
        "- The end of the file could not be determined from its structure; the size is an upper "
        "bound",
        CARVED_LAYOUT,
        "- No structural validator exists for this type, so only the signature supports it",
        "- Source appears to be SSD storage; TRIM/discard may reduce recoverability even where "
        "filesystem metadata remains"},
       59,
       HealthCategory::Poor,
       15},

      {"SSD with a known TRIM state",
       [] {
         // Compared with the baseline, SSD storage with a known TRIM state adds a warning but
         // leaves both scores unchanged.
         auto e = intact_entry();
         e.storage.rotational = false;
         e.storage.trim_state_known = true;
         return e;
       },
       with_meta({"+ All file extents were reconstructed",
                  "+ All 3 required clusters are currently free",
                  "- Source appears to be SSD storage; TRIM/discard may reduce recoverability even "
                  "where filesystem metadata remains"}),
       92, HealthCategory::VeryGood, 85},
  };

  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    // Each row gets a default policy, so changing a default in HealthPolicy can break rows here as
    // well as the test of the defaults.
    RecoveryHealth h = assess_recovery_health(s.evidence(), HealthPolicy{});
    // The EXPECT checks do not stop the loop, so one run reports every failing row and value; the
    // trace above names the row.
    EXPECT_EQ(render(h), s.reasons);
    EXPECT_EQ(h.likelihood, s.likelihood);
    EXPECT_EQ(h.category, s.category);
    EXPECT_EQ(h.confidence, s.confidence);
  }
}

TEST(HealthVerdict, PolicyDefaultsInStoredOrder) {
  HealthPolicy p;
  // Fields are read by name, so this pins their values. A new policy field must be added both here
  // and to the expected numbers to be covered.
  const std::uint8_t fields[] = {
      p.resident_or_empty_cap,
      p.allocation_checked_cap,
      p.allocated_few_cap,
      p.allocated_some_cap,
      p.allocated_most_cap,
      p.allocated_all_cap,
      p.coverage_scale,
      p.allocation_unknown_cap,
      p.damaged_cap,
      p.invalid_cap,
      p.zero_contradiction_cap,
      p.zero_suspicious_cap,
      p.zero_ambiguous_confidence_penalty,
      p.unverified_layout_cap,
      p.validated_layout_cap,
      p.start_inferred_confidence_penalty,
      p.carved_cap,
      p.carved_unvalidated_cap,
      p.carved_open_end_cap,
      p.carved_confidence_penalty,
      p.assumed_layout_confidence_penalty,
      p.heuristic_layout_confidence_penalty,
      p.validated_bonus,
      p.fragment_penalty,
      p.fragment_penalty_max,
  };
  // The parentheses around the braced vector are required: the macro would otherwise split its
  // arguments at the commas inside the braces.
  EXPECT_EQ(std::vector<int>(std::begin(fields), std::end(fields)),
            (std::vector<int>{97, 92, 79, 59, 34, 15, 79, 74, 59, 34, 20, 59, 25,
                              59, 79, 20, 85, 74, 59, 15, 10, 30, 3,  1,  5}));
}

// The category follows the likelihood; the resident ceiling sets it exactly.
TEST(HealthVerdict, CategoryBoundaries) {
  // Both edges of each band are listed, so moving a limit by one fails a row: 80 is VeryGood and
  // 79 is Good, while 0 alone is Unrecoverable.
  const std::pair<int, HealthCategory> rows[] = {
      {100, HealthCategory::Excellent},   {95, HealthCategory::Excellent},
      {94, HealthCategory::VeryGood},     {80, HealthCategory::VeryGood},
      {79, HealthCategory::Good},         {60, HealthCategory::Good},
      {59, HealthCategory::Poor},         {35, HealthCategory::Poor},
      {34, HealthCategory::VeryPoor},     {1, HealthCategory::VeryPoor},
      {0, HealthCategory::Unrecoverable},
  };
  // A resident entry with no other defect scores exactly its cap, which lets the loop produce any
  // likelihood by changing one policy field.
  auto e = intact_entry();
  e.extents.resident = true;
  for (auto [cap, category] : rows) {
    HealthPolicy p;
    p.resident_or_empty_cap = static_cast<std::uint8_t>(cap);
    RecoveryHealth h = assess_recovery_health(e, p);
    EXPECT_EQ(h.likelihood, cap);
    EXPECT_EQ(h.category, category) << cap;
  }
}

// Penalties beyond the score floor never wrap: the likelihood stays 0 and the
// confidence stays within 0..100 for the worst evidence.
TEST(HealthVerdict, WorstEvidenceStaysInRange) {
  RecoveryEvidence e;
  // Combined with a penalty of 255 this gives about 1.02 trillion, far beyond 32 bits. A product
  // that wrapped could come out small and hide the penalty.
  e.extents.extent_count = 4'000'000'000u;
  e.extents.unreadable_bytes = UINT64_MAX;
  e.extents.start_inferred = true;
  e.extents.heuristic = true;
  e.extents.stale = true;
  // Inconsistent on purpose: allocated plus unknown is twice the total, and that sum wraps in 64
  // bits. Percentages and confidence must survive such counts.
  e.allocation = {UINT64_MAX, 0, UINT64_MAX, UINT64_MAX, true};
  e.content.zero_block_ratio = 7.5;  // out of range on purpose
  e.content.zero_assessment = ZeroAssessment::Ambiguous;
  e.storage.rotational = false;
  HealthPolicy p;
  p.fragment_penalty = 255;
  p.fragment_penalty_max = 255;
  RecoveryHealth h = assess_recovery_health(e, p);
  EXPECT_EQ(h.likelihood, 0);
  EXPECT_EQ(h.category, HealthCategory::Unrecoverable);
  EXPECT_EQ(h.confidence, 0);
  // The ratio of 7.5 has to be limited to 1.0 before it is printed, so the text says 100% and not
  // 750%.
  const std::string ambiguous =
      "100% of the sampled content is zero-filled; ZEPHRIN cannot tell wiped data from a "
      "legitimately zero-filled file of unknown type";
  // Looks for this one reason instead of comparing the full list, and matches the bare text,
  // without the sign that render adds.
  EXPECT_TRUE(std::any_of(h.reasons.begin(), h.reasons.end(),
                          [&](const HealthReason& r) { return r.text == ambiguous; }));
}

}  // namespace
}  // namespace zephrin::health
