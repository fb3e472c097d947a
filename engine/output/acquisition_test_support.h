// For the acquisition tests: a source folder and a destination folder that a
// fake topology puts on two different disks, a RAW source file written with
// known bytes, the SourceSpec a user's pick of it gives, and the environment
// that points a run at them.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/output/acquisition_map_test_support.h"
#include "engine/output/acquisition_runner.h"
#include "engine/sources/physical_disks.h"
#include "engine/sources/source_open.h"
#include "platform/fake_topology_test_support.h"

namespace kld::engine::testing {

inline constexpr std::uint32_t SOURCE_DISK = 7;
inline constexpr std::uint32_t DESTINATION_DISK = 9;

class AcquisitionFolders {
 public:
  AcquisitionFolders()
      : source_dir_(root_.file("src")),
        destination_dir_(root_.file("dst")),
        locks_(root_.file("locks")),
        topology_({{source_dir_, Entry::Answer::Disks, {SOURCE_DISK}},
                   {destination_dir_, Entry::Answer::Disks, {DESTINATION_DISK}}}) {
    std::filesystem::create_directory(source_dir_);
    std::filesystem::create_directory(destination_dir_);
    std::filesystem::create_directory(locks_);
    std::filesystem::permissions(locks_, std::filesystem::perms::owner_all);
  }
  const std::string& source_dir() const { return source_dir_; }
  const std::string& destination_dir() const { return destination_dir_; }
  std::string image_path(const std::string& name = "disk.kld.img") const {
    return destination_dir_ + "/" + name;
  }
  std::string source_path() const { return source_dir_ + "/source.img"; }
  const kld::platform::DiskTopology& topology() const { return topology_; }

  // The source file with byte i = image_byte(i).
  void write_source(std::uint64_t length) const {
    std::vector<std::uint8_t> bytes(length);
    for (std::uint64_t i = 0; i < length; ++i) bytes[i] = image_byte(i);
    write_file(source_path(), bytes);
  }
  // As a user's pick of the file gives it, with the disks under it.
  std::expected<SourceSpec, std::string> source_spec() const {
    auto spec = open_raw_image_file(source_path());
    if (!spec) return spec;
    auto disks = physical_disk_identity(*spec, topology_);
    if (!disks) return std::unexpected(disks.error());
    spec->disks = *disks;
    return spec;
  }
  AcquisitionEnvironment environment() const {
    AcquisitionEnvironment env;
    env.topology = &topology_;
    env.lock_folder = locks_;
    env.memory_low = [] { return false; };
    return env;
  }

 private:
  using Entry = kld::platform::testing::FakeDiskTopology::Entry;
  TempDir root_;
  std::string source_dir_, destination_dir_, locks_;
  kld::platform::testing::FakeDiskTopology topology_;
};

}  // namespace kld::engine::testing
