// The source-list rows of mounted volumes: one per mounted block device, read
// from the mount table, sysfs and the udev database, with the volume's sizes.
#pragma once

#include <string>
#include <vector>

#include "engine/records/source_row.h"
#include "engine/source_records/source_spec.h"
#include "platform/sysfs.h"

namespace kld::app {

struct VolumeSource {
  engine::Source row;
  engine::SourceSpec spec;
};

struct VolumeQueryRoots {
  std::string mountinfo = "/proc/self/mountinfo";
  kld::platform::SysfsRoots sysfs;
};

// Rows in kernel-name order; a volume whose facts cannot be read still gets
// its row ("Unknown" file system, total "0" and no free space).
std::vector<VolumeSource> list_volume_sources(const VolumeQueryRoots& roots = {});

}  // namespace kld::app
