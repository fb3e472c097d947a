// A virtual partition: the claim that a byte range of a single-file RAW image
// holds a file system (with the boot-region digests it rests on and the
// repair that makes it readable), and the descriptor binding that claim to
// its parent file. Closed records; the descriptor's compact JSON text is the
// session identity of the virtual partition.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/records/fs_records.h"
#include "engine/source_records/descriptor_error.h"
#include "engine/source_records/source_identity.h"

namespace kld::engine {

struct ViewClaim {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::uint64_t parent_length = 0;
  BlockGeometryRecord geometry;
  FileSystemKind filesystem = FileSystemKind::Unknown;
  std::uint64_t boot_offset = 0;
  Digest32 primary_digest{};
  Digest32 boot_digest{};
  std::optional<std::uint64_t> backup_offset;
  std::optional<Digest32> backup_digest;
  std::uint32_t repair_revision = 1;
  std::uint32_t patch_bytes = 0;
  bool operator==(const ViewClaim&) const = default;
};

struct VirtualDescriptor {
  std::string parent_path;
  RawUsnIdentity backing;
  DiskSet disks;
  SourceFingerprint parent_fingerprint;
  SourceFingerprint view_fingerprint;
  ViewClaim view;
  bool include_live = false;
  bool operator==(const VirtualDescriptor&) const = default;
};

// A repair never lays more than twelve 4096-byte sectors over the view.
inline constexpr std::uint32_t MAX_VIEW_PATCH_BYTES = 49'152;

std::expected<ViewClaim, JsonError> read_view_claim(JsonReader& r);
std::expected<VirtualDescriptor, JsonError> read_virtual_descriptor(JsonReader& r);
// Reads (without checking) into a shared value; null is refused.
std::expected<std::shared_ptr<const VirtualDescriptor>, JsonError>
deserialize_shared_virtual_descriptor(JsonReader& r);
std::expected<std::size_t, JsonError> view_claim_field(std::string_view key);
std::expected<std::size_t, JsonError> virtual_descriptor_field(std::string_view key);

void write_json(JsonOut& o, const ViewClaim& v);
void write_json(JsonOut& o, const VirtualDescriptor& v);
std::expected<void, CacheStreamError> serialize_view_claim(const ViewClaim& v, CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_virtual_descriptor(const VirtualDescriptor& v,
                                                                   CacheValueWriter& w);

// Length of the boot region a claim rests on: twelve sectors for exFAT, one
// otherwise.
std::uint64_t view_boot_region_length(const ViewClaim& v);
// The claim's own invariants: range and geometry, then the primary or the
// backup repair claim.
std::expected<void, DescriptorError> validate_view_claim(const ViewClaim& v);
// "virtual-v9-" + SHA-256 hex of the compact JSON + ":" (no check here).
std::expected<std::string, DescriptorError> virtual_descriptor_json(const VirtualDescriptor& d);

}  // namespace kld::engine
