#pragma once
// recover_files, recover_salvaged and check_destination: what a recovery
// admits (under the lock), the batch that writes the admitted rows (without
// it), how the batch's outcomes are counted and how its progress reaches
// get_scan_state.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command/dispatcher.h"
#include "engine/output/destination_fences.h"
#include "engine/output/output_names.h"
#include "engine/output/output_source.h"
#include "engine/output/recovered_file_writer.h"
#include "engine/sources/disk_reservation.h"
#include "engine/store/candidate_entry.h"
#include "platform/disk_topology.h"

namespace kld::app {

inline constexpr std::string_view INVALID_RECOVERY_MODE = "Invalid recovery mode";
inline constexpr std::string_view RECOVERY_BUSY =
    "Finish or stop the current operation, or reconnect the source first";
inline constexpr std::string_view SALVAGE_BUSY =
    "Wait for the current operation or reconnect the source";
inline constexpr std::string_view NO_CANDIDATES = "No candidates";
inline constexpr std::string_view SELECT_EXISTING_DESTINATION =
    "Select an existing destination folder";
// Progress is stored at most this often while items remain.
inline constexpr std::chrono::milliseconds RECOVERY_PROGRESS_INTERVAL{100};

// The output layer of a recovery: the writers, the folder checks and the
// disk reservation, with the clock the progress is paced by. Tests replace
// any of them.
struct RecoveryServices {
  using Writer = std::function<std::expected<engine::RecoveryOutcome, std::string>(
      const store::CandidateEntry&, const std::string& destination, bool preserve,
      bool allow_same_disk, engine::ExistingFilePolicy, const engine::AskExistingFile&)>;
  Writer original;
  Writer embedded_jpeg;
  std::function<std::expected<std::string, std::string>(
      const store::CandidateEntry&, const std::string& destination, bool preserve,
      bool allow_same_disk, engine::ExistingFilePolicy, const engine::AskExistingFile&)>
      salvaged;
  // Recreates a folder row below the destination: its path, or the refusal.
  std::function<std::expected<std::string, std::string>(const store::CandidateEntry&,
                                                        const std::string& destination,
                                                        bool preserve, bool allow_same_disk)>
      directory;
  // The canonical absolute path of the destination, or the system's text.
  std::function<std::expected<std::string, std::string>(const std::string&)> canonical;
  // No room left for one more output there.
  std::function<bool(const std::string&)> destination_full;
  // Whether the folder lies on a disk of the SourceSpec's source.
  std::function<std::expected<bool, std::string>(const engine::SourceSpec&, const std::string&)>
      destination_on_source;
  // The reservation of the folder's disks, sharing `held` where it has them.
  // `source` is the session's own reservation of its source's disks: a folder
  // on one of them is refused as overlapping the source unless `held` (the
  // acknowledgement) shares it.
  std::function<std::expected<engine::DiskReservation, std::string>(
      const std::string& folder, const engine::DiskReservation* held,
      const engine::DiskReservation* source)>
      reserve_output;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The output layer of a SourceSpec as every output step sees it: its
// aliasing check, its session verification and the machine's disks.
engine::OutputSource output_source_of(std::shared_ptr<const engine::SourceSpec> spec,
                                      const kld::platform::DiskTopology& topology);
// The folder's disks reserved (output_folder_disk) under `topology`; a
// folder on a disk of `source` that `held` does not share is refused with
// `overlap` (that disk is the source's, not another program's). A folder in
// memory, on no disk, is held itself (lock_memory_folder).
std::expected<engine::DiskReservation, std::string> reserve_output_folder(
    const std::string& folder, const engine::DiskReservation* held,
    const kld::platform::DiskTopology& topology, const engine::DiskReservation* source = nullptr,
    std::string_view overlap = engine::DESTINATION_OVERLAPS_SOURCE);

// The engine's writers and checks over `topology`.
RecoveryServices system_recovery_services(const kld::platform::DiskTopology& topology);
using RecoveryServicesFor = std::function<RecoveryServices(const CommandContext&)>;

// Stores a batch's progress into the record: nothing without a request id;
// while items remain at most every 100 ms (the first interval counts from
// the batch's start); the last report always. Only into the same session and
// request.
class RecoveryProgressReporter {
 public:
  RecoveryProgressReporter(std::optional<std::string> request, std::uint64_t session, AppState app,
                           std::function<std::chrono::steady_clock::time_point()> now);
  void report(std::uint64_t processed, std::uint64_t total);

 private:
  std::optional<std::string> request_;
  std::uint64_t session_;
  AppState app_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  std::chrono::steady_clock::time_point last_;
};

// One batch over copied rows: never fails as a whole; every item becomes
// counters and at most one message (100 messages at most).
engine::RecoverySummary check_recovery_request(
    const std::vector<std::shared_ptr<const store::CandidateEntry>>& rows,
    const std::string& destination, bool preserve, bool allow_same_disk, std::string_view mode,
    engine::ExistingFilePolicy policy, const engine::AskExistingFile& ask,
    RecoveryProgressReporter& progress, const RecoveryServices& services);

void wire_recovery_commands(Dispatcher& dispatcher,
                            RecoveryServicesFor services = RecoveryServicesFor());

}  // namespace kld::app
