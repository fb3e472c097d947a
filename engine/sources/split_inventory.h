// The inventory of a Split RAW segment set on disk: the folder chain from "/"
// down to the segments held and proven (no link, no other name), the folder
// listed from its held descriptor, exactly the segments STEM.001 to the
// expected count found and nothing that could be taken for one, every
// segment opened read-only under the held folder with its sizes checked,
// and the folder listed again to prove nothing changed meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/source_records/source_identity.h"
#include "engine/sources/backing_file.h"
#include "engine/sources/held_path.h"
#include "engine/sources/scan_control.h"
#include "engine/sources/source_open.h"
#include "zephrin/block/raw.h"

namespace kld::engine {

inline constexpr std::uint16_t MIN_SPLIT_SEGMENTS = 2;
inline constexpr std::uint16_t MAX_SPLIT_SEGMENTS = 999;

struct SplitSegmentSet {
  std::optional<std::uint64_t> expected_size;
  std::vector<HeldDirectory> directories;  // "/" first, the segments' folder last
  std::string directory_path;              // the segments' folder, final path
  std::string first_path;                  // directory_path joined with STEM.001
  std::vector<std::shared_ptr<const zephrin::block::RawSource>> segments;  // number order
  std::vector<BackingStamp> stamps;                                        // number order
  ParentVolume parent;
  DiskSet disks;  // the union of the stamps' disks
  std::uint64_t total_size = 0;
  std::uint16_t count = 0;
};

// One pass over the segments (an inventory or a recheck) asks the volume of
// every segment; the answer depends on the device numbers and mount alone,
// which segments of one folder share. This view answers each device once per
// pass (a new pass, a new view) and passes everything else through.
class SegmentPassTopology final : public DiskTopology {
 public:
  explicit SegmentPassTopology(const DiskTopology& inner) : inner_(inner) {}
  std::expected<kld::platform::PhysicalDisks, kld::platform::TopologyError> disks_of(
      int fd, std::string_view shown) const override {
    return inner_.disks_of(fd, shown);
  }
  std::expected<std::string, kld::platform::TopologyError> volume_guid_of(
      int fd, std::string_view shown) const override;

 private:
  struct Volume {
    std::uint32_t major = 0, minor = 0;
    std::optional<std::uint64_t> mount;
    std::string guid;
  };
  const DiskTopology& inner_;
  mutable std::vector<Volume> volumes_;
};

// Byte-equal entry by entry.
bool string_lists_equal(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The segment names in number order, exactly `count` of them, listed from
// the held folder. The stem matches by its full Unicode lower case; a
// look-alike number ("0003", "02") or letter pair, or a numbered name whose
// stem differs in any other way than being the stem, is ambiguous.
SourceResult<std::vector<std::string>> list_split_raw_segments(const HeldDirectory& directory,
                                                               std::string_view first_name,
                                                               std::uint16_t count,
                                                               const CancelHook* cancel);

// The inventory of the set whose first segment is `first`.
SourceResult<SplitSegmentSet> check_split_raw_segments(
    const std::string& first, std::uint16_t count, std::optional<std::uint64_t> expected_size,
    const CancelHook* cancel, const DiskTopology& topology = kld::platform::system_disk_topology());

// The registration's preflight: the inventory with the thread registered
// with `control`.
SourceResult<SplitSegmentSet> open_split_segments(
    const std::string& first, std::uint16_t count, std::optional<std::uint64_t> expected_size,
    const ScanControlPtr& control,
    const DiskTopology& topology = kld::platform::system_disk_topology());

}  // namespace kld::engine
