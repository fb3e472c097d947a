/*
 * Reads a candidate's content once, in full up to WHOLE_READ_LIMIT and otherwise just the first
 * HEAD_READ_BYTES, and turns those bytes into display text for the inspection and evidence for a
 * refreshed copy of the entry. The signature and validation texts are built first and then
 * compared as strings to pick the validation that is stored, so their wording is part of the
 * control flow. The stored evidence feeds the zero assessment, then the health, then the rebuilt
 * row labels, and that order matters. A length or read failure returns before any result exists,
 * and the caller's entry is never modified.
 */
#include "engine/inspect/signature_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "engine/inspect/physical_claim.h"
#include "engine/preview/candidate_preview.h"
#include "engine/preview/image_decode.h"
#include "engine/preview/image_encoder.h"
#include "engine/preview/jpeg_salvage.h"
#include "engine/preview/resample.h"
#include "engine/store/candidate_row.h"
#include "engine/store/journal_name.h"
#include "zephrin/health/content.h"
#include "zephrin/health/file_type.h"
#include "zephrin/health/stream.h"
#include "zephrin/health/verdict.h"

namespace kld::engine {

namespace {

using zephrin::fs::ContentEvidence;
using zephrin::fs::FileTypeDetection;
using zephrin::fs::ValidationCheck;
using zephrin::fs::ValidationResult;
using zephrin::fs::ValidationStatus;

// Passed to assess_content, which runs only when the whole content is in memory.
constexpr std::uint64_t ZERO_SAMPLE_BLOCKS = 64;

std::unexpected<SignatureError> error(SignatureError::Kind kind, std::string text) {
  return std::unexpected(SignatureError{kind, std::move(text)});
}

// The length test comes first, so content shorter than the magic is a plain mismatch. Each magic
// character is cast to unsigned before the comparison: where char is signed, '\x89' is -119 and
// would never equal the byte value 137.
bool begins(std::span<const std::uint8_t> b, std::size_t at, std::string_view magic) {
  if (b.size() < at + magic.size()) return false;
  return std::equal(magic.begin(), magic.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char m, std::uint8_t v) { return static_cast<std::uint8_t>(m) == v; });
}

bool tiff_header(std::span<const std::uint8_t> b) {
  // The explicit length of 4 is needed because the magics contain a zero byte. A plain literal
  // would end there, leaving "II*" and "MM" as looser matches.
  return begins(b, 0, std::string_view("II*\0", 4)) || begins(b, 0, std::string_view("MM\0*", 4));
}

// The raster formats whose leading bytes ask for a decode check.
std::optional<ImageFormat> decodable_signature(std::span<const std::uint8_t> b) {
  if (begins(b, 0, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (begins(b, 0, "\xff\xd8\xff")) return ImageFormat::Jpeg;
  if (begins(b, 0, "GIF89a") || begins(b, 0, "GIF87a")) return ImageFormat::Gif;
  // RIFF is a container shared with other formats such as WAV and AVI, so the form name at offset
  // 8 has to match too. Bytes 4 to 7 hold a size and are ignored.
  if (begins(b, 0, "RIFF") && begins(b, 8, "WEBP")) return ImageFormat::WebP;
  if (tiff_header(b)) return ImageFormat::Tiff;
  // Two bytes are a weak hint: any content that starts with BM is sent to the decoder, which
  // settles the question.
  if (begins(b, 0, "BM")) return ImageFormat::Bmp;
  if (begins(b, 0, std::string_view("\0\0\1\0", 4))) return ImageFormat::Ico;
  return std::nullopt;
}

// Tells whether the detected type is merely the outer container of the expected one, or a subtype
// of an expected "ole". The relation has a direction: expected "docx" with detected "zip" matches,
// expected "zip" with detected "docx" does not. Equal ids return false here; signature_verdict
// handles them before calling.
bool container_match(std::string_view expected, std::string_view detected) {
  if (detected == "zip")
    return expected == "docx" || expected == "xlsx" || expected == "pptx" || expected == "odf";
  if (detected == "ole") return expected == "doc" || expected == "xls" || expected == "ppt";
  if (expected == "ole") return detected == "doc" || detected == "xls" || detected == "ppt";
  if (detected == "ebml") return expected == "mkv" || expected == "webm";
  return false;
}

// The order of the tests matters: an empty file is named as such before it could count as missing
// its signature, and both optionals are known to be set once the ids are compared.
// check_candidate_signature compares several of these texts literally, so rewording one here means
// changing it there as well.
std::string signature_verdict(std::uint64_t w, const std::optional<FileTypeDetection>& expected,
                              const std::optional<FileTypeDetection>& detected) {
  if (w == 0) return "Empty file";
  if (!expected)
    return detected ? "Signature detected; filename type unknown" : "No recognized signature";
  if (!detected) return "Expected signature missing";
  if (expected->id == detected->id) return "Expected signature matches";
  if (container_match(expected->id, detected->id)) return "Container matches; subtype not verified";
  return "Signature differs from filename";
}

const char* status_text(ValidationStatus s) {
  switch (s) {
    case ValidationStatus::Valid:
      return "Valid";
    case ValidationStatus::MostlyValid:
      return "MostlyValid";
    case ValidationStatus::Damaged:
      return "Damaged";
    case ValidationStatus::Invalid:
      return "Invalid";
    case ValidationStatus::Unknown:
      break;
  }
  return "Unknown";
}

// Gives at most 16 bytes as upper-case pairs split by single spaces, so 0x89 0x50 becomes "89 50";
// empty input gives an empty string.
std::string header_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::size_t i = 0; i < std::min<std::size_t>(16, bytes.size()); ++i) {
    if (i != 0) out += ' ';
    out += fmt::format("{:02X}", bytes[i]);
  }
  return out;
}

// Decoded within the preview limits and fitted into a thumbnail; the
// thumbnail itself is dropped.
bool bounded_thumbnail(ImageFormat format, std::span<const std::uint8_t> bytes) {
  // Decoding, fitting and encoding must all succeed, so an image that decodes but cannot be fitted
  // or encoded counts as a failure too.
  auto image = decode_image_as(format, bytes, PREVIEW_DECODE_LIMITS, preview_lane_ended,
                               SizeHint{PREVIEW_BOX.width, PREVIEW_BOX.height});
  if (!image) return false;
  auto fitted = fit_image(*image, PREVIEW_BOX.width, PREVIEW_BOX.height, preview_lane_ended);
  if (!fitted) return false;
  return encode_thumbnail_jpeg(*fitted).has_value();
}

// The result holds exactly one check. Storing it replaces the format checkers' own list, which by
// then has been copied into the inspection as text.
ValidationResult single_check(ValidationStatus status, std::string name, bool passed,
                              std::string detail) {
  return ValidationResult{status, {ValidationCheck{std::move(name), passed, std::move(detail)}}};
}

}  // namespace

// The stream must be non-null and seekable, and it is left wherever the last read stopped. All
// candidate updates go to a local copy, so content.candidate keeps its old evidence too.
std::expected<SignatureCheck, SignatureError> check_candidate_signature(
    const kld::store::CandidateEntry& entry, zephrin::fs::VerifiedContent& content,
    const kld::store::SourceGate& gate) {
  using Kind = SignatureError::Kind;
  auto& stream = *content.stream;
  // Seeking to the end yields the length the stream has now. It must equal the recorded logical
  // size, and a candidate with no recorded size is also reported as LengthChanged.
  auto end = stream.seek(zephrin::fs::SeekFrom::end(0));
  if (!end) return error(Kind::Read, end.error().message());
  const std::uint64_t w = *end;
  auto candidate = content.candidate;
  if (!candidate.logical_size || *candidate.logical_size != w)
    return error(Kind::LengthChanged, CONTENT_LENGTH_CHANGED);
  // The seek above left the stream at its end; without this rewind the first read would return
  // nothing and be taken for a short read.
  if (auto at = stream.rewind(); !at) return error(Kind::Read, at.error().message());

  // The limit is inclusive: 67108864 bytes are read whole, while one byte more means only the
  // first 65536 are read. The buffer therefore never exceeds 64 MiB, whatever length the stream
  // reports.
  const bool whole = w <= WHOLE_READ_LIMIT;
  const std::uint64_t limit = whole ? w : HEAD_READ_BYTES;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(limit));
  // A read may deliver less than asked, so the loop goes on until the buffer is full. Zero bytes
  // before that point mean the content ended early. Empty content gives an empty buffer and skips
  // the loop.
  for (std::size_t filled = 0; filled < bytes.size();) {
    auto got = stream.read(std::span(bytes).subspan(filled));
    if (!got) return error(Kind::Read, got.error().message());
    if (*got == 0) return error(Kind::ShortRead, SHORT_CONTENT_READ);
    filled += static_cast<std::size_t>(*got);
  }

  const std::string& name = entry.row.name;
  const auto expected = zephrin::health::expected_format_from_name(name);
  ContentEvidence evidence;
  if (whole) {
    // The assessment runs on the bytes already in memory, so the checkers, the decoder and the hex
    // header all judge the same data without a second read.
    zephrin::health::SpanStream memory(bytes);
    auto assessed =
        zephrin::health::assess_content(memory, w, WHOLE_READ_LIMIT, ZERO_SAMPLE_BLOCKS);
    if (!assessed) return error(Kind::Assessment, assessed.error().message());
    evidence = std::move(*assessed);
  } else {
    // With only the head available, just the type and the zero test are filled in. Validation
    // stays unset, which later shows as "Not verified".
    if (const auto* row = zephrin::health::detect_file_type(bytes))
      evidence.detected_type = zephrin::health::file_type_detection_from_entry(*row);
    evidence.bytes_examined = HEAD_READ_BYTES;
    evidence.head_is_zero = std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0; });
  }

  CandidateInspection out;
  out.signature = signature_verdict(w, expected, evidence.detected_type);
  const auto& al = candidate.evidence.allocation;
  const auto& ex = candidate.evidence.extents;
  const bool deleted = candidate.deleted;
  out.notes.emplace_back(
      "Allocation evidence is based on the opened volume map; it is not proof that old bytes were "
      "overwritten. Content checks use newly read bytes.");
  if (!whole)
    out.notes.emplace_back(
        "Only the first 64 KiB was read; complete validation was not performed (file exceeds 64 "
        "MiB).");
  // The length test keeps an empty file from being described as zero-filled.
  if (w > 0 && evidence.head_is_zero)
    out.notes.emplace_back(
        "Header is zero-filled. TRIM, overwriting, or legitimate zeros are possible; this is not "
        "proof of the cause.");
  // Allocated clusters mean opposite things by state: for a deleted file they suggest reuse, for a
  // live one they are its own. At most one of these two notes is added.
  if (al.clusters_allocated > 0 && deleted)
    out.notes.emplace_back("Some referenced clusters were assigned to active data at scan time.");
  if (al.clusters_allocated > 0 && !deleted)
    out.notes.emplace_back(
        "Live-file clusters are allocated; this is expected and not evidence of reuse.");
  if (ex.lznt1_layout)
    out.notes.emplace_back(
        "NTFS LZNT1 content is read in logical decompressed form. Compressed backing clusters are "
        "not logical file extents.");
  if (ex.heuristic || ex.stale) out.notes.emplace_back("Extent locations are inferred or stale.");
  if (expected && w > 0 && !evidence.detected_type)
    out.notes.emplace_back(
        "The original file may be damaged or replaced by other data. Hex bytes alone do not "
        "establish recoverability.");

  // Must run before the stored validation is chosen below, since that step may replace or drop
  // these checks.
  if (evidence.validation)
    for (const auto& c : evidence.validation->checks)
      out.checks.push_back(fmt::format("{} {}: {}", c.passed ? "PASS" : "FAIL", c.name, c.detail));
  out.validation = evidence.validation ? status_text(evidence.validation->status) : "Not verified";
  if (w == 0) out.validation = "Empty file";

  const bool raw_name = has_raw_name(name);
  if (whole) {
    // A RAW name with a TIFF header is judged by its embedded JPEG instead of the image decoder,
    // and the outcome replaces the checkers' status text. A TIFF header under another name goes to
    // the decoder as an ordinary TIFF.
    if (raw_name && bytes.size() >= 4 && tiff_header(bytes)) {
      out.checks.emplace_back(
          "PASS TIFF-based RAW container header (not camera model or sensor-data verification)");
      if (tiff_jpeg_or_repair(bytes)) {
        out.checks.emplace_back("PASS Embedded JPEG decoded; RAW sensor data not validated");
        out.validation = "Embedded JPEG decodable; RAW unverified";
      } else {
        out.checks.emplace_back("FAIL Embedded JPEG unavailable");
        out.validation = "RAW data not verified";
      }
    } else if (auto format = decodable_signature(bytes)) {
      if (bounded_thumbnail(*format, bytes)) {
        out.checks.emplace_back("PASS Image decoder produced a bounded thumbnail");
        // A successful decode only fills a gap and never overrides a checker's status: "Damaged"
        // stays "Damaged". Likewise, a failed decode below only downgrades "Valid", while "Not
        // verified" stays and gains a FAIL line.
        if (out.validation == "Not verified") out.validation = "Decodable image";
      } else {
        out.checks.emplace_back("FAIL Image decoder rejected the content or exceeded image limits");
        if (out.validation == "Valid") out.validation = "Structure passed; decode failed";
      }
    }
  }

  // The evidence stored back into the candidate.
  evidence.expected_type = expected;
  // The first match wins. A conflict between name and bytes comes before everything else, so a
  // sound PNG named .jpg displays "Valid" but is stored as Invalid. A decode failure comes next. A
  // decoded image is stored as Valid only if its signature matches and no checker had given a
  // status. RAW names and bare container matches store nothing, because the subtype is unproven.
  // If no branch applies, the checkers' own validation stays.
  if (out.signature == "Signature differs from filename" ||
      out.signature == "Expected signature missing")
    evidence.validation =
        single_check(ValidationStatus::Invalid, "Signature", false, out.signature);
  else if (out.validation == "Structure passed; decode failed")
    evidence.validation = single_check(ValidationStatus::Invalid, "Decode", false, out.validation);
  else if (!whole)
    evidence.validation.reset();
  else if (out.signature == "Expected signature matches" && out.validation == "Decodable image")
    evidence.validation =
        single_check(ValidationStatus::Valid, "Image decoder", true, "Bounded thumbnail decoded");
  else if (raw_name || out.signature == "Container matches; subtype not verified")
    evidence.validation.reset();
  // Runs after expected_type and validation are final, because it receives the evidence as a
  // whole.
  evidence.zero_assessment = zephrin::fs::derive_zero_assessment(evidence, ex.sparse);
  // A complete read without an error shows that the compressed content can be read, so an earlier
  // error flag is cleared. A head-only read proves this for 64 KiB at most and leaves the flag
  // alone. This has to precede the health assessment, which takes the same evidence.
  if (whole && ex.lznt1_layout) candidate.evidence.extents.lznt1_read_error = false;
  candidate.evidence.content = evidence;
  // Recovery health is estimated only for candidates that are not live; a live file gets a fixed
  // explanation instead.
  if (is_live_candidate(candidate)) {
    candidate.health =
        zephrin::fs::unassessed_health("Live file; allocation is expected, see content checks");
  } else {
    candidate.health = zephrin::health::assess_recovery_health(candidate.evidence,
                                                               zephrin::health::HealthPolicy{});
  }

  out.expected = expected ? std::optional(expected->name) : std::nullopt;
  out.detected =
      evidence.detected_type ? std::optional(evidence.detected_type->name) : std::nullopt;
  out.header_hex = header_hex(bytes);
  out.bytes_examined = fmt::format("{}", whole ? w : HEAD_READ_BYTES);
  out.size = fmt::format("{}", w);
  out.zero_ratio = evidence.zero_block_ratio;
  out.clusters_total = fmt::format("{}", al.clusters_total);
  out.clusters_free = fmt::format("{}", al.clusters_free);
  out.clusters_allocated = fmt::format("{}", al.clusters_allocated);
  out.clusters_unknown = fmt::format("{}", al.clusters_unknown);
  out.map_available = al.map_available;
  out.resident = ex.resident;
  out.complete = ex.complete;

  kld::store::CandidateEntry refreshed = entry;
  refreshed.candidate = candidate;
  // The row is rebuilt from the updated candidate and replaced as a whole, so its id is saved here
  // and put back afterwards to keep the row identifiable to callers.
  const std::string id = refreshed.row.id;
  refreshed.row = refreshed.directory
                      ? kld::store::label_deleted_directory(candidate, entry.label, entry.base)
                      : kld::store::candidate_labels(candidate, entry.label, entry.base);
  refreshed.row.id = id;
  // Gaps and journal names are applied after the rebuild; anything written to the row earlier
  // would be overwritten by it.
  kld::store::note_acquisition_gaps(refreshed, gate);
  if (refreshed.journal_evidence)
    kld::store::apply_journal_name_evidence(refreshed.row, refreshed.candidate, refreshed.label,
                                            refreshed.directory, refreshed.journal_evidence);
  return SignatureCheck{std::move(out), std::move(refreshed)};
}

}  // namespace kld::engine
