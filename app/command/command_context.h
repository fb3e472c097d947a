#pragma once
// What every command body may reach besides its arguments: the shared
// application state, the shell's host (main loop, events, dialogs) and the
// completion notifications.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/app_state.h"
#include "app/shell/shell_host.h"
#include "engine/scan/scan_progress.h"
#include "engine/storage/health_assess.h"
#include "platform/desktop_notify.h"
#include "platform/disk_topology.h"

namespace kld::app {

struct SourceListServices;

struct CommandContext {
  AppState app;
  ShellHost* host = nullptr;
  std::shared_ptr<CompletionNotifications> notifications;
  kld::platform::NotificationDisplay* display = nullptr;
  // The machine's disks; tests give a fake one with a second disk.
  const kld::platform::DiskTopology* topology = &kld::platform::system_disk_topology();
  // Replaces the storage inventory document the source list gathers (the
  // test driver's); empty: the machine's.
  std::function<std::optional<std::string>()> inventory_document = {};
  // Replaces what the source list reads of the machine (its volumes, disks
  // and inventory); none: the machine's. The test programs give a made-up
  // machine (fake_machine_test_support.h).
  std::shared_ptr<const SourceListServices> sources = nullptr;
  // Where a storage-health read looks (sysfs, the disk transport, the
  // system's view); none: this machine's.
  std::shared_ptr<const engine::HealthRunEnvironment> health = nullptr;
  // Shown every progress report of a scan the dispatcher starts, as the
  // publisher gets it (the test driver prints them); none: nobody.
  std::function<void(const engine::ScanProgress&)> scan_progress_seen = {};
};

}  // namespace kld::app
