/*
 * Reads, writes and validates the descriptor of a virtual partition: a range inside a parent
 * source, seen as a volume whose boot area may be supplied from its backup. Field tables drive the
 * reading of both records, and the writers follow the same order by hand. Parsing checks the shape
 * of the data, while validate_view_claim separately checks that offsets, sizes and digests fit
 * together. The descriptor's key is built from its written JSON, so the writers also determine
 * that key.
 */
#include "engine/source_records/virtual_partition.h"

#include "base/checked.h"
#include "engine/json/json_values.h"
#include "engine/json/record_support.h"
#include "engine/source_records/descriptor_validation.h"

namespace kld::engine {

namespace {

using EK = DescriptorError::Kind;

// The order is that of the array form. A change has to be matched in write_json for ViewClaim,
// which does not use this table.
constexpr std::array<FieldSpec<ViewClaim>, 12> VIEW_FIELDS = {{
    KLD_FIELD(ViewClaim, start, Required, json_read_u64),
    KLD_FIELD(ViewClaim, length, Required, json_read_u64),
    KLD_FIELD(ViewClaim, parent_length, Required, json_read_u64),
    KLD_FIELD(ViewClaim, geometry, Required, read_block_geometry),
    KLD_FIELD(ViewClaim, filesystem, Required, read_file_system_kind),
    KLD_FIELD(ViewClaim, boot_offset, Required, json_read_u64),
    KLD_FIELD(ViewClaim, primary_digest, Required, json_read_digest_array),
    KLD_FIELD(ViewClaim, boot_digest, Required, json_read_digest_array),
    KLD_FIELD(ViewClaim, backup_offset, Optional, deserialize_option_u64),
    KLD_FIELD(ViewClaim, backup_digest, Optional, deserialize_option_digest),
    KLD_FIELD(ViewClaim, repair_revision, Required, json_read_u32),
    KLD_FIELD(ViewClaim, patch_bytes, Required, json_read_u32),
}};

auto read_lenient_disks(JsonReader& r) { return json_read_u32_list(r); }

constexpr std::array<FieldSpec<VirtualDescriptor>, 7> VIRTUAL_FIELDS = {{
    KLD_FIELD(VirtualDescriptor, parent_path, Required, read_stored_path),
    KLD_FIELD(VirtualDescriptor, backing, Required, read_raw_usn_identity),
    KLD_FIELD(VirtualDescriptor, disks, Required, read_lenient_disks),
    KLD_FIELD(VirtualDescriptor, parent_fingerprint, Required, read_source_fingerprint),
    KLD_FIELD(VirtualDescriptor, view_fingerprint, Required, read_source_fingerprint),
    KLD_FIELD(VirtualDescriptor, view, Required, read_view_claim),
    KLD_FIELD(VirtualDescriptor, include_live, Default, json_read_bool),
}};

// Checks everything that holds whether or not the boot area is repaired. The order matters: the
// sector size is checked first because later steps divide by it, and the end of the range is
// computed with a check before anything is compared with it.
bool range_and_geometry_ok(const ViewClaim& v) {
  const std::uint64_t ls = v.geometry.logical_sector_size;
  // Leaves 512, 1024, 2048 and 4096.
  if (!kld::base::is_power_of_two(ls) || ls < 512 || ls > 4096) return false;
  if (const auto& ps = v.geometry.physical_sector_size;
      ps && (!kld::base::is_power_of_two(*ps) || *ps < ls || *ps > 4096)) {
    return false;
  }
  if (const auto& al = v.geometry.alignment;
      al && (!kld::base::is_power_of_two(*al) || *al > 65'536))
    return false;
  // At least two sectors are needed, so that a backup sector can lie apart from the first one.
  if (v.length < 2 * ls || v.start % ls != 0 || v.length % ls != 0) return false;
  const auto end = kld::base::checked_add(v.start, v.length);
  if (!end || *end > v.parent_length) return false;
  if (v.repair_revision != 1) return false;
  switch (v.filesystem) {
    case FileSystemKind::Ntfs:
    case FileSystemKind::Fat12:
    case FileSystemKind::Fat16:
    case FileSystemKind::Fat32:
    case FileSystemKind::ExFat:
      break;
    default:
      return false;
  }
  // The backup offset and digest come as a pair; one without the other is refused.
  if (v.backup_offset.has_value() != v.backup_digest.has_value()) return false;
  if (v.backup_offset) {
    const std::uint64_t b = *v.backup_offset;
    const auto sector_end = kld::base::checked_add(b, ls);
    // The backup must be a whole aligned sector after the first. For a range from 1,048,576 to
    // 2,097,152 with 512-byte sectors, the last offset accepted is 2,096,640.
    if (b <= v.start || b % ls != 0 || !sector_end || *sector_end > *end) return false;
  }
  return true;
}

}  // namespace

std::expected<ViewClaim, JsonError> read_view_claim(JsonReader& r) {
  return read_as(r, VIEW_FIELDS, RecordKind::Closed, "struct ViewClaim");
}

std::expected<VirtualDescriptor, JsonError> read_virtual_descriptor(JsonReader& r) {
  return read_as(r, VIRTUAL_FIELDS, RecordKind::Closed, "struct VirtualDescriptor");
}

// Wraps the parsed value as const, so that copies of a spec can share it. Null is an error here,
// and absence is handled by the field being marked Default in the spec's table.
std::expected<std::shared_ptr<const VirtualDescriptor>, JsonError>
deserialize_shared_virtual_descriptor(JsonReader& r) {
  auto d = read_virtual_descriptor(r);
  if (!d) return std::unexpected(d.error());
  return std::make_shared<const VirtualDescriptor>(std::move(*d));
}

// These records are closed, so an unknown key is an error, where the spec's lookup gives an empty
// optional.
std::expected<std::size_t, JsonError> view_claim_field(std::string_view key) {
  return field_position(VIEW_FIELDS, key);
}
std::expected<std::size_t, JsonError> virtual_descriptor_field(std::string_view key) {
  return field_position(VIRTUAL_FIELDS, key);
}

void write_json(JsonOut& o, const ViewClaim& v) {
  o.raw("{\"start\":").u64(v.start);
  o.raw(",\"length\":").u64(v.length);
  o.raw(",\"parent_length\":").u64(v.parent_length);
  o.raw(",\"geometry\":");
  write_json(o, v.geometry);
  o.raw(",\"filesystem\":");
  write_json(o, v.filesystem);
  o.raw(",\"boot_offset\":").u64(v.boot_offset);
  o.raw(",\"primary_digest\":").byte_array(v.primary_digest.data(), v.primary_digest.size());
  o.raw(",\"boot_digest\":").byte_array(v.boot_digest.data(), v.boot_digest.size());
  o.raw(",\"backup_offset\":").opt_u64(v.backup_offset);
  o.raw(",\"backup_digest\":");
  if (v.backup_digest) {
    o.byte_array(v.backup_digest->data(), v.backup_digest->size());
  } else {
    o.null();
  }
  o.raw(",\"repair_revision\":").u64(v.repair_revision);
  o.raw(",\"patch_bytes\":").u64(v.patch_bytes).raw("}");
}

void write_json(JsonOut& o, const VirtualDescriptor& v) {
  o.raw("{\"parent_path\":").path(v.parent_path);
  o.raw(",\"backing\":");
  write_json(o, v.backing);
  o.raw(",\"disks\":");
  write_disk_set(o, v.disks);
  o.raw(",\"parent_fingerprint\":");
  write_json(o, v.parent_fingerprint);
  o.raw(",\"view_fingerprint\":");
  write_json(o, v.view_fingerprint);
  o.raw(",\"view\":");
  write_json(o, v.view);
  // Written only when true; a missing member reads as false, so the value survives, and
  // descriptors without it keep the same text and key.
  if (v.include_live) o.raw(",\"include_live\":true");
  o.raw("}");
}

std::expected<void, CacheStreamError> serialize_view_claim(const ViewClaim& v,
                                                           CacheValueWriter& w) {
  return serialize_value(v, w);
}

std::expected<void, CacheStreamError> serialize_virtual_descriptor(const VirtualDescriptor& v,
                                                                   CacheValueWriter& w) {
  return serialize_value(v, w);
}

// An exFAT boot region is 12 sectors, or 6144 bytes at 512 per sector; the other kinds count a
// single sector.
std::uint64_t view_boot_region_length(const ViewClaim& v) {
  const std::uint64_t ls = v.geometry.logical_sector_size;
  return v.filesystem == FileSystemKind::ExFat ? 12 * ls : ls;
}

// Accepts two states. If boot_offset is the start of the range, the primary boot area is in use
// and nothing is patched. Otherwise the boot area comes from the backup, and the patch must cover
// the whole boot region. The two cannot be confused, because a backup offset equal to the start
// was already refused.
std::expected<void, DescriptorError> validate_view_claim(const ViewClaim& v) {
  const auto of = DescriptorKind::Virtual;
  if (!range_and_geometry_ok(v))
    return std::unexpected(DescriptorError(EK::ViewRangeOrGeometry, of));
  const std::uint64_t patch = view_boot_region_length(v);
  if (v.boot_offset == v.start) {
    // A backup may still be recorded here; it is simply not the one in use.
    if (v.patch_bytes != 0 || v.primary_digest != v.boot_digest) {
      return std::unexpected(DescriptorError(EK::ViewPrimaryBoot, of));
    }
    return {};
  }
  const auto patch_end = kld::base::checked_add(v.boot_offset, patch);
  // The range check asked for one backup sector, but here the whole region must fit. With 512-byte
  // sectors and a range ending at 2,097,152, an exFAT backup can start no later than 2,091,008.
  // The sum of start and length cannot wrap, since it was checked above. The primary digest is
  // left free to differ.
  const bool ok = v.patch_bytes == patch && v.backup_offset && *v.backup_offset == v.boot_offset &&
                  v.backup_digest && *v.backup_digest == v.boot_digest && patch_end &&
                  *patch_end <= v.start + v.length;
  if (!ok) return std::unexpected(DescriptorError(EK::ViewBackupRepair, of));
  return {};
}

// Does not validate the descriptor. A failed write, such as a path that is not UTF-8, is returned
// as a DescriptorError and gives no key.
std::expected<std::string, DescriptorError> virtual_descriptor_json(const VirtualDescriptor& d) {
  auto text = json_text([&](JsonOut& o) { write_json(o, d); });
  if (!text) return std::unexpected(DescriptorError::write(text.error()));
  return descriptor_key_of_text("virtual-v9-", *text);
}

}  // namespace kld::engine
