// What every validated container image (VHD, VHDX, VMDK) holds alike: what
// the open found out, the backing file, an identity of its own, the guest
// disk's length, the digest of the verified mapping and the geometry it
// reports. Each reader adds its own map and the reads through it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/digest.h"
#include "base/utf16.h"
#include "base/uuid.h"
#include "zephrin/block/block_source.h"
#include "zephrin/image/image.h"

namespace zephrin::image {

class GuestImage : public zephrin::block::BlockSource {
 public:
  kld::base::Uuid id() const override { return id_; }
  std::uint64_t len() const override { return len_; }
  const zephrin::block::BlockGeometry& geometry() const override { return geometry_; }

  const ImageInfo& info() const { return info_; }
  const zephrin::block::SharedSource& backing() const { return backing_; }
  const kld::base::Sha256Digest& mapping_digest() const { return mapping_digest_; }

 protected:
  GuestImage(ImageInfo info, zephrin::block::SharedSource backing, std::uint64_t len,
             kld::base::Sha256Digest mapping_digest, zephrin::block::BlockGeometry geometry = {})
      : info_(std::move(info)),
        backing_(std::move(backing)),
        id_(kld::base::uuid_v4()),
        len_(len),
        mapping_digest_(mapping_digest),
        geometry_(geometry) {}

  // The path of the first segment as text, empty without one.
  std::string first_segment_text() const {
    return info_.segments.empty() ? std::string() : kld::base::utf8_lossy(info_.segments.front());
  }

  ImageInfo info_;
  zephrin::block::SharedSource backing_;
  kld::base::Uuid id_;
  std::uint64_t len_;
  kld::base::Sha256Digest mapping_digest_;
  zephrin::block::BlockGeometry geometry_;
};

}  // namespace zephrin::image
