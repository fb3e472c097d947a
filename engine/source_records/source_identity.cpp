/*
 * Reads and writes the JSON records that identify a source: fingerprints, sampled digests, file
 * identities, backing stamps and the volumes and disks behind them. Each record read by key has a
 * table of fields, and its reader passes that table to read_as; nested records are reached through
 * the table, so an error deep inside fails the whole record. Digests that arrive as text and disk
 * sets get extra checks after parsing. The writers emit the same keys by hand, so a table and its
 * write_json must be changed together. The serialize functions at the end connect these values to
 * the cache writer.
 */
#include "engine/source_records/source_identity.h"

#include <algorithm>

#include "engine/json/json_values.h"
#include "engine/json/record_support.h"

namespace kld::engine {

namespace {

// Keeps the digest as optional text. Its form is checked later, in
// deserialize_source_fingerprint_wire.
auto read_last_text(JsonReader& r) { return deserialize_option_string(r); }

constexpr std::array<FieldSpec<SourceFingerprint>, 3> FINGERPRINT_FIELDS = {{
    KLD_FIELD(SourceFingerprint, size, Required, json_read_u64),
    KLD_FIELD(SourceFingerprint, first_mib_sha256, Required, deserialize_first_mib_sha256),
    // The key must be there even when the value is null.
    KLD_FIELD(SourceFingerprint, last_mib_sha256, Required, deserialize_last_mib_sha256),
}};

// The same three keys as FINGERPRINT_FIELDS, but the digests stay strings, so that
// parse_descriptor_sha256 can judge them and a bad one gets the descriptor's own error text.
constexpr std::array<FieldSpec<FingerprintWire>, 3> WIRE_FIELDS = {{
    KLD_FIELD(FingerprintWire, size, Required, json_read_u64),
    KLD_FIELD(FingerprintWire, first_mib_sha256, Required, json_read_string),
    KLD_FIELD(FingerprintWire, last_mib_sha256, Required, read_last_text),
}};

// The samples are read as three-element arrays by visit_sample_seq, not as objects with the keys
// of SAMPLE_FIELDS.
constexpr std::array<FieldSpec<SampledIdentity>, 3> SAMPLED_FIELDS = {{
    KLD_FIELD(SampledIdentity, size, Required, json_read_u64),
    KLD_FIELD(SampledIdentity, sector, Required, json_read_u32),
    KLD_FIELD(SampledIdentity, samples, Required, visit_sample_seq),
}};

constexpr std::array<FieldSpec<Sample>, 3> SAMPLE_FIELDS = {{
    KLD_FIELD(Sample, offset, Required, json_read_u64),
    KLD_FIELD(Sample, len, Required, json_read_u32),
    KLD_FIELD(Sample, digest, Required, json_read_digest_array),
}};

constexpr std::array<FieldSpec<FileIdentity>, 2> FILE_IDENTITY_FIELDS = {{
    KLD_FIELD(FileIdentity, volume_serial, Required, json_read_u64),
    KLD_FIELD(FileIdentity, file_id, Required, json_read_bytes16),
}};

constexpr std::array<FieldSpec<RawUsnIdentity>, 4> RAW_USN_FIELDS = {{
    KLD_FIELD(RawUsnIdentity, volume_serial, Required, json_read_u64),
    KLD_FIELD(RawUsnIdentity, file_id, Required, json_read_bytes16),
    KLD_FIELD(RawUsnIdentity, creation_time, Required, json_read_u64),
    KLD_FIELD(RawUsnIdentity, last_write_time, Required, json_read_u64),
}};

// The disks go through deserialize_disk_set, so a stamp with a repeated disk number is refused as
// a whole.
constexpr std::array<FieldSpec<BackingStamp>, 6> STAMP_FIELDS = {{
    KLD_FIELD(BackingStamp, basename, Required, json_read_string),
    KLD_FIELD(BackingStamp, bytes, Required, json_read_u64),
    KLD_FIELD(BackingStamp, creation_time, Required, json_read_u64),
    KLD_FIELD(BackingStamp, last_write_time, Required, json_read_u64),
    KLD_FIELD(BackingStamp, file, Required, read_file_identity),
    KLD_FIELD(BackingStamp, disks, Required, deserialize_disk_set),
}};

constexpr std::array<FieldSpec<BackingIdentity>, 2> BACKING_FIELDS = {{
    KLD_FIELD(BackingIdentity, stamp, Required, read_backing_stamp),
    KLD_FIELD(BackingIdentity, sampled_sha256, Required, json_read_digest_array),
}};

// Both GUID paths use read_stored_path, which refuses an embedded NUL.
constexpr std::array<FieldSpec<ParentVolume>, 4> PARENT_FIELDS = {{
    KLD_FIELD(ParentVolume, directory_guid, Required, read_stored_path),
    KLD_FIELD(ParentVolume, volume_guid, Required, read_stored_path),
    KLD_FIELD(ParentVolume, identity, Required, read_file_identity),
    KLD_FIELD(ParentVolume, disks, Required, deserialize_disk_set),
}};

// The logical sector size must be present; the other two may be left out.
constexpr std::array<FieldSpec<BlockGeometryRecord>, 3> GEOMETRY_FIELDS = {{
    KLD_FIELD(BlockGeometryRecord, logical_sector_size, Required, json_read_u32),
    KLD_FIELD(BlockGeometryRecord, physical_sector_size, Optional, deserialize_option_u32),
    KLD_FIELD(BlockGeometryRecord, alignment, Optional, deserialize_option_u32),
}};

// A capped array read element by element; the element after the cap fails.
template <class F>
auto read_capped(JsonReader& r, std::size_t cap, std::string_view expected, F&& element)
    -> decltype(json_read_list(r, element)) {
  // Looking at the token first lets a value that is not an array fail with the caller's text,
  // which names the limit.
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::Array) return std::unexpected(r.type_error(expected));
  std::size_t count = 0;
  return json_read_list(r, [&](JsonReader& rr) -> std::invoke_result_t<F, JsonReader&> {
    auto v = element(rr);
    // count holds the elements accepted before this one. With a cap of 1024, the 1024th sees 1023
    // and passes, and the 1025th sees 1024 and fails. The element is read first, so a malformed
    // one reports its own error and is not counted.
    if (v && count++ == cap) return std::unexpected(located_text(rr, COLLECTION_LIMIT_TEXT));
    return v;
  });
}

// Returns -1 for anything but 0-9 and a-f. Upper case is refused on purpose of form: a digest then
// has one accepted spelling.
int lower_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// check_virtual_descriptor uses this to refuse a backing file whose id is all zero.
bool file_id_is_zero(const FileId& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

std::expected<std::string, JsonError> read_stored_path(JsonReader& r) {
  auto p = json_read_path(r);
  if (!p) return p;
  // A JSON string can carry a NUL as an escape, and a C-style path call would stop at it and name
  // a different file.
  if (p->find('\0') != std::string::npos) {
    return std::unexpected(located_text(r, "path contains a NUL character"));
  }
  return p;
}

std::expected<Digest32, JsonError> deserialize_first_mib_sha256(JsonReader& r) {
  return read_sha256_hex(r);
}

// A null value gives an empty optional; otherwise the same digest reader as for the first MiB
// applies.
std::expected<std::optional<Digest32>, JsonError> deserialize_last_mib_sha256(JsonReader& r) {
  return read_optional(r, read_sha256_hex);
}

std::expected<SourceFingerprint, JsonError> read_source_fingerprint(JsonReader& r) {
  return read_as(r, FINGERPRINT_FIELDS, RecordKind::Open, "struct SourceFingerprint");
}

std::expected<std::optional<SourceFingerprint>, JsonError> deserialize_option_source_fingerprint(
    JsonReader& r) {
  return read_optional(r, read_source_fingerprint);
}

// Gives the raw strings only. Use deserialize_source_fingerprint_wire to get checked digests.
std::expected<FingerprintWire, JsonError> read_fingerprint_wire(JsonReader& r) {
  return read_as(r, WIRE_FIELDS, RecordKind::Closed, "struct Wire");
}

// Turns exactly 64 lower-case hex digits into 32 bytes, or returns nullopt. The length test also
// keeps the index 2 * i + 1, at most 63, inside the text.
std::optional<Digest32> parse_descriptor_sha256(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Digest32 out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = lower_hex_digit(text[2 * i]);
    const int lo = lower_hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "a3" gives 10 * 16 + 3 = 163.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

// Reads in two stages: first the record with its digests as text, then each digest through
// parse_descriptor_sha256. A digest in upper case or of the wrong length fails the record.
std::expected<SourceFingerprint, JsonError> deserialize_source_fingerprint_wire(JsonReader& r) {
  auto w = read_fingerprint_wire(r);
  if (!w) return std::unexpected(w.error());
  SourceFingerprint out;
  out.size = w->size;
  auto first = parse_descriptor_sha256(w->first_mib_sha256);
  if (!first) return std::unexpected(located_text(r, INVALID_DESCRIPTOR_DIGEST_TEXT));
  out.first_mib_sha256 = *first;
  // A null digest is valid and leaves the field empty. A text that is present must parse; it is
  // not treated as absent when it is bad.
  if (w->last_mib_sha256) {
    auto last = parse_descriptor_sha256(*w->last_mib_sha256);
    if (!last) return std::unexpected(located_text(r, INVALID_DESCRIPTOR_DIGEST_TEXT));
    out.last_mib_sha256 = *last;
  }
  return out;
}

std::expected<SampledIdentity, JsonError> read_sampled_identity(JsonReader& r) {
  return read_as(r, SAMPLED_FIELDS, RecordKind::Open, "struct SampledIdentity");
}

std::expected<std::optional<SampledIdentity>, JsonError> deserialize_option_sampled_identity(
    JsonReader& r) {
  return read_optional(r, read_sampled_identity);
}

// Reads one sample in its compact form, [offset, len, digest]. read_sample handles the form with
// named keys.
std::expected<Sample, JsonError> read_sample_element(JsonReader& r) {
  static constexpr std::string_view EXPECTED = "a tuple of size 3";
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::Array) return std::unexpected(r.type_error(EXPECTED));
  if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
  Sample s;
  bool first = true;
  std::uint64_t count = 0;
  // next_element must be asked before each value, and the one flag first is shared by all these
  // calls. An array that ends early reports how many values it had: [5,6] stops at i = 2 with a
  // count of 2.
  for (int i = 0; i < 3; ++i) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(r.located(JsonError::invalid_length(count, EXPECTED)));
    // The conditional runs just one of the three readers, so one value is consumed per pass, in
    // the order in which write_json puts them out.
    const ReadResult v = i == 0   ? read_into(r, s.offset, json_read_u64)
                         : i == 1 ? read_into(r, s.len, json_read_u32)
                                  : read_into(r, s.digest, json_read_digest_array);
    if (!v) return std::unexpected(v.error());
    ++count;
  }
  // Asked even after three good values, since this is where the end of the array is confirmed.
  auto more = r.next_element(first);
  if (!more) return std::unexpected(more.error());
  if (*more) {
    // Count the rest for the message.
    for (;;) {
      // A value is known to be waiting here, so it is skipped before asking for another. With five
      // values, count goes from 3 to 4 to 5, and the error reports 5. Broken JSON among the extras
      // returns its own error instead.
      if (auto sk = r.skip_value(); !sk) return std::unexpected(sk.error());
      ++count;
      auto m = r.next_element(first);
      if (!m) return std::unexpected(m.error());
      if (!*m) break;
    }
    return std::unexpected(r.located(JsonError::invalid_length(count, EXPECTED)));
  }
  return s;
}

// Checks the token so that a value of another type is reported as not being a sequence. The number
// of samples is not limited here.
std::expected<std::vector<Sample>, JsonError> visit_sample_seq(JsonReader& r) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::Array) return std::unexpected(r.type_error("a sequence"));
  return json_read_list(r, read_sample_element);
}

std::expected<Sample, JsonError> read_sample(JsonReader& r) {
  return read_as(r, SAMPLE_FIELDS, RecordKind::Closed, "struct Sample");
}

std::expected<FileIdentity, JsonError> read_file_identity(JsonReader& r) {
  return read_as(r, FILE_IDENTITY_FIELDS, RecordKind::Closed, "struct FileIdentity");
}

std::expected<RawUsnIdentity, JsonError> read_raw_usn_identity(JsonReader& r) {
  return read_as(r, RAW_USN_FIELDS, RecordKind::Closed, "struct RawUsnIdentity");
}

std::expected<std::optional<RawUsnIdentity>, JsonError> deserialize_option_raw_usn_identity(
    JsonReader& r) {
  return read_optional(r, read_raw_usn_identity);
}

std::expected<BackingStamp, JsonError> read_backing_stamp(JsonReader& r) {
  return read_as(r, STAMP_FIELDS, RecordKind::Closed, "struct BackingStamp");
}

// The stamp is read through read_backing_stamp, which in turn reads the file identity and the disk
// set.
std::expected<BackingIdentity, JsonError> read_backing_identity(JsonReader& r) {
  return read_as(r, BACKING_FIELDS, RecordKind::Closed, "struct BackingIdentity");
}

std::expected<ParentVolume, JsonError> read_parent_volume(JsonReader& r) {
  return read_as(r, PARENT_FIELDS, RecordKind::Closed, "struct ParentVolume");
}

std::expected<BlockGeometryRecord, JsonError> read_block_geometry(JsonReader& r) {
  return read_as(r, GEOMETRY_FIELDS, RecordKind::Open, "struct BlockGeometry");
}

// The text states the cap in words, so it has to change along with MAX_DESCRIPTOR_DISKS.
std::expected<std::vector<std::uint32_t>, JsonError> deserialize_disk_list(JsonReader& r) {
  return read_capped(r, MAX_DESCRIPTOR_DISKS, "an array of at most 1024 entries", json_read_u32);
}

// Accepts the numbers in any order but refuses repeats: [3,1] is returned as 1, 3, while [1,1] is
// an error.
std::expected<DiskSet, JsonError> deserialize_disk_set(JsonReader& r) {
  auto list = deserialize_disk_list(r);
  if (!list) return list;
  const std::size_t n = list->size();
  std::sort(list->begin(), list->end());
  // unique drops only neighbours that are equal, which is why the sort comes first. A shorter list
  // afterwards means that there was a duplicate.
  list->erase(std::unique(list->begin(), list->end()), list->end());
  // Empty for a file in memory, which lies on no disk.
  if (list->size() != n) return std::unexpected(located_text(r, INVALID_DISK_SET_TEXT));
  return list;
}

// Stops at the first entry over MAX_SPLIT_BACKING, so an oversized array is not read to its end.
// The limit in the text must follow the constant.
std::expected<std::vector<BackingIdentity>, JsonError> deserialize_backing_identities(
    JsonReader& r) {
  return read_capped(r, MAX_SPLIT_BACKING, "an array of at most 999 entries",
                     read_backing_identity);
}

std::expected<std::optional<DiskSet>, JsonError> deserialize_option_disk_list(JsonReader& r) {
  return read_optional(r, json_read_u32_list);
}

// This lookup and the two below use the same tables as the record readers, so the accepted keys
// are kept in one place. The position depends on the order of the table's rows.
std::expected<std::size_t, JsonError> raw_usn_identity_field(std::string_view key) {
  return field_position(RAW_USN_FIELDS, key);
}
std::expected<std::size_t, JsonError> backing_stamp_field(std::string_view key) {
  return field_position(STAMP_FIELDS, key);
}
std::expected<std::size_t, JsonError> parent_volume_field(std::string_view key) {
  return field_position(PARENT_FIELDS, key);
}

std::expected<DiskSet, DescriptorError> union_stamp_disks(const std::vector<BackingStamp>& stamps) {
  // A stamp without disks is a file in memory: it adds none.
  if (stamps.empty()) {
    return std::unexpected(
        DescriptorError::simple(DescriptorError::Kind::BackingTopologyUnavailable));
  }
  // Disks shared by several stamps are kept once: {2,0} and {2} give {0,2}. If no stamp has a
  // disk, the result is an empty set, which is a success, unlike an empty list of stamps.
  DiskSet out;
  for (const auto& s : stamps) out.insert(out.end(), s.disks.begin(), s.disks.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Copies out the stamps and leaves the rest to union_stamp_disks, so an empty backing list fails
// here with the same error.
std::expected<DiskSet, DescriptorError> union_backing_disks(
    const std::vector<BackingIdentity>& backing) {
  std::vector<BackingStamp> stamps;
  stamps.reserve(backing.size());
  for (const auto& b : backing) stamps.push_back(b.stamp);
  return union_stamp_disks(stamps);
}

// ---------------------------------------------------------------------------
// Writers

void write_disk_set(JsonOut& o, const DiskSet& set) {
  // A set is written ascending and once each, however it was filled.
  DiskSet sorted;
  // Points at the caller's set unless a cleaned copy is needed. sorted is declared outside the
  // block below because this pointer may refer to it until the end.
  const DiskSet* disks = &set;
  // Both tests are needed: 1, 1 counts as sorted, and only adjacent_find notices the repeat.
  if (!std::is_sorted(set.begin(), set.end()) ||
      std::adjacent_find(set.begin(), set.end()) != set.end()) {
    // The caller's set stays as it was; 3, 1, 3 is written as [1,3].
    sorted = set;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    disks = &sorted;
  }
  o.raw("[");
  for (std::size_t i = 0; i < disks->size(); ++i) {
    if (i != 0) o.raw(",");
    o.u64((*disks)[i]);
  }
  o.raw("]");
}

void write_json(JsonOut& o, const SourceFingerprint& v) {
  o.raw("{\"size\":").u64(v.size).raw(",\"first_mib_sha256\":");
  write_sha256_hex(o, v.first_mib_sha256);
  o.raw(",\"last_mib_sha256\":");
  // The key has already been written, so a missing digest becomes null. Leaving the key out would
  // make the record unreadable, as the field is required.
  if (v.last_mib_sha256) {
    write_sha256_hex(o, *v.last_mib_sha256);
  } else {
    o.null();
  }
  o.raw("}");
}

// Writes each sample as an array without keys, the form read_sample_element expects. The overload
// for a single Sample writes an object, so it cannot be used in this loop.
void write_json(JsonOut& o, const SampledIdentity& v) {
  o.raw("{\"size\":").u64(v.size).raw(",\"sector\":").u64(v.sector).raw(",\"samples\":[");
  for (std::size_t i = 0; i < v.samples.size(); ++i) {
    const auto& s = v.samples[i];
    if (i != 0) o.raw(",");
    o.raw("[").u64(s.offset).raw(",").u64(s.len).raw(",");
    o.byte_array(s.digest.data(), s.digest.size()).raw("]");
  }
  o.raw("]}");
}

// The object form, with the keys of SAMPLE_FIELDS. The digest is an array of byte values here, not
// hex text as in a fingerprint.
void write_json(JsonOut& o, const Sample& v) {
  o.raw("{\"offset\":").u64(v.offset).raw(",\"len\":").u64(v.len).raw(",\"digest\":");
  o.byte_array(v.digest.data(), v.digest.size()).raw("}");
}

void write_json(JsonOut& o, const FileIdentity& v) {
  o.raw("{\"volume_serial\":").u64(v.volume_serial).raw(",\"file_id\":");
  o.byte_array(v.file_id.data(), v.file_id.size()).raw("}");
}

void write_json(JsonOut& o, const RawUsnIdentity& v) {
  o.raw("{\"volume_serial\":").u64(v.volume_serial).raw(",\"file_id\":");
  o.byte_array(v.file_id.data(), v.file_id.size());
  o.raw(",\"creation_time\":").u64(v.creation_time);
  o.raw(",\"last_write_time\":").u64(v.last_write_time).raw("}");
}

// The file identity and the disks go through their own writers, so the disks come out ascending
// and without repeats, as deserialize_disk_set requires of them.
void write_json(JsonOut& o, const BackingStamp& v) {
  o.raw("{\"basename\":").string(v.basename);
  o.raw(",\"bytes\":").u64(v.bytes);
  o.raw(",\"creation_time\":").u64(v.creation_time);
  o.raw(",\"last_write_time\":").u64(v.last_write_time);
  o.raw(",\"file\":");
  write_json(o, v.file);
  o.raw(",\"disks\":");
  write_disk_set(o, v.disks);
  o.raw("}");
}

void write_json(JsonOut& o, const BackingIdentity& v) {
  o.raw("{\"stamp\":");
  write_json(o, v.stamp);
  o.raw(",\"sampled_sha256\":");
  o.byte_array(v.sampled_sha256.data(), v.sampled_sha256.size()).raw("}");
}

// The GUID paths are written with path rather than string, the counterpart of json_read_path in
// read_stored_path.
void write_json(JsonOut& o, const ParentVolume& v) {
  o.raw("{\"directory_guid\":").path(v.directory_guid);
  o.raw(",\"volume_guid\":").path(v.volume_guid);
  o.raw(",\"identity\":");
  write_json(o, v.identity);
  o.raw(",\"disks\":");
  write_disk_set(o, v.disks);
  o.raw("}");
}

// Both optional keys are written even when they have no value, although the reader would accept
// their absence.
void write_json(JsonOut& o, const BlockGeometryRecord& v) {
  o.raw("{\"logical_sector_size\":").u64(v.logical_sector_size);
  o.raw(",\"physical_sector_size\":").opt_u64(v.physical_sector_size);
  o.raw(",\"alignment\":").opt_u64(v.alignment);
  o.raw("}");
}

// This and the functions below give each record type a named entry point for the cache. They pass
// the result of serialize_value on unchanged, so the caller has to handle a stream error.
std::expected<void, CacheStreamError> serialize_source_fingerprint(const SourceFingerprint& v,
                                                                   CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_sampled_identity(const SampledIdentity& v,
                                                                 CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_sample(const Sample& v, CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_file_identity(const FileIdentity& v,
                                                              CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_raw_usn_identity(const RawUsnIdentity& v,
                                                                 CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_backing_stamp(const BackingStamp& v,
                                                              CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_backing_identity(const BackingIdentity& v,
                                                                 CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_parent_volume(const ParentVolume& v,
                                                              CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_block_geometry(const BlockGeometryRecord& v,
                                                               CacheValueWriter& w) {
  return serialize_value(v, w);
}

}  // namespace kld::engine
