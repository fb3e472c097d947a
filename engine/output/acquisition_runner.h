// Imaging a failing source: the copy pass block by block, each block
// checkpointed in the map before the next is read; the retry pass over the
// failed blocks, halving the read down to single sectors and giving a sector
// up after a fixed number of failed attempts; the stops (done, a budget, the
// user, a source that is gone); the new-run and resume sequences; and the
// worker thread that runs one acquisition and reports to a status sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/output/acquisition_map.h"
#include "engine/output/acquisition_preflight.h"
#include "engine/sources/disk_reservation.h"
#include "engine/sources/scan_control.h"

namespace kld::engine {

enum class AcquisitionOutcome : std::uint8_t {
  Complete = 0,
  Incomplete = 1,
  Cancelled = 2,
  SourceUnavailable = 3,
  ReadErrorLimit = 4,
  RetryBudget = 5,
  TimeBudget = 6,
  MapLimit = 7,
};

// "complete", "incomplete", "cancelled", "source_unavailable",
// "read_error_limit", "retry_budget", "time_budget", "map_limit".
std::string_view acquisition_outcome_word(AcquisitionOutcome outcome);

struct AcquisitionRunResult {
  AcquisitionProgress progress;
  AcquisitionOutcome outcome = AcquisitionOutcome::Complete;
};

enum class RetryMode : std::uint8_t { Off = 0, On = 1, AsStored = 2 };

inline constexpr std::uint64_t MAX_RETRY_READS = 262'144;
// Failed reads in a row that end a run: more than this many.
inline constexpr std::uint32_t MAX_CONSECUTIVE_FAILURES = 15;
// Records between two checks of the memory reserve.
inline constexpr std::uint64_t RUN_MEMORY_CHECK_STEP = 1'024;

inline constexpr std::string_view RESERVATION_CHANGED_TEXT = "Acquisition disk reservation changed";
inline constexpr std::string_view CAPACITY_OVERFLOW_TEXT = "Acquisition capacity overflow";
inline constexpr std::string_view NEW_SPACE_TEXT =
    "Insufficient space for acquisition image and map";
inline constexpr std::string_view RESUME_SPACE_TEXT =
    "Insufficient space for remaining acquisition data and map";
inline constexpr std::string_view FILE_IDENTITY_CHANGED_TEXT =
    "Acquisition image/map file identity changed";
inline constexpr std::string_view WORKER_FAILED_TEXT =
    "Acquisition worker failed; retain the image and map";

// What a run takes from its surroundings, so tests can set the clock, the
// memory answer and the disks.
struct AcquisitionEnvironment {
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  // True when available memory or commit is below the reserve.
  std::function<bool()> memory_low;
  const kld::platform::DiskTopology* topology = &kld::platform::system_disk_topology();
  // Where the disk reservations are taken; empty for the system's place.
  std::string lock_folder;
  // Each progress snapshot the pass publishes.
  std::function<void(const AcquisitionProgress&)> publish;
  // Tests lay a fault-injecting layer over the opened source here.
  std::function<zephrin::block::SharedSource(zephrin::block::SharedSource)> wrap_source;
  // The destination's free bytes; empty: check_destination_capacity.
  std::function<std::expected<std::uint64_t, std::string>(const AcquisitionOutput&)> free_space;
  // Reserves a new image's blocks; empty: reserve_image_blocks.
  std::function<int(int fd, std::uint64_t length)> allocate;
};

// Reserves the first `length` bytes of the file's blocks (fallocate mode 0,
// which also sets the file's length): 0, or the system's error number.
int reserve_image_blocks(int fd, std::uint64_t length);

// Gives a new, empty image file its length with its blocks reserved, so that
// a full disk shows now and not hours into the copy. A file system that
// cannot reserve (EOPNOTSUPP) gets a sparse file of that length instead;
// unwritten bytes read as zeros either way. Then flushes the file.
std::expected<void, std::string> size_new_image(
    int fd, std::uint64_t length, const std::function<int(int, std::uint64_t)>& allocate = {});

// One pass over the map until an outcome: the copy phase over the untried
// ranges, then (when enabled) the retry phase over the pending ones. The
// fence runs before every read and twice in every checkpoint.
std::expected<AcquisitionRunResult, std::string> acquisition_pass(
    const zephrin::block::BlockSource& reader, int image_fd, int map_fd, AcquisitionMap& map,
    const ScanControlPtr& control, RetryMode retry_mode, const MapFence& fence,
    const AcquisitionEnvironment& env);

struct AcquisitionRequest {
  SourceSpec source;
  std::string destination;  // the image path, ending in ".kld.img"
  bool resume = false;
  bool retry = true;
  // The options of a new acquisition; retry is taken from `retry`.
  Options options;
  // The reservation the program already holds for the current session's
  // source: a disk it has is used under that hold, not reserved again.
  std::optional<DiskReservation> session_lease;
};

// The checks, the reservations of both disk sets, then the new-run or the
// resume sequence. The image and map stay wherever a failure leaves them.
std::expected<AcquisitionRunResult, std::string> run_acquisition(const AcquisitionRequest& request,
                                                                 const ScanControlPtr& control,
                                                                 const AcquisitionEnvironment& env);

// Where the worker reports: "running" with each snapshot, then once the run
// has ended "finished" with the outcome, or "failed" / "cancelled" with the
// error text.
struct AcquisitionStatus {
  std::string state = "verifying";
  std::optional<AcquisitionProgress> progress;
  std::optional<AcquisitionOutcome> outcome;
  std::string error;
};
using AcquisitionStatusSink = std::function<void(const AcquisitionStatus&)>;

// Starts the worker thread "kld-acquisition": run_acquisition under
// `control`; a fault escaping it becomes WORKER_FAILED_TEXT; the control is
// set to proceed when the run ends. The sink is called on the worker thread.
std::jthread start_acquisition_worker(AcquisitionRequest request, ScanControlPtr control,
                                      AcquisitionEnvironment env, AcquisitionStatusSink sink);

}  // namespace kld::engine
