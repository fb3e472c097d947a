// A managed acquisition image as a SourceSpec carries it: the record built
// when the image was opened through its verified map, and the accessors that
// prove a SourceSpec still matches that record before anything reads through it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "engine/source_records/source_spec.h"
#include "platform/disk_topology.h"
#include "platform/held_directory.h"
#include "zephrin/block/block_source.h"

namespace kld::engine {

inline constexpr std::string_view MAPPED_DISKS_CHANGED = "Mapped acquisition disk identity changed";
inline constexpr std::string_view INVALID_MAPPED_IDENTITY = "Invalid mapped acquisition identity";
inline constexpr std::string_view VERIFIED_MAPPED_REQUIRED = "Verified mapped acquisition required";
inline constexpr std::string_view MAP_RANGE_MISSING_TEXT =
    "Acquisition map marks this range missing";

// The refusal of a read that touches bytes a managed image's map marks
// missing: an I/O error (ENODATA) with MAP_RANGE_MISSING_TEXT. No device is
// read for it.
zephrin::block::BlockError missing_acquisition_range();
bool is_missing_acquisition_range(const zephrin::block::BlockError& error);

// The image path, the held directories of its folder (so the folder cannot
// be swapped while the record lives), the disks recorded when it was built,
// and the verified map, which is also the reader: it serves rescued bytes
// only. Immutable once built; the reader behind it lives in engine/output.
class MappedAcquisitionSource : public zephrin::block::BlockSource {
 public:
  const std::string& path() const { return path_; }
  const DiskSet& disks() const { return disks_; }
  const std::vector<kld::platform::HeldDirectory>& directory_handles() const {
    return directories_;
  }
  // The chain digest of the map the record was built from.
  virtual const Digest32& map_digest() const = 0;

  MappedAcquisitionSource(const MappedAcquisitionSource&) = delete;
  MappedAcquisitionSource& operator=(const MappedAcquisitionSource&) = delete;

 protected:
  MappedAcquisitionSource(std::string path, std::vector<kld::platform::HeldDirectory> directories,
                          DiskSet disks)
      : path_(std::move(path)), directories_(std::move(directories)), disks_(std::move(disks)) {}

 private:
  std::string path_;
  std::vector<kld::platform::HeldDirectory> directories_;
  DiskSet disks_;
};

// The SourceSpec's record when it still matches the SourceSpec (its path,
// length, disks and map digest, no other kind's members) and the disks under
// the image are still the recorded ones; null when the SourceSpec has neither
// record nor digest. A digest without its record asks for a verified reopen.
std::expected<std::shared_ptr<const MappedAcquisitionSource>, std::string>
mapped_acquisition_of_spec(const SourceSpec& spec, const kld::platform::DiskTopology& topology =
                                                       kld::platform::system_disk_topology());

// The SourceSpec of a managed image opened through its verified map: path,
// image length, disks, the map digest and the record; nothing else. An empty
// disk set or an empty image is refused.
std::expected<SourceSpec, std::string> mapped_acquisition_source_spec(
    std::shared_ptr<const MappedAcquisitionSource> record);

// A copy of a SourceSpec whose record matches, without the record: the digest
// stays, so the copy opens nothing until a verified record is attached again.
std::expected<SourceSpec, std::string> require_mapped_acquisition(
    const SourceSpec& spec,
    const kld::platform::DiskTopology& topology = kld::platform::system_disk_topology());

}  // namespace kld::engine
