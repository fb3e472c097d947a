/*
 * Turns five kinds of disk-image descriptor into compact JSON text and back. One field table per
 * kind serves both its reader and its key matcher, while the writers spell the same members by
 * hand in the same order. That order is binding: it is the layout of the array form and it shapes
 * the text that keys are made from. A member that is added, moved or renamed has to change in the
 * struct, the table and the writer together. The format tag is checked on reading and written as a
 * literal, but not stored.
 */
#include "engine/source_records/image_descriptor.h"

#include "engine/json/json_values.h"
#include "engine/json/record_support.h"

namespace kld::engine {

namespace {

// One name per list, so a reader accepts just its own kind: "vhd" given to the EWF reader fails
// with "unknown variant `vhd`, expected `ewf`". Each name must equal the literal in that kind's
// write_json, or written text no longer reads back.
constexpr std::array<std::string_view, 1> SPLIT_TAG = {"split-raw"};
constexpr std::array<std::string_view, 1> EWF_TAG = {"ewf"};
constexpr std::array<std::string_view, 1> VHD_TAG = {"vhd"};
constexpr std::array<std::string_view, 1> VHDX_TAG = {"vhdx"};
constexpr std::array<std::string_view, 1> VMDK_TAG = {"vmdk"};

std::expected<void, JsonError> read_tag(JsonReader& r, const std::array<std::string_view, 1>& t) {
  auto i = json_read_enum(r, t.data(), t.size());
  if (!i) return std::unexpected(i.error());
  // A match in a one-name list can only be that name, so the index is dropped.
  return {};
}

// The "format" member carries no data: only its tag is checked.
template <class R, std::expected<void, JsonError> (*Tag)(JsonReader&)>
ReadResult read_format(JsonReader& r, R&) {
  return Tag(r);
}

// Built by hand because the structs have no member called format for KLD_FIELD to name. With Tag
// as a template argument, each kind gets its own read_format instance, whose address fits in a
// constexpr table.
template <class R, std::expected<void, JsonError> (*Tag)(JsonReader&)>
constexpr FieldSpec<R> format_field() {
  return FieldSpec<R>{"format", Presence::Required, &read_format<R, Tag>};
}

// Row order is the array form's order. expected_size is the one Optional row in the five tables:
// text without the key reads as an empty value, the same as null. The u16 reader limits
// expected_count to 65535, but nothing here compares it with the length of backing.
constexpr std::array<FieldSpec<SplitDescriptor>, 10> SPLIT_FIELDS = {{
    format_field<SplitDescriptor, deserialize_split_format_tag>(),
    KLD_FIELD(SplitDescriptor, identity_version, Required, json_read_u32),
    KLD_FIELD(SplitDescriptor, first, Required, read_stored_path),
    KLD_FIELD(SplitDescriptor, expected_count, Required, json_read_u16),
    KLD_FIELD(SplitDescriptor, expected_size, Optional, deserialize_option_u64),
    KLD_FIELD(SplitDescriptor, logical_size, Required, json_read_u64),
    KLD_FIELD(SplitDescriptor, logical_sector_size, Required, json_read_u32),
    KLD_FIELD(SplitDescriptor, backing, Required, deserialize_backing_identities),
    KLD_FIELD(SplitDescriptor, logical_fingerprint, Required, deserialize_source_fingerprint_wire),
    KLD_FIELD(SplitDescriptor, physical_disks, Required, deserialize_disk_set),
}};

// Digests come in two spellings here: mapping_sha256 is an array of exactly 32 byte numbers and
// refuses hex text, while the fingerprint carries its digests as 64 hex digits and refuses
// uppercase.
constexpr std::array<FieldSpec<EwfDescriptor>, 10> EWF_FIELDS = {{
    format_field<EwfDescriptor, deserialize_ewf_format_tag>(),
    KLD_FIELD(EwfDescriptor, identity_version, Required, json_read_u32),
    KLD_FIELD(EwfDescriptor, path, Required, read_stored_path),
    KLD_FIELD(EwfDescriptor, backing, Required, read_backing_identity),
    KLD_FIELD(EwfDescriptor, parent_volume, Required, read_parent_volume),
    KLD_FIELD(EwfDescriptor, variant, Required, json_read_string),
    KLD_FIELD(EwfDescriptor, chunk_size, Required, json_read_u32),
    KLD_FIELD(EwfDescriptor, logical_sector_size, Required, json_read_u32),
    KLD_FIELD(EwfDescriptor, logical_fingerprint, Required, deserialize_source_fingerprint_wire),
    KLD_FIELD(EwfDescriptor, mapping_sha256, Required, json_read_digest_array),
}};

// The sector size row must stay ahead of path, as in the struct and the writer. An array starts
// with "vhd", 1, 512 and then the path; with the row placed where the EWF table has it, 512 would
// be handed to the path reader.
constexpr std::array<FieldSpec<VhdDescriptor>, 10> VHD_FIELDS = {{
    format_field<VhdDescriptor, deserialize_vhd_format_tag>(),
    KLD_FIELD(VhdDescriptor, identity_version, Required, json_read_u32),
    KLD_FIELD(VhdDescriptor, logical_sector_size, Required, json_read_u32),
    KLD_FIELD(VhdDescriptor, path, Required, read_stored_path),
    KLD_FIELD(VhdDescriptor, backing, Required, read_backing_identity),
    KLD_FIELD(VhdDescriptor, parent_volume, Required, read_parent_volume),
    KLD_FIELD(VhdDescriptor, variant, Required, json_read_string),
    // The key must be there, also for a fixed image (then null).
    KLD_FIELD(VhdDescriptor, block_size, Required, deserialize_option_u32),
    KLD_FIELD(VhdDescriptor, logical_fingerprint, Required, deserialize_source_fingerprint_wire),
    KLD_FIELD(VhdDescriptor, mapping_sha256, Required, json_read_digest_array),
}};

// The one kind with two sector sizes, hence eleven rows. Both are Required, so the struct defaults
// of 512 never stand in for a missing key.
constexpr std::array<FieldSpec<VhdxDescriptor>, 11> VHDX_FIELDS = {{
    format_field<VhdxDescriptor, deserialize_vhdx_format_tag>(),
    KLD_FIELD(VhdxDescriptor, identity_version, Required, json_read_u32),
    KLD_FIELD(VhdxDescriptor, path, Required, read_stored_path),
    KLD_FIELD(VhdxDescriptor, backing, Required, read_backing_identity),
    KLD_FIELD(VhdxDescriptor, parent_volume, Required, read_parent_volume),
    KLD_FIELD(VhdxDescriptor, variant, Required, json_read_string),
    KLD_FIELD(VhdxDescriptor, block_size, Required, json_read_u32),
    KLD_FIELD(VhdxDescriptor, logical_sector_size, Required, json_read_u32),
    KLD_FIELD(VhdxDescriptor, physical_sector_size, Required, json_read_u32),
    KLD_FIELD(VhdxDescriptor, logical_fingerprint, Required, deserialize_source_fingerprint_wire),
    KLD_FIELD(VhdxDescriptor, mapping_sha256, Required, json_read_digest_array),
}};

// Same layout as EWF_FIELDS, with grain_size where that has chunk_size. In the array form, which
// has no keys, the tag is what tells the two apart.
constexpr std::array<FieldSpec<VmdkDescriptor>, 10> VMDK_FIELDS = {{
    format_field<VmdkDescriptor, deserialize_vmdk_format_tag>(),
    KLD_FIELD(VmdkDescriptor, identity_version, Required, json_read_u32),
    KLD_FIELD(VmdkDescriptor, path, Required, read_stored_path),
    KLD_FIELD(VmdkDescriptor, backing, Required, read_backing_identity),
    KLD_FIELD(VmdkDescriptor, parent_volume, Required, read_parent_volume),
    KLD_FIELD(VmdkDescriptor, variant, Required, json_read_string),
    KLD_FIELD(VmdkDescriptor, grain_size, Required, json_read_u32),
    KLD_FIELD(VmdkDescriptor, logical_sector_size, Required, json_read_u32),
    KLD_FIELD(VmdkDescriptor, logical_fingerprint, Required, deserialize_source_fingerprint_wire),
    KLD_FIELD(VmdkDescriptor, mapping_sha256, Required, json_read_digest_array),
}};

// The members every single-file image kind writes after its own lead: the
// file, its volume and the variant text.
template <class D>
void write_image_head(JsonOut& o, const D& v) {
  // Begins with a comma, so the caller must already have opened the object and written a member.
  o.raw(",\"path\":").path(v.path);
  o.raw(",\"backing\":");
  write_json(o, v.backing);
  o.raw(",\"parent_volume\":");
  write_json(o, v.parent_volume);
  o.raw(",\"variant\":").string(v.variant);
}

// ...and the members they end with, closing the object.
template <class D>
void write_image_tail(JsonOut& o, const D& v) {
  o.raw(",\"logical_fingerprint\":");
  write_json(o, v.logical_fingerprint);
  o.raw(",\"mapping_sha256\":").byte_array(v.mapping_sha256.data(), v.mapping_sha256.size());
  // Nothing may be written after this call; sizes special to one kind go between head and tail.
  o.raw("}");
}

}  // namespace

// The five tag readers are declared in the header, which lets the tables above take their
// addresses before these definitions.
std::expected<void, JsonError> deserialize_split_format_tag(JsonReader& r) {
  return read_tag(r, SPLIT_TAG);
}
std::expected<void, JsonError> deserialize_ewf_format_tag(JsonReader& r) {
  return read_tag(r, EWF_TAG);
}
std::expected<void, JsonError> deserialize_vhd_format_tag(JsonReader& r) {
  return read_tag(r, VHD_TAG);
}
std::expected<void, JsonError> deserialize_vhdx_format_tag(JsonReader& r) {
  return read_tag(r, VHDX_TAG);
}
std::expected<void, JsonError> deserialize_vmdk_format_tag(JsonReader& r) {
  return read_tag(r, VMDK_TAG);
}

// Closed makes an unknown key an error, and the last argument is the name shown in type errors.
// Values are not compared: an expected_count of 1000 with three backing entries reads without
// error here and is refused only by deserialize_split_descriptor.
std::expected<SplitDescriptor, JsonError> read_split_descriptor(JsonReader& r) {
  return read_as(r, SPLIT_FIELDS, RecordKind::Closed, "struct SplitDescriptor");
}
std::expected<EwfDescriptor, JsonError> read_ewf_descriptor(JsonReader& r) {
  return read_as(r, EWF_FIELDS, RecordKind::Closed, "struct EwfDescriptor");
}
std::expected<VhdDescriptor, JsonError> read_vhd_descriptor(JsonReader& r) {
  return read_as(r, VHD_FIELDS, RecordKind::Closed, "struct VhdDescriptor");
}
std::expected<VhdxDescriptor, JsonError> read_vhdx_descriptor(JsonReader& r) {
  return read_as(r, VHDX_FIELDS, RecordKind::Closed, "struct VhdxDescriptor");
}
std::expected<VmdkDescriptor, JsonError> read_vmdk_descriptor(JsonReader& r) {
  return read_as(r, VMDK_FIELDS, RecordKind::Closed, "struct VmdkDescriptor");
}

// Searches the table the reader uses, so a key's position and its array slot cannot drift apart.
// Positions differ between kinds: logical_sector_size is third for VHD, seventh for split and
// eighth for EWF.
std::expected<std::size_t, JsonError> split_descriptor_field(std::string_view key) {
  return field_position(SPLIT_FIELDS, key);
}
std::expected<std::size_t, JsonError> ewf_descriptor_field(std::string_view key) {
  return field_position(EWF_FIELDS, key);
}
std::expected<std::size_t, JsonError> visit_vhd_descriptor_field(std::string_view key) {
  return field_position(VHD_FIELDS, key);
}
std::expected<std::size_t, JsonError> vhdx_descriptor_field(std::string_view key) {
  return field_position(VHDX_FIELDS, key);
}
std::expected<std::size_t, JsonError> vmdk_descriptor_field(std::string_view key) {
  return field_position(VMDK_FIELDS, key);
}

void write_json(JsonOut& o, const SplitDescriptor& v) {
  o.raw("{\"format\":\"split-raw\",\"identity_version\":").u64(v.identity_version);
  o.raw(",\"first\":").path(v.first);
  o.raw(",\"expected_count\":").u64(v.expected_count);
  // An empty value still writes its key, as null. Text that lacked the key gains it when
  // rewritten, so equal descriptors give equal text.
  o.raw(",\"expected_size\":").opt_u64(v.expected_size);
  o.raw(",\"logical_size\":").u64(v.logical_size);
  o.raw(",\"logical_sector_size\":").u64(v.logical_sector_size);
  o.raw(",\"backing\":");
  // Segments go out in vector order, so reordering them changes the text and the key made from it.
  write_json_array(o, v.backing);
  o.raw(",\"logical_fingerprint\":");
  write_json(o, v.logical_fingerprint);
  o.raw(",\"physical_disks\":");
  write_disk_set(o, v.physical_disks);
  o.raw("}");
}

void write_json(JsonOut& o, const EwfDescriptor& v) {
  o.raw("{\"format\":\"ewf\",\"identity_version\":").u64(v.identity_version);
  write_image_head(o, v);
  o.raw(",\"chunk_size\":").u64(v.chunk_size);
  o.raw(",\"logical_sector_size\":").u64(v.logical_sector_size);
  write_image_tail(o, v);
}

void write_json(JsonOut& o, const VhdDescriptor& v) {
  o.raw("{\"format\":\"vhd\",\"identity_version\":").u64(v.identity_version);
  // Has to precede the shared head to keep its third place; the EWF, VHDX and VMDK writers put it
  // after.
  o.raw(",\"logical_sector_size\":").u64(v.logical_sector_size);
  write_image_head(o, v);
  // An empty value becomes null instead of a missing key, because the reader requires the key.
  o.raw(",\"block_size\":").opt_u64(v.block_size);
  write_image_tail(o, v);
}

void write_json(JsonOut& o, const VhdxDescriptor& v) {
  o.raw("{\"format\":\"vhdx\",\"identity_version\":").u64(v.identity_version);
  write_image_head(o, v);
  o.raw(",\"block_size\":").u64(v.block_size);
  o.raw(",\"logical_sector_size\":").u64(v.logical_sector_size);
  o.raw(",\"physical_sector_size\":").u64(v.physical_sector_size);
  write_image_tail(o, v);
}

void write_json(JsonOut& o, const VmdkDescriptor& v) {
  o.raw("{\"format\":\"vmdk\",\"identity_version\":").u64(v.identity_version);
  write_image_head(o, v);
  o.raw(",\"grain_size\":").u64(v.grain_size);
  o.raw(",\"logical_sector_size\":").u64(v.logical_sector_size);
  write_image_tail(o, v);
}

// The five cache entry points pass the value on unvalidated; a failure is reported as a cache
// stream error, not a JSON one.
std::expected<void, CacheStreamError> serialize_split_descriptor(const SplitDescriptor& v,
                                                                 CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_ewf_descriptor(const EwfDescriptor& v,
                                                               CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_vhd_descriptor(const VhdDescriptor& v,
                                                               CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_vhdx_descriptor(const VhdxDescriptor& v,
                                                                CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_vmdk_descriptor(const VmdkDescriptor& v,
                                                                CacheValueWriter& w) {
  return serialize_value(v, w);
}

}  // namespace kld::engine
