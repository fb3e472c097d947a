/*
 * Validates what a caller asks for and the state it is asked in, answering with success or a
 * single refusal text. Both request checks start with check_ext_evidence_selection and share
 * mode_consent_digest, so preview and recovery obey the same mode rules. The request checks look
 * at their arguments alone, while the two source guards also go back to the source through
 * verify_session_source. Nothing is kept between calls. A malformed selection is refused in the
 * preview wording even when it arrives in a recovery request.
 */
#include "engine/ext/review/ext_requests.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "engine/ext/review/ext_lane.h"
#include "engine/ext/review/ext_scan_document.h"
#include "engine/sources/physical_disks.h"
#include "engine/sources/session_verify.h"

namespace kld::engine::ext {

void write_json(JsonOut& o, const ExtPreviewSelection& s) {
  o.raw("{\"evidence_digest\":").string(s.evidence_digest);
  o.raw(",\"row_id\":").string(s.row_id).raw("}");
}

namespace {

constexpr std::string_view INVALID_SELECTION = "invalid evidence selection";
constexpr std::string_view BINDING_CHANGED = "metadata evidence binding changed";
constexpr std::string_view INVALID_PREVIEW =
    "invalid mode, consent, digest or bounded logical range";
constexpr std::string_view INVALID_RECOVER = "invalid mode, consent, full-file size or digest";
constexpr std::string_view INVALID_OFFSET = "invalid decimal logical offset";
constexpr std::string_view OFFSET_OVERFLOW = "logical offset overflow";
constexpr std::string_view SOURCE_CHANGED = "registered source changed";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Both letter cases pass, so whoever compares or hashes such a text has to fold case first, as the
// evidence binding does.
bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!is_hex_digit(c)) return false;
  return true;
}

std::unexpected<std::string> preview_refused(std::string_view reason) {
  return std::unexpected(ext_preview_refusal(reason));
}
std::unexpected<std::string> recovery_refused(std::string_view reason) {
  return std::unexpected(ext_recovery_refusal(reason));
}

// The digest and consent each mode asks for.
bool mode_consent_digest(ExtReadMode mode, const std::optional<std::string>& sha256,
                         bool acknowledged) {
  // A surplus input is refused like a missing one: Current with a digest fails, and so does
  // DigestVerified with consent. No admitted request carries a field that its mode has no use for.
  switch (mode) {
    case ExtReadMode::Current:
      return !sha256 && !acknowledged;
    case ExtReadMode::DigestVerified:
      return sha256 && is_hex64(*sha256) && !acknowledged;
    case ExtReadMode::UnverifiedSalvage:
      return !sha256 && acknowledged;
  }
  // Reached only by a value outside the three enumerators, such as one cast from a number.
  return false;
}

// A paused control counts as not running, so the guards refuse at once and do not wait for it to
// resume.
bool running(const ScanControl& c) { return c.state() == RunState::Running && !c.stop_flag(); }

}  // namespace

std::string_view ext_read_mode_text(ExtReadMode m) {
  // The enum value is the array index, so both must keep the same order, and m must be one of the
  // enumerators.
  return EXT_READ_MODE_TEXTS[static_cast<std::size_t>(m)];
}

std::optional<ExtReadMode> ext_read_mode_from_text(std::string_view text) {
  // A new mode has to be added to this list as well, or its text is never read back. The
  // comparison is case-sensitive.
  for (ExtReadMode m :
       {ExtReadMode::Current, ExtReadMode::DigestVerified, ExtReadMode::UnverifiedSalvage})
    if (ext_read_mode_text(m) == text) return m;
  return std::nullopt;
}

std::string ext_preview_refusal(std::string_view reason) {
  return fmt::format("EXT preview refused: {}", reason);
}
std::string ext_recovery_refusal(std::string_view reason) {
  return fmt::format("EXT recovery/session refused: {}", reason);
}

ExtCheck check_ext_evidence_selection(const ExtPreviewSelection& selection) {
  const std::string_view row = selection.row_id;
  // The prefix is 16 characters and passes on its own. The limit of 200 counts the prefix, which
  // leaves 184 bytes after it.
  if (!is_hex64(selection.evidence_digest) || row.size() < EXT_ROW_ID_PREFIX.size() ||
      !row.starts_with(EXT_ROW_ID_PREFIX) || row.size() > EXT_ROW_ID_MAX)
    return preview_refused(INVALID_SELECTION);
  // Where char is signed, a byte such as 0x80 is negative and would pass the comparison without
  // the cast.
  for (char c : row)
    if (static_cast<unsigned char>(c) >= 0x80) return preview_refused(INVALID_SELECTION);
  return {};
}

ExtCheck check_evidence_binding(std::string_view review_digest,
                                const ExtPreviewSelection& selection) {
  // Checked first so that a malformed digest is reported as an invalid selection and not as a
  // changed binding.
  if (auto s = check_ext_evidence_selection(selection); !s) return s;
  if (!evidence_digests_match(selection.evidence_digest, review_digest))
    return preview_refused(BINDING_CHANGED);
  return {};
}

std::expected<std::uint64_t, std::string> parse_logical_offset(std::string_view text) {
  // 2^64 - 1 has 20 digits. Longer text is invalid by its shape, while a 20-digit number that is
  // too large gets the overflow text below.
  if (text.empty() || text.size() > 20) return preview_refused(INVALID_OFFSET);
  for (char c : text)
    if (c < '0' || c > '9') return preview_refused(INVALID_OFFSET);
  if (text.size() > 1 && text[0] == '0') return preview_refused(INVALID_OFFSET);
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying because the unsigned product would wrap silently. At the last
    // digit of 18446744073709551615 value is 1844674407370955161 and equals (MAX - 5) / 10, so it
    // passes; with a final 6 the bound drops to 1844674407370955160 and it is refused.
    if (value > (MAX - digit) / 10) return preview_refused(OFFSET_OVERFLOW);
    value = value * 10 + digit;
  }
  return value;
}

ExtCheck check_ext_preview_request(const ExtPreviewRequest& request) {
  if (auto s = check_ext_evidence_selection(request.selection); !s) return s;
  auto offset = parse_logical_offset(request.logical_offset);
  if (!offset) return std::unexpected(std::move(offset.error()));
  if (!mode_consent_digest(request.mode, request.expected_sha256, request.acknowledge_unverified))
    return preview_refused(INVALID_PREVIEW);
  if (!is_hex64(request.observation_id)) return preview_refused(INVALID_PREVIEW);
  // The end is tested by subtraction because offset plus length could wrap. Offset 2^64 - 10 with
  // length 9 equals the bound and passes; length 10 does not.
  if (request.length == 0 || request.length > EXT_PREVIEW_LENGTH_MAX ||
      *offset > std::numeric_limits<std::uint64_t>::max() - request.length)
    return preview_refused(INVALID_PREVIEW);
  return {};
}

ExtCheck check_ext_recover_request(const ExtRecoverRequest& request) {
  if (auto s = check_ext_evidence_selection(request.selection); !s) return s;
  if (!mode_consent_digest(request.mode, request.expected_sha256, request.acknowledge_unverified) ||
      !is_hex64(request.observation_id) || request.logical_bytes == 0 ||
      request.logical_bytes > EXT_RECOVER_BYTES_MAX)
    return recovery_refused(INVALID_RECOVER);
  return {};
}

ExtCheck check_registered_source(const SourceSpec& stored, const SourceSpec& registered) {
  if (!is_plain_single_file_image(registered) || !same_source(stored, registered) ||
      stored.len != registered.len || stored.modified != registered.modified)
    return preview_refused(SOURCE_CHANGED);
  // The comparisons above only show that two records agree. This call proves the stored one
  // against the source itself, and its error is passed on as it is.
  return verify_session_source(stored);
}

ExtCheck check_ext_cancel(const ScanControl& control) {
  if (!running(control)) return recovery_refused("cancelled");
  return {};
}

ExtCheck check_ext_source(const SourceSpec& spec, const ScanControlPtr& control) {
  if (!running(*control)) return recovery_refused("cancelled or inactive");
  if (auto v = verify_session_source(spec); !v) return v;
  // A record without disks is refused, not skipped, since there is nothing to compare the present
  // set with.
  if (!spec.disks || spec.disks->empty()) return recovery_refused("source disk topology changed");
  auto disks = source_physical_disks(spec, control);
  // A failed lookup gets the same refusal as a different set; the lookup's own error is dropped.
  if (!disks || *disks != *spec.disks) return recovery_refused("source disk topology changed");
  return {};
}

}  // namespace kld::engine::ext
