// The windowed program's start, shared by Keldara and its end-to-end test
// program: settings, the command layer and the window over one shell host.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/shell_host.h"
#include "app/window/window_host.h"
#include "platform/disk_topology.h"

namespace kld::app {
struct SourceListServices;
}

namespace kld::window {

// What the end-to-end program scripts; the program itself leaves all empty.
struct KeldaraHooks {
  // The disks the commands see; none: the machine's.
  const kld::platform::DiskTopology* topology = nullptr;
  // Answers the page's pickers; empty: the native chooser.
  Picker picker;
  // Answers every question box at once; none: the native box.
  std::optional<kld::app::QuestionAnswer> question_answer;
  // The volumes, disks and inventory the source list shows; none: the
  // machine's.
  std::shared_ptr<const kld::app::SourceListServices> sources;
};

// Runs the program with its command-line arguments (without the program's
// name); returns the exit status.
int run_keldara(const std::vector<std::string>& args, KeldaraHooks hooks = {});

}  // namespace kld::window
