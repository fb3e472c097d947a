// An opened Split RAW source and the checks behind it: the registration's
// first derivation of the descriptor, the open that recomputes every
// identity the stored descriptor holds and requires equality, and the quick
// re-verification that repeats only the inventory and its metadata.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/source_records/image_descriptor.h"
#include "engine/sources/split_inventory.h"
#include "zephrin/image/split_raw.h"

namespace kld::engine {

inline constexpr std::string_view SPLIT_STOPPED = "Stopped while verifying Split RAW source";
inline constexpr std::string_view SPLIT_IDENTITY_CHANGED =
    "Split RAW backing identity changed; rescan the source";

class SplitSession final : public zephrin::block::BlockSource {
 public:
  SplitSession(SplitDescriptor descriptor,
               std::shared_ptr<const zephrin::image::SplitRawSource> reader,
               std::vector<HeldDirectory> directories);

  kld::base::Uuid id() const override { return reader_->id(); }
  std::uint64_t len() const override { return reader_->len(); }
  const zephrin::block::BlockGeometry& geometry() const override { return reader_->geometry(); }
  // "{first} (+{n} segments)".
  std::string description() const override;
  zephrin::block::BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> buf) const override {
    return reader_->read_at(offset, buf);
  }

  const SplitDescriptor& descriptor() const { return descriptor_; }
  std::size_t held_directories() const { return directories_.size(); }

 private:
  SplitDescriptor descriptor_;
  std::shared_ptr<const zephrin::image::SplitRawSource> reader_;
  std::vector<HeldDirectory> directories_;
};

// The cancel check of the cancellable open: the control's own decision,
// answered with "Stopped while verifying Split RAW source".
class SplitStopCheck final : public CancelHook {
 public:
  explicit SplitStopCheck(const CancelHook& control) : control_(control) {}
  bool cancel_requested() const override { return control_.cancel_requested(); }
  std::expected<void, std::string> check_verification_cancel() const override;

 private:
  const CancelHook& control_;
};

// The segments still those of the inventory: folder, names, stamps, folder.
SourceResult<void> recheck_split_backing(const SplitSegmentSet& set,
                                         const std::vector<std::string>& names,
                                         const CancelHook* cancel, const DiskTopology& topology);

// Registration: the reserved disks must be exactly the set's ("Split RAW
// physical disk reservation does not cover the exact backing set"); the
// descriptor of the session is the one to store.
SourceResult<std::shared_ptr<const SplitSession>> map_split_backing_set(
    SplitSegmentSet set, const DiskSet& reserved, const CancelHook* cancel,
    const DiskTopology& topology = kld::platform::system_disk_topology());

// Opens the source a stored descriptor describes. With a control the checks
// answer "Stopped while verifying Split RAW source"; without, never.
SourceResult<std::shared_ptr<const SplitSession>> open_split_raw_source(
    const SplitDescriptor& descriptor, const CancelHook* control,
    const DiskTopology& topology = kld::platform::system_disk_topology());

// Inventory and metadata only; no segment byte is read. The caller owns
// the returned set (its disks and held folders).
SourceResult<SplitSegmentSet> reverify_split_backing(
    const SplitDescriptor& descriptor, const CancelHook* cancel,
    const DiskTopology& topology = kld::platform::system_disk_topology());

}  // namespace kld::engine
