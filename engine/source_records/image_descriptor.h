// The descriptors of disk-image sources (Split RAW, E01, VHD, VHDX, VMDK):
// what was verified when the image was opened. Closed records; their compact
// JSON text is hashed into the source's descriptor key.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/source_records/source_identity.h"

namespace kld::engine {

struct SplitDescriptor {
  std::uint32_t identity_version = 1;
  std::string first;  // canonical path of the ".001" segment
  std::uint16_t expected_count = 0;
  std::optional<std::uint64_t> expected_size;
  std::uint64_t logical_size = 0;
  std::uint32_t logical_sector_size = 512;
  std::vector<BackingIdentity> backing;  // segment order
  SourceFingerprint logical_fingerprint;
  DiskSet physical_disks;
  bool operator==(const SplitDescriptor&) const = default;
};

struct EwfDescriptor {
  std::uint32_t identity_version = 1;
  std::string path;
  BackingIdentity backing;
  ParentVolume parent_volume;
  std::string variant;
  std::uint32_t chunk_size = 0;
  std::uint32_t logical_sector_size = 512;
  SourceFingerprint logical_fingerprint;
  Digest32 mapping_sha256{};
  bool operator==(const EwfDescriptor&) const = default;
};

// The sector size stands third in this kind's order.
struct VhdDescriptor {
  std::uint32_t identity_version = 1;
  std::uint32_t logical_sector_size = 512;
  std::string path;
  BackingIdentity backing;
  ParentVolume parent_volume;
  std::string variant;
  std::optional<std::uint32_t> block_size;  // none for "fixed"
  SourceFingerprint logical_fingerprint;
  Digest32 mapping_sha256{};
  bool operator==(const VhdDescriptor&) const = default;
};

struct VhdxDescriptor {
  std::uint32_t identity_version = 1;
  std::string path;
  BackingIdentity backing;
  ParentVolume parent_volume;
  std::string variant;
  std::uint32_t block_size = 0;
  std::uint32_t logical_sector_size = 512;
  std::uint32_t physical_sector_size = 512;
  SourceFingerprint logical_fingerprint;
  Digest32 mapping_sha256{};
  bool operator==(const VhdxDescriptor&) const = default;
};

struct VmdkDescriptor {
  std::uint32_t identity_version = 1;
  std::string path;
  BackingIdentity backing;
  ParentVolume parent_volume;
  std::string variant;
  std::uint32_t grain_size = 0;
  std::uint32_t logical_sector_size = 512;
  SourceFingerprint logical_fingerprint;
  Digest32 mapping_sha256{};
  bool operator==(const VmdkDescriptor&) const = default;
};

// Format tags: the JSON string, or a one-key object with null.
std::expected<void, JsonError> deserialize_split_format_tag(JsonReader& r);
std::expected<void, JsonError> deserialize_ewf_format_tag(JsonReader& r);
std::expected<void, JsonError> deserialize_vhd_format_tag(JsonReader& r);
std::expected<void, JsonError> deserialize_vhdx_format_tag(JsonReader& r);
std::expected<void, JsonError> deserialize_vmdk_format_tag(JsonReader& r);

// Readers: object or array form, nothing validated (the validated readers
// are in descriptor_validation.h).
std::expected<SplitDescriptor, JsonError> read_split_descriptor(JsonReader& r);
std::expected<EwfDescriptor, JsonError> read_ewf_descriptor(JsonReader& r);
std::expected<VhdDescriptor, JsonError> read_vhd_descriptor(JsonReader& r);
std::expected<VhdxDescriptor, JsonError> read_vhdx_descriptor(JsonReader& r);
std::expected<VmdkDescriptor, JsonError> read_vmdk_descriptor(JsonReader& r);

// Key matchers: the member's position or the unknown-field error.
std::expected<std::size_t, JsonError> split_descriptor_field(std::string_view key);
std::expected<std::size_t, JsonError> ewf_descriptor_field(std::string_view key);
std::expected<std::size_t, JsonError> visit_vhd_descriptor_field(std::string_view key);
std::expected<std::size_t, JsonError> vhdx_descriptor_field(std::string_view key);
std::expected<std::size_t, JsonError> vmdk_descriptor_field(std::string_view key);

// Writers: every member in declaration order; they do not validate.
void write_json(JsonOut& o, const SplitDescriptor& v);
void write_json(JsonOut& o, const EwfDescriptor& v);
void write_json(JsonOut& o, const VhdDescriptor& v);
void write_json(JsonOut& o, const VhdxDescriptor& v);
void write_json(JsonOut& o, const VmdkDescriptor& v);

std::expected<void, CacheStreamError> serialize_split_descriptor(const SplitDescriptor& v,
                                                                 CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_ewf_descriptor(const EwfDescriptor& v,
                                                               CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_vhd_descriptor(const VhdDescriptor& v,
                                                               CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_vhdx_descriptor(const VhdxDescriptor& v,
                                                                CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_vmdk_descriptor(const VmdkDescriptor& v,
                                                                CacheValueWriter& w);

}  // namespace kld::engine
