// For the EXT output tests: a source folder and a destination folder that a
// fake topology puts on two physical disks, a RAW image written into the
// source folder, and the session record of it with its disks and raw
// identity, as a registration records them.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/sources/physical_disks.h"
#include "engine/sources/raw_image_lock.h"
#include "engine/sources/source_open.h"
#include "platform/fake_topology_test_support.h"
#include "platform/temp_dir_test_support.h"
#include "platform/unique_fd.h"

namespace kld::engine::ext::testing {

inline constexpr std::uint32_t SOURCE_DISK = 7;
inline constexpr std::uint32_t DESTINATION_DISK = 9;

inline void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ExtOutputFolders {
 public:
  using Entry = kld::platform::testing::FakeDiskTopology::Entry;
  // `real_source`: the source folder keeps the disks the machine reports,
  // for steps that prove the source's disks through the system itself.
  explicit ExtOutputFolders(bool real_source = false)
      : source_dir_(root_ / "src"),
        destination_dir_(root_ / "dst"),
        topology_(entries(source_dir_, destination_dir_, real_source)) {
    std::filesystem::create_directory(source_dir_);
    std::filesystem::create_directory(destination_dir_);
  }
  const std::string& source_dir() const { return source_dir_; }
  const std::string& destination_dir() const { return destination_dir_; }
  std::string destination(const std::string& name) const { return destination_dir_ + "/" + name; }
  std::string image_path() const { return source_dir_ + "/disk.img"; }
  const kld::platform::DiskTopology& topology() const { return topology_; }

  void write_image(const std::vector<std::uint8_t>& bytes) const {
    write_bytes(image_path(), bytes);
  }
  void copy_image(const std::string& from, const std::string& name = "disk.img") const {
    std::filesystem::copy_file(from, source_dir_ + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
  }
  // The image as registered: its disks and raw identity recorded.
  std::expected<SourceSpec, std::string> source_spec(const std::string& name = "disk.img") const {
    const std::string path = source_dir_ + "/" + name;
    auto spec = open_raw_image_file(path);
    if (!spec) return spec;
    auto disks = physical_disk_identity(*spec, topology_);
    if (!disks) return std::unexpected(disks.error());
    spec->disks = *disks;
    kld::platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto identity = raw_usn_identity_of_handle(fd.get());
    if (!identity) return std::unexpected(identity.error().message());
    spec->usn_backing = *identity;
    return spec;
  }

 private:
  static std::vector<Entry> entries(const std::string& source, const std::string& destination,
                                    bool real_source) {
    std::vector<Entry> v;
    if (!real_source) v.push_back(Entry{source, Entry::Answer::Disks, {SOURCE_DISK}});
    v.push_back(Entry{destination, Entry::Answer::Disks, {DESTINATION_DISK}});
    return v;
  }
  kld::platform::testing::TempDir root_;
  std::string source_dir_, destination_dir_;
  kld::platform::testing::FakeDiskTopology topology_;
};

}  // namespace kld::engine::ext::testing
