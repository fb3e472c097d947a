// A managed acquisition image as a read-only block source: it serves the
// image bytes its verified map marks rescued and refuses every read that
// touches anything else, so a scan never sees a byte that was not read from
// the source. The map is fixed for the source's life; reads need no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "engine/output/acquisition_map.h"
#include "engine/sources/mapped_acquisition.h"
#include "engine/store/content_gates.h"
#include "platform/file.h"
#include "zephrin/block/block_source.h"
#include "zephrin/block/raw.h"

namespace kld::engine {

// Takes a shared lock on the open map file, held while the descriptor stays
// open. A runner appending to the map holds it exclusively, so neither can
// start while the other is there. Refusal: "Cannot open acquisition NAME: "
// and the system's text.
std::expected<void, std::string> lock_acquisition_map_shared(const kld::platform::ReadOnlyFile& map,
                                                             std::string_view map_name);

// The image is also its map's answer to the content gates: which bytes were
// copied, how many, and of how many.
class MappedAcquisitionImage final : public MappedAcquisitionSource,
                                     public kld::store::AcquisitionMapView {
 public:
  // `map` must be the map read from `map_file` and checked against `image`
  // (read_acquisition_map, then verify_rescued_image_bytes). Takes the
  // shared lock on the map file and keeps both files open; `directories`
  // (the image folder's held chain) and `disks` (the disks under it) are
  // the record a SourceSpec is checked against.
  static std::expected<std::shared_ptr<const MappedAcquisitionImage>, std::string> open(
      std::string image_path, kld::platform::ReadOnlyFile image,
      kld::platform::ReadOnlyFile map_file, AcquisitionMap map,
      std::vector<kld::platform::HeldDirectory> directories = {}, DiskSet disks = {});

  kld::base::Uuid id() const override { return id_; }
  std::uint64_t len() const override { return map_.header.length; }
  const zephrin::block::BlockGeometry& geometry() const override { return geometry_; }
  // "source " and the identity.
  std::string description() const override;
  zephrin::block::BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> buf) const override;

  const Digest32& map_digest() const override { return map_.chain_digest; }

  const std::string& image_path() const { return path(); }
  const AcquisitionMap& map() const { return map_; }

  bool range_copied(std::uint64_t offset, std::uint64_t length) const override;
  std::uint64_t copied_bytes() const override { return map_.progress.rescued; }
  std::uint64_t image_size() const override { return map_.header.length; }

 private:
  MappedAcquisitionImage(std::string image_path, std::shared_ptr<zephrin::block::RawSource> image,
                         kld::platform::ReadOnlyFile map_file, AcquisitionMap map,
                         zephrin::block::BlockGeometry geometry,
                         std::vector<kld::platform::HeldDirectory> directories, DiskSet disks);
  friend zephrin::block::BlockResult<std::uint64_t> mapped_acquisition_read(
      const MappedAcquisitionImage& source, std::uint64_t offset, std::span<std::uint8_t> buf);

  kld::base::Uuid id_;
  std::shared_ptr<zephrin::block::RawSource> image_;
  kld::platform::ReadOnlyFile map_file_;
  AcquisitionMap map_;
  zephrin::block::BlockGeometry geometry_;
};

// The managed image a SourceSpec reads through, with its map; null for any
// other source, and for a SourceSpec that kept only the map's digest.
const MappedAcquisitionImage* managed_image_of(const SourceSpec& spec);

// The map of that image as the content gates and the end of a scan read it;
// null when there is none.
const kld::store::AcquisitionMapView* acquisition_map_view(const SourceSpec& spec);

// The gates' view of a session's sources: the source proof of
// verify_session_source, its disks judged by `topology`, and the map of a
// managed image. `topology` must outlive the gate.
kld::store::SourceGate session_source_gate(
    const kld::platform::DiskTopology& topology = kld::platform::system_disk_topology());

// A read of rescued bytes only: the size limit, then the bounds, then the
// map; a range not wholly rescued is missing_acquisition_range().
zephrin::block::BlockResult<std::uint64_t> mapped_acquisition_read(
    const MappedAcquisitionImage& source, std::uint64_t offset, std::span<std::uint8_t> buf);

}  // namespace kld::engine
