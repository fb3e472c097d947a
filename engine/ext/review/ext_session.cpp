/*
 * Builds, serialises, parses and checks the session claim, and checks the paths where session
 * files lie. On the way in, read_session_claim limits the size, parses the JSON and then calls
 * validate_session_claim; check_session_backing afterwards compares the claim with a digest
 * computed anew from the source. The functions share no state and report failure as text. The
 * writer and the field table must agree on names and types, or files written here could not be
 * read back.
 */
#include "engine/ext/review/ext_session.h"

#include <array>

#include "base/ascii.h"
#include "base/utf16.h"
#include "engine/ext/volume/ext_digest.h"
#include "engine/json/json_reader.h"
#include "engine/json/json_values.h"
#include "engine/json/record_support.h"
#include "engine/paths/path_join.h"
#include "engine/source_records/source_identity.h"

namespace kld::engine::ext {

void write_json(JsonOut& o, const ExtSessionReceipt& r) {
  o.raw("{\"path\":").string(r.path);
  o.raw(",\"evidence_digest\":").string(r.evidence_digest);
  o.raw(",\"stored_bytes\":").u64(r.bytes);
  o.raw(",\"sha256\":").string(r.sha256).raw("}");
}

namespace {

using kld::engine::FieldSpec;
using kld::engine::JsonReader;

std::unexpected<std::string> refuse(std::string_view reason) {
  return std::unexpected(ext_recovery_refusal(reason));
}

// 64 digits stand for 32 bytes. Both letter cases pass, which is why check_session_backing
// compares without regard to case.
bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// partition_index is the one field that may be missing. image_bytes is read as plain text here and
// becomes a number only in validate_session_claim.
constexpr std::array<FieldSpec<SessionClaim>, 6> CLAIM_FIELDS = {{
    KLD_FIELD(SessionClaim, format, Required, kld::engine::json_read_string),
    KLD_FIELD(SessionClaim, version, Required, kld::engine::json_read_u32),
    KLD_FIELD(SessionClaim, backing_digest, Required, kld::engine::json_read_string),
    KLD_FIELD(SessionClaim, evidence_digest, Required, kld::engine::json_read_string),
    KLD_FIELD(SessionClaim, image_bytes, Required, kld::engine::json_read_string),
    KLD_FIELD(SessionClaim, partition_index, Optional, kld::engine::deserialize_option_u32),
}};

std::expected<SessionClaim, kld::engine::JsonError> parse_session_claim(std::string_view text) {
  JsonReader r(text);
  auto claim =
      kld::engine::read_as(r, CLAIM_FIELDS, kld::engine::RecordKind::Closed, "struct SessionClaim");
  if (!claim) return claim;
  // A record that was read well is not enough: finish() must succeed on the rest of the input too
  // before the claim counts as parsed.
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return claim;
}

}  // namespace

// Does not check the claim itself; the caller runs validate_session_claim first. An absent
// partition is written as null.
std::expected<std::string, std::string> write_session_claim(const SessionClaim& claim) {
  auto text = canonical_json([&](JsonOut& o) {
    o.raw("{\"format\":").string(claim.format);
    o.raw(",\"version\":").u64(claim.version);
    o.raw(",\"backing_digest\":").string(claim.backing_digest);
    o.raw(",\"evidence_digest\":").string(claim.evidence_digest);
    o.raw(",\"image_bytes\":").string(claim.image_bytes);
    o.raw(",\"partition_index\":");
    write_number_or_null(o, claim.partition_index);
    o.raw("}");
  });
  if (!text) return refuse("session serialization");
  return std::move(*text);
}

std::expected<SessionClaim, std::string> read_session_claim(std::span<const std::uint8_t> bytes) {
  // The size is tested before any parsing. Exactly 4096 bytes still pass, 4097 do not, and an
  // empty file gets the same refusal.
  if (bytes.empty() || bytes.size() > SESSION_FILE_LIMIT)
    return refuse("session exceeds size limit");
  auto claim = parse_session_claim(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!claim) return refuse("invalid reference session schema");
  // A claim returned from here has passed the value checks as well as the schema, so callers need
  // not test its digests again.
  if (auto v = validate_session_claim(*claim); !v) return std::unexpected(v.error());
  return std::move(*claim);
}

// Used for claims about to be written as well as for those read from a file, so both sides keep
// the same rules.
std::expected<std::optional<std::uint32_t>, std::string> validate_session_claim(
    const SessionClaim& claim) {
  if (claim.format != SESSION_FORMAT || claim.version != 1 ||
      !is_hex_digest(claim.backing_digest) || !is_hex_digest(claim.evidence_digest))
    return refuse("invalid reference session");
  auto bytes = parse_logical_offset(claim.image_bytes);
  if (!bytes) return std::unexpected(bytes.error());
  // An empty optional does not equal 0u, so a claim without a partition passes, partition 1 passes
  // and partition 0 is refused. An image length of "0" is refused too.
  if (*bytes == 0 || claim.partition_index == 0u) return refuse("invalid reference session");
  return claim.partition_index;
}

// Both the raw identity and the length must be known. The digest covers a two-element JSON array,
// the identity and then the length as a number; changing that form would make existing session
// files fail check_session_backing.
std::expected<std::string, std::string> ext_backing_digest(const SourceSpec& source) {
  if (!source.usn_backing) return refuse("no exact backing identity");
  if (!source.len) return refuse("no image length");
  auto digest = tagged_digest(ExtDigestTag::BackingReference, [&](JsonOut& o) {
    o.raw("[");
    kld::engine::write_json(o, *source.usn_backing);
    o.raw(",").u64(*source.len).raw("]");
  });
  if (!digest) return refuse("backing reference serialization");
  return std::move(*digest);
}

std::expected<void, std::string> check_session_backing(const SessionClaim& claim,
                                                       const SourceSpec& source) {
  auto digest = ext_backing_digest(source);
  if (!digest) return std::unexpected(digest.error());
  // A length that cannot be parsed counts as a changed image. source.len can be dereferenced below
  // because ext_backing_digest has already refused a source without one.
  auto bytes = parse_logical_offset(claim.image_bytes);
  if (!kld::base::equal_ignoring_ascii_case(claim.backing_digest, *digest) || !bytes ||
      *bytes != *source.len)
    return refuse("session backing identity changed");
  return {};
}

// The name has 8 + 24 + 21 = 53 characters for a full digest. Only the first 24 digits enter it,
// so the name does not replace the full digest kept in the claim.
std::string session_file_name(std::string_view evidence_digest) {
  return "kld-ext-" + std::string(evidence_digest.substr(0, 24)) + std::string(SESSION_SUFFIX);
}

std::expected<void, std::string> check_session_path(std::string_view path) {
  // The suffix alone, 21 bytes, is long enough to pass, and upper case such as
  // ".KLD-EXT-SESSION.JSON" is accepted.
  if (!kld::base::is_valid_utf8(path) || path.size() < SESSION_SUFFIX.size() ||
      !kld::base::ends_with_ignoring_ascii_case(path, SESSION_SUFFIX))
    return refuse("select EXT reference session file");
  return {};
}

std::expected<DiskSet, std::string> ext_preflight_probe(std::string_view path, bool session_file,
                                                        const ExtGuard& cancel,
                                                        const DiskTopology& topology) {
  std::string probe;
  if (session_file) {
    if (auto c = check_session_path(path); !c) return std::unexpected(c.error());
    probe = std::string(path);
  } else {
    // The location is opened by a file path, so a folder gets a file name appended before it is
    // probed.
    probe = join_path(path, PREFLIGHT_PROBE_NAME);
  }
  auto location = open_output_location(probe, cancel, false, topology);
  if (!location) return std::unexpected(location.error());
  // The disks are read once and then checked against the same location, so the set returned is the
  // one the check accepted.
  DiskSet disks = location->disks();
  if (auto v = verify_output_location(*location, disks, topology); !v)
    return std::unexpected(v.error());
  return disks;
}

}  // namespace kld::engine::ext
