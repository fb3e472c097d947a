// An opened E01, VHD, VHDX or VMDK source: the image reader over a backing
// file that was proven to be exactly the file its descriptor recorded (path,
// stamp, parent folder and volume, sampled digest, geometry, logical
// fingerprint, mapping digest), with the backing's folder chain held for as
// long as the session lives.
//
// Also the lighter operations on the same backing files: re-verifying one
// without building a reader, opening one the user chose so that it can be
// registered, and building the first session of a registration, whose
// descriptor is derived from the live file instead of compared.
//
// A null control never cancels; the instances with one check it at every
// step and hand it to every read below.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "engine/source_records/image_descriptor.h"
#include "engine/sources/backing_file.h"
#include "engine/sources/scan_control.h"
#include "engine/sources/source_open.h"
#include "zephrin/block/block_source.h"

namespace kld::engine {

using ImageDescriptor = std::variant<EwfDescriptor, VhdDescriptor, VhdxDescriptor, VmdkDescriptor>;

class ImageSession final : public zephrin::block::BlockSource {
 public:
  ImageSession(zephrin::block::SharedSource reader, ImageDescriptor descriptor, std::string path,
               std::vector<HeldDirectory> directories);

  kld::base::Uuid id() const override { return reader_->id(); }
  std::uint64_t len() const override { return reader_->len(); }
  const zephrin::block::BlockGeometry& geometry() const override { return reader_->geometry(); }
  // The backing file's path.
  std::string description() const override { return path_; }
  zephrin::block::BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> buf) const override {
    return reader_->read_at(offset, buf);
  }

  // Derived from the live file; equal to the stored one after an open.
  const ImageDescriptor& descriptor() const { return descriptor_; }
  const zephrin::block::SharedSource& reader() const { return reader_; }
  std::size_t held_directories() const { return directories_.size(); }

 private:
  zephrin::block::SharedSource reader_;
  ImageDescriptor descriptor_;
  std::string path_;
  std::vector<HeldDirectory> directories_;  // "/" first, the parent last
};

// Opens the source a stored descriptor describes; every difference from the
// live file ends with "{K} backing identity or topology changed; rescan the
// source" or "{K} backing identity, logical fingerprint or mapping changed;
// rescan the source".
template <class D>
SourceResult<std::shared_ptr<const ImageSession>> open_image_session(
    const D& descriptor, const CancelHook* cancel,
    const DiskTopology& topology = kld::platform::system_disk_topology());

// Reopens the descriptor's backing and compares path, stamp and parent; no
// image byte is read. The caller owns the returned backing.
template <class D>
SourceResult<ImageBacking> verify_image_backing(
    const D& descriptor, const CancelHook* cancel,
    const DiskTopology& topology = kld::platform::system_disk_topology());

// The backing-file openers of a registration: the thread is registered with
// `control` while the file is opened under its held folders.
SourceResult<ImageBacking> open_ewf_backing_file(
    const std::string& path, const ScanControlPtr& control,
    const DiskTopology& topology = kld::platform::system_disk_topology());
SourceResult<ImageBacking> open_vhd_backing_file(
    const std::string& path, const ScanControlPtr& control,
    const DiskTopology& topology = kld::platform::system_disk_topology());
SourceResult<ImageBacking> open_vhdx_backing_file(
    const std::string& path, const ScanControlPtr& control,
    const DiskTopology& topology = kld::platform::system_disk_topology());
SourceResult<ImageBacking> open_vmdk_backing_file(
    const std::string& path, const ScanControlPtr& control,
    const DiskTopology& topology = kld::platform::system_disk_topology());

// The first session of a registration: the reserved disks must be exactly
// the backing's ("{K} physical disk reservation does not cover the exact
// backing set", before anything is read); the descriptor is derived and
// validated, not compared. D picks the format.
template <class D>
SourceResult<std::shared_ptr<const ImageSession>> check_image_geometry(
    ImageBacking backing, const DiskSet& reserved, const CancelHook* cancel,
    const DiskTopology& topology = kld::platform::system_disk_topology());
// The VHD instance (its mapping digest reads the sector bitmaps).
SourceResult<std::shared_ptr<const ImageSession>> check_vhd_geometry(
    ImageBacking backing, const DiskSet& reserved, const CancelHook* cancel,
    const DiskTopology& topology = kld::platform::system_disk_topology());

// Reservation texts and the disks of a re-verified backing, per kind.
std::string reservation_text(std::string_view kind);

}  // namespace kld::engine
