// The reference session file of an EXT review: a small claim, not evidence,
// that binds the exact RAW image (its raw identity and length), the evidence
// document (its digest) and the partition, so that a restore can rebuild the
// evidence from the same image and prove that nothing changed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/ext/review/ext_output.h"
#include "engine/json/json_writer.h"
#include "engine/source_records/source_spec.h"

namespace kld::engine::ext {

inline constexpr std::string_view SESSION_FORMAT = "kld-ext-review";
inline constexpr std::string_view SESSION_SUFFIX = ".kld-ext-session.json";
inline constexpr std::string_view PREFLIGHT_PROBE_NAME = "kld-ext-preflight.bin";
inline constexpr std::size_t SESSION_FILE_LIMIT = 4096;

struct SessionClaim {
  std::string format;
  std::uint32_t version = 0;
  std::string backing_digest;
  std::string evidence_digest;
  std::string image_bytes;
  std::optional<std::uint32_t> partition_index;
  bool operator==(const SessionClaim&) const = default;
};

struct ExtSessionReceipt {
  std::string path;
  std::string evidence_digest;
  std::string sha256;
  std::uint64_t bytes = 0;
};

// The receipt's object: path, evidence_digest, stored_bytes (a number),
// sha256.
void write_json(JsonOut& o, const ExtSessionReceipt& receipt);

// The claim's own compact JSON, the whole content of a session file.
std::expected<std::string, std::string> write_session_claim(const SessionClaim& claim);
// The checked claim of a file's bytes.
std::expected<SessionClaim, std::string> read_session_claim(std::span<const std::uint8_t> bytes);
// The claim's partition index, or why the claim is refused.
std::expected<std::optional<std::uint32_t>, std::string> validate_session_claim(
    const SessionClaim& claim);

// The tagged digest of the image's raw identity and length, 64 lowercase hex.
std::expected<std::string, std::string> ext_backing_digest(const SourceSpec& source);
// The claim names this very image.
std::expected<void, std::string> check_session_backing(const SessionClaim& claim,
                                                       const SourceSpec& source);

// "kld-ext-" + 24 digits of the evidence digest + the session suffix.
std::string session_file_name(std::string_view evidence_digest);
// A session path chosen for restore: at least 21 bytes of valid UTF-8 whose
// lower case ends in the session suffix.
std::expected<void, std::string> check_session_path(std::string_view path);

// The disks of the place a folder (probed by a name that is never created)
// or a session file lies on, checked by the output path rules.
std::expected<DiskSet, std::string> ext_preflight_probe(
    std::string_view path, bool session_file, const ExtGuard& cancel,
    const DiskTopology& topology = kld::platform::system_disk_topology());

}  // namespace kld::engine::ext
