// Starting a disk-imaging job: the checks, the source-operation claim and the
// numbered job record in one lock section, then the worker thread
// "kld-acquisition", whose status reports fill the record of its ticket; and
// the progress object that record carries.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app/shell/app_state.h"
#include "engine/json/json_value.h"
#include "engine/output/acquisition_runner.h"

namespace kld::app {

inline constexpr std::string_view ACQUISITION_ID_EXHAUSTED = "Acquisition job ID exhausted";
inline constexpr std::string_view ACQUISITION_START_FAILED = "Could not start acquisition worker";

// The eleven members (the ten counters as decimal strings and the phase), in
// key order.
engine::JsonValue acquisition_progress_json(const engine::AcquisitionProgress& progress);

// What start_acquisition decoded.
struct AcquisitionRunRequest {
  std::string source_id;
  std::string path;
  bool resume = false;
  bool retry = true;
};

// Starts the worker with the request, the control, the environment and the
// status sink and lets it run unjoined; the system's error text when no
// thread could be made (the arguments are dropped then).
using AcquisitionLauncher = std::function<std::expected<void, std::string>(
    engine::AcquisitionRequest, engine::ScanControlPtr, engine::AcquisitionEnvironment,
    engine::AcquisitionStatusSink)>;

// engine::start_acquisition_worker, detached.
std::expected<void, std::string> launch_acquisition_worker(engine::AcquisitionRequest request,
                                                           engine::ScanControlPtr control,
                                                           engine::AcquisitionEnvironment env,
                                                           engine::AcquisitionStatusSink sink);

// Where the run takes its clock, disks and lock folder from, and how its
// thread is started.
struct AcquisitionLaunch {
  engine::AcquisitionEnvironment env;
  AcquisitionLauncher launcher = launch_acquisition_worker;
};

// The ticket of the new job, or one error text: "Session unavailable",
// "Source is no longer available", "Unsupported acquisition source" (an
// image descriptor or a managed acquisition image), "Acquisition job ID
// exhausted", the refusal of begin_source_operation, or "Could not start
// acquisition worker" (the job then "failed" with the system's text and the
// slot free again). The worker ends the source operation when its run ends.
std::expected<std::string, std::string> start_acquisition_run(const AppState& app,
                                                              const AcquisitionRunRequest& request,
                                                              AcquisitionLaunch launch = {});

}  // namespace kld::app
