// Save services for tests and benchmarks: the folder's disk is taken as free
// and as another disk than the source's, so a machine with one disk can save.
#pragma once

#include <expected>
#include <string>

#include "app/shell/session_files.h"
#include "engine/output_paths/output_aliasing.h"
#include "engine/sources/physical_disks.h"

namespace kld::app::testing {

inline SessionSaveServices free_folder_save_services() {
  SessionSaveServices s;
  s.checks.destination_disk = [](const engine::SourceSpec&,
                                 const std::string&) -> std::expected<bool, std::string> {
    return false;
  };
  s.checks.output_aliasing = engine::check_output_aliasing;
  s.reserve_folder = [](const std::string&) -> std::expected<engine::DiskReservation, std::string> {
    return engine::DiskReservation{};
  };
  return s;
}

}  // namespace kld::app::testing
