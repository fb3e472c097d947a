// A scan start with every outside layer replaced: a scripted scan, a source
// check that answers the SourceSpec, a cache-location check, a save whose folder
// reservation is counted, and a thread start that runs the worker at once.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/scan_start.h"
#include "app/shell/source_ticket.h"

namespace kld::app::testing {

// Keeps each notification it was asked to show and still wanted, and counts removals, so a test
// can read both afterwards. The still_wanted question is asked at show time, and a notice it turns
// down leaves no trace in shown.
class RecordingDisplay final : public kld::platform::NotificationDisplay {
 public:
  struct Shown {
    std::string title;
    std::string body;
  };
  void show(std::string title, std::string body, std::function<bool()> still_wanted) override {
    // An empty still_wanted counts as wanted; calling an empty std::function would throw.
    if (!still_wanted || still_wanted()) shown.push_back({std::move(title), std::move(body)});
  }
  void remove() override { ++removed; }
  std::vector<Shown> shown;
  int removed = 0;
};

using RunFn = std::function<ScanRunResult(const engine::SourceSpec&, engine::ScanMode,
                                          const engine::ScanSettings&,
                                          const engine::ScanControlPtr&, engine::ScanSink&)>;

// The service lambdas capture this, so a harness must stay where it was built: a copy or move
// would share services that still point at the first object. It must also outlive whatever calls
// those services.
struct ScanHarness {
  AppState app = app_state_new();
  std::shared_ptr<RecordingDisplay> display = std::make_shared<RecordingDisplay>();
  std::shared_ptr<CompletionNotifications> notifications =
      std::make_shared<CompletionNotifications>();
  std::shared_ptr<ScanServices> services = std::make_shared<ScanServices>();
  // Accepts whatever arguments come and returns a default ScanOutcome, so a test that does not
  // care about the scan need not script one.
  RunFn run = [](auto&&...) -> ScanRunResult { return engine::ScanOutcome{}; };
  // When set, the source check fails with this text; the spec is still recorded in verified first.
  std::optional<std::string> verify_refusal;
  std::optional<std::string> cache_refusal;
  std::vector<engine::SourceSpec> verified;  // the specs the check was given
  std::vector<engine::ScanSettings> settings_seen;
  int folder_reservations = 0;
  bool spawn_fails = false;

  ScanHarness() {
    // Looks up run at call time, so a test may replace it after construction. The settings are
    // recorded before the script runs.
    services->run = [this](const engine::SourceSpec& spec, engine::ScanMode mode,
                           const engine::ScanSettings& settings,
                           const engine::ScanControlPtr& control, engine::ScanSink& sink) {
      settings_seen.push_back(settings);
      return run(spec, mode, settings, control, sink);
    };
    services->verify = [this](engine::SourceSpec spec, const engine::DiskReservation*,
                              const engine::ScanControlPtr&)
        -> std::expected<std::pair<engine::SourceSpec, engine::DiskReservation>, std::string> {
      verified.push_back(spec);
      if (verify_refusal) return std::unexpected(*verify_refusal);
      return std::pair{std::move(spec), engine::DiskReservation{}};
    };
    services->check_cache_location = [this](
                                         const engine::DiskReservation&,
                                         const std::string&) -> std::expected<void, std::string> {
      if (cache_refusal) return std::unexpected(*cache_refusal);
      return {};
    };
    // The cache folder lies off the source's disks; its reservation fails.
    services->save.checks.destination_disk =
        [](const engine::SourceSpec&, const std::string&) -> std::expected<bool, std::string> {
      return false;
    };
    services->save.checks.output_aliasing =
        [](const engine::SourceSpec&, const std::string&) -> std::expected<void, std::string> {
      return {};
    };
    // Counts the attempt before refusing, so a test can tell whether a save got as far as
    // reserving its folder.
    services->save.reserve_folder =
        [this](const std::string&) -> std::expected<engine::DiskReservation, std::string> {
      ++folder_reservations;
      return std::unexpected(std::string("no disk here"));
    };
    // The worker finishes on the calling thread before spawn returns true. With spawn_fails set,
    // the payload is dropped without running.
    services->spawn = [this](ScanThreadPayload payload) {
      if (spawn_fails) return false;
      scan_worker_finish(std::move(payload));
      return true;
    };
    // The map key repeats the id in the row, and quick_request names this image by default.
    RegisteredSource image;
    image.row = {"image-1", "disk.img", "Disk image", "1048576", std::nullopt, "image", true};
    image.spec.path = "/images/disk.img";
    image.spec.image = true;
    app->sources.emplace("image-1", image);
    RegisteredSource volume;
    volume.row = {"volume-1", "Data", "FAT32", "1048576", std::nullopt, "volume", false};
    volume.spec.path = "/dev/sdz1";
    volume.spec.volume = true;
    app->sources.emplace("volume-1", volume);
  }

  CompletionHandle handle() const { return {notifications, display}; }

  // Holds the app lock just for the claim; the guard is gone once the ticket is returned.
  OperationTicket claim() {
    auto guard = lock_app(*app);
    EXPECT_TRUE(guard);
    auto ticket = begin_source_operation(app, *app);
    EXPECT_TRUE(ticket) << (ticket ? "" : ticket.error());
    return std::move(*ticket);
  }

  // Takes a fresh ticket per call, claimed before start_scan_session is entered.
  std::expected<std::uint64_t, std::string> start(const ScanRequest& request) {
    return start_scan_session(app, request, claim(), handle(), services);
  }
};

inline ScanRequest quick_request(std::string source = "image-1") {
  ScanRequest r;
  r.source_id = std::move(source);
  r.mode = "quick";
  return r;
}

}  // namespace kld::app::testing
