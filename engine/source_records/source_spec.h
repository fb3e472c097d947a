// The SourceSpec (how a scanned source is reopened and proven unchanged),
// with its JSON form.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/source_records/image_descriptor.h"
#include "engine/source_records/source_identity.h"
#include "engine/source_records/virtual_partition.h"

namespace kld::engine {

// Held in memory beside a SourceSpec by the acquisition side; never written.
struct MappedAcquisitionSource;
// The scan's unreadable ranges (engine/records/unreadable_range_set.h).
class UnreadableRangeSet;

struct SourceSpec {
  std::string path;
  bool image = false;
  bool volume = false;
  std::optional<std::uint64_t> len;
  // Last-write time of a single image file as a Windows file time (100 ns
  // units since 1601-01-01 UTC).
  std::optional<std::uint64_t> modified;
  std::optional<DiskSet> disks;
  std::optional<SourceFingerprint> fingerprint;
  std::optional<SampledIdentity> sampled_identity;
  std::optional<std::string> fingerprint_error;
  std::optional<RawUsnIdentity> usn_backing;
  // Shared: copies of a SourceSpec see the one descriptor.
  std::shared_ptr<const VirtualDescriptor> virtual_partition;
  std::shared_ptr<const SplitDescriptor> split;
  std::shared_ptr<const VhdDescriptor> vhd;
  std::shared_ptr<const VhdxDescriptor> vhdx;
  std::shared_ptr<const VmdkDescriptor> vmdk;
  std::shared_ptr<const EwfDescriptor> ewf;

  // In memory only.
  std::shared_ptr<const MappedAcquisitionSource> mapped_acquisition;
  std::shared_ptr<const UnreadableRangeSet> unreadable_ranges;
  std::optional<Digest32> mapped_acquisition_digest;
  bool virtual_reconnect_verified = false;
  bool split_reconnect_verified = false;
  bool vhd_reconnect_verified = false;
  bool vhdx_reconnect_verified = false;
  bool vmdk_reconnect_verified = false;
  bool ewf_reconnect_verified = false;

  // Descriptors compare by value, the in-memory handles by identity.
  bool operator==(const SourceSpec& other) const;
};

// Windows file time of 1970-01-01 00:00:00 UTC.
inline constexpr std::uint64_t UNIX_EPOCH_FILE_TIME = 116'444'736'000'000'000;

// {"secs_since_epoch":S,"nanos_since_epoch":N} (or [S,N]) as a file time;
// whole nanoseconds carry into seconds; every step is checked before it can
// overflow ("overflow deserializing SystemTime epoch offset" and
// "overflow deserializing SystemTime").
std::expected<std::optional<std::uint64_t>, JsonError> deserialize_option_system_time(
    JsonReader& r);
// A time before 1970 cannot be written ("SystemTime must be later than
// UNIX_EPOCH").
void write_system_time(JsonOut& o, std::uint64_t file_time);

std::expected<SourceSpec, JsonError> read_source_spec(JsonReader& r);
// An open record: the member's position, or none for a key that is skipped.
std::optional<std::size_t> visit_source_spec_field(std::string_view key);

// Every image descriptor is validated before it is written; a failure ends
// the write with the validator's message.
void write_json(JsonOut& o, const SourceSpec& v);
std::expected<void, CacheStreamError> serialize_source_spec(const SourceSpec& v,
                                                            CacheValueWriter& w);
// The header value "spec" under the header budget.
std::expected<void, CacheStreamError> write_cache_source_spec(OutputBuffer& out,
                                                              const SourceSpec& v);

}  // namespace kld::engine
