/*
 * Turns a SourceSpec into JSON and back, and compares two of them. Reading is driven by a field
 * table that supplies the object keys, the order of the array form and the field positions.
 * Writing is spelled out by hand in the same order, so the two have to be changed together.
 * Modification times are converted between a seconds-and-nanoseconds pair and a Windows file time,
 * with range checks in both directions. A write error is recorded on the JsonOut and comes back
 * from the call that produces the text, while read errors are returned directly.
 */
#include "engine/source_records/source_spec.h"

#include <limits>

#include "base/checked.h"
#include "engine/json/json_values.h"
#include "engine/json/record_support.h"
#include "engine/source_records/descriptor_validation.h"

namespace kld::engine {

namespace {

// Holds the pair as parsed, before any carry, so nanos_since_epoch may still amount to a second or
// more.
struct EpochTime {
  std::uint64_t secs_since_epoch = 0;
  std::uint32_t nanos_since_epoch = 0;
};

constexpr std::array<FieldSpec<EpochTime>, 2> TIME_FIELDS = {{
    KLD_FIELD(EpochTime, secs_since_epoch, Required, json_read_u64),
    KLD_FIELD(EpochTime, nanos_since_epoch, Required, json_read_u32),
}};

constexpr std::uint64_t NANOS_PER_SECOND = 1'000'000'000;
constexpr std::uint64_t FILE_TIME_UNITS_PER_SECOND = 10'000'000;

std::expected<std::uint64_t, JsonError> read_system_time(JsonReader& r) {
  auto t = read_as(r, TIME_FIELDS, RecordKind::Closed, "struct SystemTime");
  if (!t) return std::unexpected(t.error());
  std::uint64_t secs = t->secs_since_epoch;
  std::uint64_t nanos = t->nanos_since_epoch;
  // The nanoseconds were read as 32 bits, so at most 4 seconds carry. From 0 s and 1000000050 ns,
  // one second moves over and 50 ns stay. The addition overflows only when secs is already next to
  // the 64-bit limit, and that case has its own message.
  if (nanos >= NANOS_PER_SECOND) {
    auto carried = kld::base::checked_add(secs, nanos / NANOS_PER_SECOND);
    if (!carried) {
      return std::unexpected(located_text(r, "overflow deserializing SystemTime epoch offset"));
    }
    secs = *carried;
    nanos %= NANOS_PER_SECOND;
  }
  // Checked before each step: seconds far in the future would wrap the
  // multiplication long before the sum passes the signed range.
  const auto units = kld::base::checked_mul(secs, FILE_TIME_UNITS_PER_SECOND);
  // The division drops what is below 100 ns: 123456789 becomes 1234567 units. A failed step hands
  // nullopt down the chain, so the single test after the last step covers all of them.
  const auto since_epoch = units ? kld::base::checked_add(*units, nanos / 100) : std::nullopt;
  const auto file_time =
      since_epoch ? kld::base::checked_add(*since_epoch, UNIX_EPOCH_FILE_TIME) : std::nullopt;
  // The result is unsigned but must still fit a signed 64-bit value; 910692730085 s with 477580700
  // ns lands exactly on that maximum.
  if (!file_time ||
      *file_time > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(located_text(r, "overflow deserializing SystemTime"));
  }
  return *file_time;
}

// The order here is the order of the array form and the source of the positions given by
// visit_source_spec_field, so inserting a member in the middle changes the meaning of stored
// arrays. Optional members may be missing from an object but still need their place in an array,
// which is why the array form has at least nine elements.
constexpr std::array<FieldSpec<SourceSpec>, 16> SPEC_FIELDS = {{
    KLD_FIELD(SourceSpec, path, Required, read_stored_path),
    KLD_FIELD(SourceSpec, image, Required, json_read_bool),
    KLD_FIELD(SourceSpec, volume, Required, json_read_bool),
    KLD_FIELD(SourceSpec, len, Optional, deserialize_option_u64),
    KLD_FIELD(SourceSpec, modified, Optional, deserialize_option_system_time),
    KLD_FIELD(SourceSpec, disks, Optional, deserialize_option_disk_list),
    KLD_FIELD(SourceSpec, fingerprint, Optional, deserialize_option_source_fingerprint),
    KLD_FIELD(SourceSpec, sampled_identity, Optional, deserialize_option_sampled_identity),
    KLD_FIELD(SourceSpec, fingerprint_error, Optional, deserialize_option_string),
    // The last seven may be left off the end of the array form.
    KLD_FIELD(SourceSpec, usn_backing, Default, deserialize_option_raw_usn_identity),
    KLD_FIELD(SourceSpec, virtual_partition, Default, deserialize_shared_virtual_descriptor),
    KLD_FIELD(SourceSpec, split, Default, deserialize_split_descriptor),
    KLD_FIELD(SourceSpec, vhd, Default, deserialize_vhd_descriptor),
    KLD_FIELD(SourceSpec, vhdx, Default, deserialize_vhdx_descriptor),
    KLD_FIELD(SourceSpec, vmdk, Default, deserialize_vmdk_descriptor),
    KLD_FIELD(SourceSpec, ewf, Default, deserialize_ewf_descriptor),
}};

// Two nulls are equal, one null is unequal to anything present, and two separate descriptors are
// compared by content. The pointer test first spares the deep comparison for copies that share a
// descriptor.
template <class T>
bool same_value(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
  if (a == b) return true;
  return a && b && *a == *b;
}

// Writes a present descriptor after its validator passed.
template <class D, class V>
void write_checked(JsonOut& o, std::string_view key, const std::shared_ptr<const D>& d,
                   V&& validate) {
  // An absent descriptor leaves out its key as well, because the readers of these members refuse
  // null.
  if (!d) return;
  if (auto v = validate(*d); !v) {
    o.fail(CacheStreamError::with_message(v.error().message()));
    return;
  }
  o.raw(",\"").raw(key).raw("\":");
  write_json(o, *d);
}

}  // namespace

// The in-memory members take part too, so a spec with a reconnect flag set is unequal to the same
// spec read back from JSON, where the flag is false. The list is kept by hand: a new member is
// ignored by the comparison until it is added here.
bool SourceSpec::operator==(const SourceSpec& o) const {
  return path == o.path && image == o.image && volume == o.volume && len == o.len &&
         modified == o.modified && disks == o.disks && fingerprint == o.fingerprint &&
         sampled_identity == o.sampled_identity && fingerprint_error == o.fingerprint_error &&
         usn_backing == o.usn_backing && same_value(virtual_partition, o.virtual_partition) &&
         same_value(split, o.split) && same_value(vhd, o.vhd) && same_value(vhdx, o.vhdx) &&
         same_value(vmdk, o.vmdk) && same_value(ewf, o.ewf) &&
         mapped_acquisition == o.mapped_acquisition && unreadable_ranges == o.unreadable_ranges &&
         mapped_acquisition_digest == o.mapped_acquisition_digest &&
         virtual_reconnect_verified == o.virtual_reconnect_verified &&
         split_reconnect_verified == o.split_reconnect_verified &&
         vhd_reconnect_verified == o.vhd_reconnect_verified &&
         vhdx_reconnect_verified == o.vhdx_reconnect_verified &&
         vmdk_reconnect_verified == o.vmdk_reconnect_verified &&
         ewf_reconnect_verified == o.ewf_reconnect_verified;
}

std::expected<std::optional<std::uint64_t>, JsonError> deserialize_option_system_time(
    JsonReader& r) {
  return read_optional(r, read_system_time);
}

void write_system_time(JsonOut& o, std::uint64_t file_time) {
  // Without this test the subtraction below would wrap to a huge time.
  if (file_time < UNIX_EPOCH_FILE_TIME) {
    o.fail(CacheStreamError::with_message("SystemTime must be later than UNIX_EPOCH"));
    return;
  }
  const std::uint64_t since = file_time - UNIX_EPOCH_FILE_TIME;
  o.raw("{\"secs_since_epoch\":").u64(since / FILE_TIME_UNITS_PER_SECOND);
  // The remainder is below 10,000,000 units, so the nanoseconds stay below one second. For
  // 12,345,678,900 units after the epoch this writes 1234 s and 567890000 ns, which reads back to
  // the same file time.
  o.raw(",\"nanos_since_epoch\":").u64(since % FILE_TIME_UNITS_PER_SECOND * 100).raw("}");
}

// Unknown members are skipped because the record is open, so they are lost when the spec is
// written again.
std::expected<SourceSpec, JsonError> read_source_spec(JsonReader& r) {
  return read_as(r, SPEC_FIELDS, RecordKind::Open, "struct SourceSpec");
}

std::optional<std::size_t> visit_source_spec_field(std::string_view key) {
  return open_field_position(SPEC_FIELDS, key);
}
// The first nine members are written even when empty, as null where optional, and the last seven
// only when present. Keys follow the order of SPEC_FIELDS.
void write_json(JsonOut& o, const SourceSpec& v) {
  o.raw("{\"path\":").path(v.path);
  o.raw(",\"image\":").boolean(v.image);
  o.raw(",\"volume\":").boolean(v.volume);
  o.raw(",\"len\":").opt_u64(v.len);
  o.raw(",\"modified\":");
  if (v.modified) {
    write_system_time(o, *v.modified);
  } else {
    o.null();
  }
  o.raw(",\"disks\":");
  if (v.disks) {
    write_disk_set(o, *v.disks);
  } else {
    o.null();
  }
  o.raw(",\"fingerprint\":");
  write_json_or_null(o, v.fingerprint);
  o.raw(",\"sampled_identity\":");
  write_json_or_null(o, v.sampled_identity);
  o.raw(",\"fingerprint_error\":").opt_string(v.fingerprint_error);
  if (v.usn_backing) {
    o.raw(",\"usn_backing\":");
    write_json(o, *v.usn_backing);
  }
  if (v.virtual_partition) {
    o.raw(",\"virtual_partition\":");
    write_json(o, *v.virtual_partition);
  }
  write_checked(o, "split", v.split,
                [](const SplitDescriptor& d) { return validate_split_descriptor(d); });
  write_checked(o, "vhd", v.vhd, [](const VhdDescriptor& d) { return validate_vhd_descriptor(d); });
  write_checked(o, "vhdx", v.vhdx,
                [](const VhdxDescriptor& d) { return validate_vhdx_descriptor(d); });
  write_checked(o, "vmdk", v.vmdk,
                [](const VmdkDescriptor& d) { return validate_vmdk_descriptor(d); });
  write_checked(o, "ewf", v.ewf, [](const EwfDescriptor& d) { return validate_ewf_descriptor(d); });
  o.raw("}");
}

std::expected<void, CacheStreamError> serialize_source_spec(const SourceSpec& v,
                                                            CacheValueWriter& w) {
  return serialize_value(v, w);
}

std::expected<void, CacheStreamError> write_cache_source_spec(OutputBuffer& out,
                                                              const SourceSpec& v) {
  CacheValueWriter w(out, CACHE_HEADER_VALUE_BUDGET);
  return serialize_source_spec(v, w);
}

}  // namespace kld::engine
