// Driver of bench/shell_scan.sh: one quick scan of IMAGE through the shell's
// scan start and scan thread, optionally saved automatically into CACHE (a
// folder taken as free and on another disk). Prints "found N state S" on
// success; exit status 1 with the reason otherwise.
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/shell/save_services_test_support.h"
#include "app/shell/scan_start.h"
#include "app/shell/source_registry.h"
#include "engine/sources/source_open.h"

int main(int argc, char** argv) {
  using namespace kld;
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: kld-shell-scan-bench IMAGE [CACHE]\n");
    return 1;
  }
  auto spec = engine::open_raw_image_file(argv[1]);
  if (!spec) {
    std::fprintf(stderr, "%s\n", spec.error().c_str());
    return 1;
  }
  app::AppState state = app::app_state_new();
  // A copy of the system services, so the replacements below stay within this driver.
  auto services = std::make_shared<app::ScanServices>(*app::system_scan_services());
  services->save = app::testing::free_folder_save_services();
  // An empty expected means success, so this check accepts whatever folder is given.
  services->check_cache_location = [](const engine::DiskReservation&,
                                      const std::string&) -> std::expected<void, std::string> {
    return {};
  };
  std::thread worker;
  // Keeps the scan thread in a local variable so that it can be joined below. It suits one spawn
  // only: assigning to a thread that is still joinable ends the process.
  services->spawn = [&worker](app::ScanThreadPayload payload) {
    worker = std::thread(app::scan_worker_finish, std::move(payload));
    return true;
  };
  std::string id;
  // Called on the spot, so the lock covers the settings, the registration and the start of the
  // operation together, and is released before start_scan_session runs.
  auto ticket = [&] {
    auto guard = app::lock_app(*state);
    if (argc == 3) {
      state->autosave = true;
      state->cache_folder = argv[2];
    }
    id = app::register_disk_image_source(*state, *spec).id;
    return app::begin_source_operation(state, *state);
  }();
  if (!ticket) {
    std::fprintf(stderr, "%s\n", ticket.error().c_str());
    return 1;
  }
  app::ScanRequest request;
  request.source_id = id;
  request.mode = "quick";
  auto started = app::start_scan_session(state, request, std::move(*ticket), {}, services);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  // The final state is read only after the scan thread has ended.
  worker.join();
  // Held to the end of main, because s is a reference into the locked state.
  auto guard = app::lock_app(*state);
  const engine::ScanState& s = state->state;
  // With a CACHE folder a completed scan is not enough: the run also fails unless its cache was
  // saved.
  if (s.state != "completed" || (argc == 3 && s.cache_state != engine::CacheState::Saved)) {
    std::fprintf(stderr, "%s: %s %s\n", s.state.c_str(), s.message.c_str(), s.cache_status.c_str());
    return 1;
  }
  std::printf("found %llu state %s\n", static_cast<unsigned long long>(s.found), s.state.c_str());
  return 0;
}
