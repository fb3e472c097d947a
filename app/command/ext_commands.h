#pragma once
// The EXT metadata review through commands: reading the evidence of a
// registered RAW image, the preview admission and the preview range, saving
// and restoring a reference session, recovering one file onto another disk,
// and cancelling or discarding. Each passes the EXT review gate first and
// re-checks the source after every unlocked stretch.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/command/dispatcher.h"
#include "engine/ext/review/ext_scan_index.h"
#include "engine/sources/disk_reservation.h"
#include "platform/disk_topology.h"

namespace kld::app {

// A review opens only on a metadata-only report: schema 1, the partition
// asked for (`check_partition`), at most 16,384 rows, no admission granted
// anywhere. "EXT metadata review received an inadmissible report" otherwise.
std::expected<void, std::string> check_ext_report_admission(
    const engine::ext::ExtScanIndex& report, engine::ext::ExtPartitionSelection requested,
    bool check_partition);

// An encoded reply is sent only up to 33,554,432 bytes; `too_long` otherwise.
std::expected<void, std::string> check_ext_response_limit(std::size_t bytes,
                                                          std::string_view too_long);

// Not empty, at most 32,767 UTF-16 units, no NUL.
bool valid_ext_path_text(std::string_view path);

// The output's disks share none with the source's, and both are known; the
// output's disks reserved.
std::expected<engine::DiskReservation, std::string> check_ext_output_disk(
    const engine::DiskSet& output, const engine::DiskReservation& source);

// The source re-proven and its disks reserved, the output place's disks
// found and reserved apart from them.
struct PreparedExtOutput {
  engine::SourceSpec spec;
  engine::DiskReservation source_reservation;
  engine::DiskReservation output_reservation;
};
std::expected<PreparedExtOutput, std::string> prepare_ext_command_output(
    const engine::SourceSpec& spec, std::string_view location, bool session_file,
    const engine::DiskReservation* lease, const engine::ScanControlPtr& control,
    const kld::platform::DiskTopology& topology);

void wire_ext_commands(Dispatcher& dispatcher);

}  // namespace kld::app
