// One scan as the program runs it, published into a fresh session's result
// store: shared by the scan subcommand, which prints the rows, and the
// recover subcommand, which recovers them.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/records/scan_outcome.h"
#include "engine/scan/scan_driver.h"
#include "engine/scan/scan_mode.h"
#include "platform/disk_topology.h"

namespace kld::inspect {

// The SourceSpec of SOURCE as a scan registers it: a /dev block device, an
// image or Split RAW set, or a single-file RAW image.
std::expected<kld::engine::SourceSpec, std::string> scan_source_spec(const std::string& path);

// The default settings with the formats of "--formats F,...".
kld::engine::ScanSettings scan_settings_of(const std::optional<std::string>& formats);

// The environment the program scans in (the program's own), its disks
// judged by `topology`.
kld::engine::ScanEnvironment program_scan_environment(const kld::platform::DiskTopology& topology);

struct PublishedScan {
  std::shared_ptr<kld::engine::LiveScanSession> session;
  kld::engine::ScanControlPtr control;
  std::expected<kld::engine::ScanOutcome, std::string> result;
  kld::engine::ScanFinalState final_state;
  std::vector<std::string> messages;  // the phase messages, in order
};

PublishedScan run_published_scan(const kld::engine::SourceSpec& spec, kld::engine::ScanMode mode,
                                 const kld::engine::ScanSettings& settings,
                                 const kld::engine::ScanEnvironment& env);

}  // namespace kld::inspect
