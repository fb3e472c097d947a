// A virtual partition as a source: a found candidate turned into a SourceSpec
// that carries a VirtualDescriptor, the re-proof of its claim against the
// parent's current bytes, the check of the parent file before every use, and
// the reader over the locked parent. Every step reads the evidence again
// rather than trusting the search.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/source_records/source_spec.h"
#include "engine/sources/lost_partition_search.h"
#include "engine/sources/scan_control.h"
#include "platform/disk_topology.h"
#include "zephrin/block/block_source.h"

namespace kld::engine {

// The value is 72 MiB: 72 * 1,048,576 = 75,497,472. The digit separators are decimal thousands, so
// the binary size does not show in the literal.
inline constexpr std::uint64_t VIRTUAL_REREAD_BUDGET = 75'497'472;
// The count is a plain integer, not a std::chrono duration, so the unit exists in the name alone
// and any code that builds a deadline from it has to supply the seconds itself.
inline constexpr std::uint64_t VIRTUAL_REREAD_SECONDS = 30;

// The texts from here on are string_view constants, while the functions below return std::string
// errors. A string_view does not convert implicitly, so returning one takes an explicit
// std::string.
inline constexpr std::string_view VIRTUAL_REQUIRES_RESERVATION =
    "Virtual partition requires the exact live backing reservation";
inline constexpr std::string_view SEARCH_MUST_BE_REPEATED =
    "Cancelled or faulted partition search must be repeated";
inline constexpr std::string_view CANDIDATE_UNAVAILABLE = "Partition candidate unavailable";
inline constexpr std::string_view ACKNOWLEDGE_CONFLICT =
    "Acknowledge overlapping or possibly embedded partition evidence";
inline constexpr std::string_view CANDIDATE_NOT_VERIFIED =
    "Partition candidate is not a verified complete virtual volume";
inline constexpr std::string_view VIRTUAL_PARENT_CHANGED = "Virtual partition parent changed";
inline constexpr std::string_view VIRTUAL_GEOMETRY_CHANGED =
    "Virtual partition source geometry changed";
inline constexpr std::string_view VIRTUAL_EVIDENCE_UNAVAILABLE =
    "Virtual partition evidence unavailable";
inline constexpr std::string_view VIRTUAL_EVIDENCE_CHANGED =
    "Virtual partition boot or repair evidence changed";
inline constexpr std::string_view VIRTUAL_BACKING_CHANGED = "Virtual partition backing changed";
inline constexpr std::string_view VIRTUAL_BACKING_FILE_CHANGED =
    "Virtual partition backing file changed";
inline constexpr std::string_view VIRTUAL_PARENT_FINGERPRINT_CHANGED =
    "Virtual partition parent fingerprint changed";
inline constexpr std::string_view VIRTUAL_FINGERPRINT_CHANGED =
    "Virtual partition fingerprint changed";
inline constexpr std::string_view VIRTUAL_BACKUP_CHANGED = "Virtual backup changed";

// The two flags sit side by side and have the same type, so swapping them compiles without a
// warning. Check their order at each call.
std::expected<SourceSpec, std::string> select_lost_partition_candidate(
    const PartitionSearchOutcome& outcome, std::size_t index, bool acknowledge_conflict,
    bool include_live, const DiskSet& locked_disks, const ScanControlPtr& control,
    const kld::platform::DiskTopology& topology = kld::platform::system_disk_topology());

// This is the one function here that takes no topology: its inputs are the reader, the claim and
// the control it is handed.
std::expected<zephrin::block::SharedSource, std::string> reopen_view_from_claim(
    const zephrin::block::SharedSource& reader, const ViewClaim& claim,
    const ScanControlPtr& control);

// Success carries no value, so the caller has to test the result itself. An error holds the text
// of the reason.
std::expected<void, std::string> verify_virtual_partition_backing(
    const VirtualDescriptor& descriptor, const SourceSpec& spec,
    const kld::platform::DiskTopology& topology = kld::platform::system_disk_topology());

// The topology defaults to the system's own, and a caller that passes another to one of these
// functions should pass the same one to the others, or they will look at different disks.
std::expected<zephrin::block::SharedSource, std::string> open_virtual_partition_reader(
    const VirtualDescriptor& descriptor, const SourceSpec& spec, const ScanControlPtr& control,
    const kld::platform::DiskTopology& topology = kld::platform::system_disk_topology());

}  // namespace kld::engine
