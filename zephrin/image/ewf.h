// The E01 reader: a single-segment Expert Witness file, validated whole at
// open, served as the acquired medium's logical bytes through verified,
// cached chunks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/digest.h"
#include "zephrin/block/block_source.h"
#include "zephrin/block/cancel_hook.h"
#include "zephrin/image/ewf_cache.h"
#include "zephrin/image/ewf_sections.h"
#include "zephrin/image/image.h"

namespace zephrin::image {

inline constexpr std::string_view EWF_MAP_TAG = "KLD-EWF-E01-map-v1";
inline constexpr std::uint64_t EWF_DESCRIPTOR_SIZE = 76;
inline constexpr std::uint64_t EWF_MAX_DESCRIPTORS = 16'384;
inline constexpr std::uint64_t EWF_MAX_HEADER_SECTIONS = 4;
inline constexpr std::uint64_t EWF_MAX_BACKING_LENGTH = 0x410'0000'0000;  // 4,160 GiB

// Appends the tag and one zero byte: the first bytes of every E01 mapping digest.
void hash_ewf_map_tag(kld::base::Sha256& state);

struct EwfSectionDescriptor {
  std::string type;
  std::uint64_t offset = 0;
  std::uint64_t body_start = 0;
  std::uint64_t next = 0;
};

// The volume's set identifier as text: the first three groups little-endian.
std::string format_set_identifier(std::span<const std::uint8_t, 16> bytes);

// All-zero bytes leave the text as it is; otherwise the hex text is taken,
// or must equal the one already there ("conflicting stored digest").
ImageResult<void> record_stored_digest(std::optional<std::string>& text,
                                       std::span<const std::uint8_t> bytes);

class EwfImage final : public zephrin::block::BlockSource {
 public:
  struct Parts {
    ImageInfo info;
    std::vector<EwfChunkEntry> chunks;
    zephrin::block::SharedSource backing;
    std::uint64_t chunk_size = 0;
    std::uint64_t logical_size = 0;
    kld::base::Sha256Digest mapping_digest{};
    std::string description;
  };
  explicit EwfImage(Parts parts);

  kld::base::Uuid id() const override { return id_; }
  std::uint64_t len() const override { return logical_size_; }
  const zephrin::block::BlockGeometry& geometry() const override { return geometry_; }
  std::string description() const override { return description_; }
  zephrin::block::BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> buf) const override;

  const ImageInfo& info() const { return info_; }
  const kld::base::Sha256Digest& mapping_digest() const { return mapping_digest_; }
  const std::vector<EwfChunkEntry>& chunks() const { return chunks_; }
  const EwfChunkCache& cache() const { return cache_; }

 private:
  // The chunk's verified logical bytes, from the cache or decoded under the
  // decode lock (so threads that miss together decode it once).
  zephrin::block::BlockResult<EwfDecodedChunk> chunk(std::uint64_t index) const;
  zephrin::block::BlockResult<EwfDecodedChunk> decode_chunk(std::uint64_t index) const;

  ImageInfo info_;
  std::vector<EwfChunkEntry> chunks_;
  zephrin::block::SharedSource backing_;
  kld::base::Uuid id_;
  std::uint64_t chunk_size_;
  std::uint64_t logical_size_;
  mutable EwfChunkCache cache_;
  kld::base::Sha256Digest mapping_digest_;
  zephrin::block::BlockGeometry geometry_;
  std::string description_;
  mutable std::mutex decode_lock_;
  mutable bool decode_broken_ = false;        // guarded by decode_lock_
  mutable std::vector<std::uint8_t> stored_;  // stored-chunk buffer, guarded by decode_lock_
};

// Validates the whole E01 file behind backing (opened from path), then
// builds the reader. With a hook, the open checks for cancellation at its
// check points; without, it never does.
ImageResult<std::shared_ptr<const EwfImage>> ewf_reader_open(zephrin::block::SharedSource backing,
                                                             const std::string& path);
ImageResult<std::shared_ptr<const EwfImage>> ewf_reader_open(
    zephrin::block::SharedSource backing, const std::string& path,
    const zephrin::block::CancelHook& hook);

}  // namespace zephrin::image
