// The records that prove a source unchanged: fingerprint, sampled identity,
// file and backing identities, parent volume, sector geometry; their one JSON
// form and its strict or lenient readers. The written text of these records
// is hashed into descriptor keys, so the writers are exact to the byte.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "engine/json/json_reader.h"
#include "engine/json/json_writer.h"
#include "engine/source_records/descriptor_error.h"
#include "zephrin/block/fingerprint.h"

namespace kld::engine {

using Digest32 = kld::base::Sha256Digest;
using FileId = std::array<std::uint8_t, 16>;
using zephrin::block::SourceFingerprint;
// Physical disk numbers, ascending, each once.
using DiskSet = std::vector<std::uint32_t>;

inline constexpr std::size_t MAX_DESCRIPTOR_DISKS = 1024;
inline constexpr std::size_t MAX_SPLIT_BACKING = 999;
inline constexpr std::string_view COLLECTION_LIMIT_TEXT =
    "Split RAW descriptor collection exceeds limit";
inline constexpr std::string_view INVALID_DISK_SET_TEXT = "Invalid Split RAW disk set";
inline constexpr std::string_view INVALID_DESCRIPTOR_DIGEST_TEXT =
    "Invalid Split RAW SHA-256 digest";

// A fingerprint as a descriptor stores it: digests still as texts.
struct FingerprintWire {
  std::uint64_t size = 0;
  std::string first_mib_sha256;
  std::optional<std::string> last_mib_sha256;
  bool operator==(const FingerprintWire&) const = default;
};

struct Sample {
  std::uint64_t offset = 0;
  std::uint32_t len = 0;
  Digest32 digest{};
  bool operator==(const Sample&) const = default;
};

struct SampledIdentity {
  std::uint64_t size = 0;
  std::uint32_t sector = 0;
  std::vector<Sample> samples;
  bool operator==(const SampledIdentity&) const = default;
};

struct FileIdentity {
  std::uint64_t volume_serial = 0;
  FileId file_id{};
  bool operator==(const FileIdentity&) const = default;
};

// A single-file RAW image: its volume and file id, and its creation and
// last-write times as Windows file times (100 ns units since 1601).
struct RawUsnIdentity {
  std::uint64_t volume_serial = 0;
  FileId file_id{};
  std::uint64_t creation_time = 0;
  std::uint64_t last_write_time = 0;
  bool operator==(const RawUsnIdentity&) const = default;
};

struct BackingStamp {
  std::string basename;
  std::uint64_t bytes = 0;
  std::uint64_t creation_time = 0;
  std::uint64_t last_write_time = 0;
  FileIdentity file;
  DiskSet disks;
  bool operator==(const BackingStamp&) const = default;
};

struct BackingIdentity {
  BackingStamp stamp;
  Digest32 sampled_sha256{};
  bool operator==(const BackingIdentity&) const = default;
};

struct ParentVolume {
  std::string directory_guid;
  std::string volume_guid;
  FileIdentity identity;
  DiskSet disks;
  bool operator==(const ParentVolume&) const = default;
};

// The stored form of a block source's geometry (physical size and alignment
// may be unknown).
struct BlockGeometryRecord {
  std::uint32_t logical_sector_size = 0;
  std::optional<std::uint32_t> physical_sector_size;
  std::optional<std::uint32_t> alignment;
  bool operator==(const BlockGeometryRecord&) const = default;
};

bool file_id_is_zero(const FileId& id);

// ---------------------------------------------------------------------------
// Readers

// A path text: any string without U+0000 (a NUL would cut the path short
// when it is handed to the system and open another file).
std::expected<std::string, JsonError> read_stored_path(JsonReader& r);

std::expected<Digest32, JsonError> deserialize_first_mib_sha256(JsonReader& r);
std::expected<std::optional<Digest32>, JsonError> deserialize_last_mib_sha256(JsonReader& r);
// Lenient; digests in either case; "last_mib_sha256" must be present.
std::expected<SourceFingerprint, JsonError> read_source_fingerprint(JsonReader& r);
std::expected<std::optional<SourceFingerprint>, JsonError> deserialize_option_source_fingerprint(
    JsonReader& r);
// Strict; digests kept as texts.
std::expected<FingerprintWire, JsonError> read_fingerprint_wire(JsonReader& r);
// 64 characters of 0-9 and a-f only; "Invalid Split RAW SHA-256 digest".
std::optional<Digest32> parse_descriptor_sha256(std::string_view text);
std::expected<SourceFingerprint, JsonError> deserialize_source_fingerprint_wire(JsonReader& r);

std::expected<SampledIdentity, JsonError> read_sampled_identity(JsonReader& r);
std::expected<std::optional<SampledIdentity>, JsonError> deserialize_option_sampled_identity(
    JsonReader& r);
// One element of "samples": only the array [offset, len, digest].
std::expected<Sample, JsonError> read_sample_element(JsonReader& r);
std::expected<std::vector<Sample>, JsonError> visit_sample_seq(JsonReader& r);
// The named form, read from in-memory text: strict object or array.
std::expected<Sample, JsonError> read_sample(JsonReader& r);

std::expected<FileIdentity, JsonError> read_file_identity(JsonReader& r);
std::expected<RawUsnIdentity, JsonError> read_raw_usn_identity(JsonReader& r);
std::expected<std::optional<RawUsnIdentity>, JsonError> deserialize_option_raw_usn_identity(
    JsonReader& r);
std::expected<BackingStamp, JsonError> read_backing_stamp(JsonReader& r);
std::expected<BackingIdentity, JsonError> read_backing_identity(JsonReader& r);
std::expected<ParentVolume, JsonError> read_parent_volume(JsonReader& r);
std::expected<BlockGeometryRecord, JsonError> read_block_geometry(JsonReader& r);

// At most 1024 numbers ("Split RAW descriptor collection exceeds limit").
std::expected<std::vector<std::uint32_t>, JsonError> deserialize_disk_list(JsonReader& r);
// No number twice ("Invalid Split RAW disk set"); ascending. Empty for a
// file in memory, which lies on no disk.
std::expected<DiskSet, JsonError> deserialize_disk_set(JsonReader& r);
// At most 999 records.
std::expected<std::vector<BackingIdentity>, JsonError> deserialize_backing_identities(
    JsonReader& r);
// Lenient sets (duplicates merged, empty allowed): SourceSpec "disks".
std::expected<std::optional<DiskSet>, JsonError> deserialize_option_disk_list(JsonReader& r);

// Key matchers of the strict records: the member's position, or the
// unknown-field error that lists the expected keys.
std::expected<std::size_t, JsonError> raw_usn_identity_field(std::string_view key);
std::expected<std::size_t, JsonError> backing_stamp_field(std::string_view key);
std::expected<std::size_t, JsonError> parent_volume_field(std::string_view key);

// The union of the stamps' disk sets (a stamp without disks, a file in
// memory, adds none); no stamps at all is "Split RAW backing topology
// unavailable".
std::expected<DiskSet, DescriptorError> union_stamp_disks(const std::vector<BackingStamp>& stamps);
std::expected<DiskSet, DescriptorError> union_backing_disks(
    const std::vector<BackingIdentity>& backing);

// ---------------------------------------------------------------------------
// Writers (one compact object each; the same bytes into any output)

void write_disk_set(JsonOut& o, const DiskSet& disks);
void write_json(JsonOut& o, const SourceFingerprint& v);
void write_json(JsonOut& o, const SampledIdentity& v);
void write_json(JsonOut& o, const Sample& v);
void write_json(JsonOut& o, const FileIdentity& v);
void write_json(JsonOut& o, const RawUsnIdentity& v);
void write_json(JsonOut& o, const BackingStamp& v);
void write_json(JsonOut& o, const BackingIdentity& v);
void write_json(JsonOut& o, const ParentVolume& v);
void write_json(JsonOut& o, const BlockGeometryRecord& v);

std::expected<void, CacheStreamError> serialize_source_fingerprint(const SourceFingerprint& v,
                                                                   CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_sampled_identity(const SampledIdentity& v,
                                                                 CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_sample(const Sample& v, CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_file_identity(const FileIdentity& v,
                                                              CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_raw_usn_identity(const RawUsnIdentity& v,
                                                                 CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_backing_stamp(const BackingStamp& v,
                                                              CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_backing_identity(const BackingIdentity& v,
                                                                 CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_parent_volume(const ParentVolume& v,
                                                              CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_block_geometry(const BlockGeometryRecord& v,
                                                               CacheValueWriter& w);

}  // namespace kld::engine
