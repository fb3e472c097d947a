// What every disk-image reader shares: container kinds, the image error, the
// description record, the mapping-digest frame and the guest-read checks.
#pragma once

#include <cstdint>
#include <expected>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "zephrin/block/block_source.h"
#include "zephrin/block/cancel_hook.h"
#include "zephrin/image/ewf_header.h"

namespace zephrin::image {

using zephrin::block::BlockError;

enum class ImageFormat { Raw, SplitRaw, Ewf, Vhd, Vhdx, Vmdk };

// "RAW", "split RAW", "EWF", "VHD", "VHDX", "VMDK".
const char* image_format_name(ImageFormat format);

class ImageError {
 public:
  enum class Kind { Block, Malformed, Unsupported, MissingSegment, IntegerOverflow };

  ImageError(BlockError e) : kind_(Kind::Block), block_(std::move(e)) {}  // NOLINT: converts
  static ImageError malformed(ImageFormat format, std::string message) {
    ImageError e(Kind::Malformed);
    e.format_ = format;
    e.text_ = std::move(message);
    return e;
  }
  static ImageError unsupported(std::string text) {
    ImageError e(Kind::Unsupported);
    e.text_ = std::move(text);
    return e;
  }
  static ImageError missing_segment(std::string path) {
    ImageError e(Kind::MissingSegment);
    e.text_ = std::move(path);
    return e;
  }
  static ImageError integer_overflow() { return ImageError(Kind::IntegerOverflow); }

  Kind kind() const { return kind_; }
  const std::optional<BlockError>& block() const { return block_; }
  ImageFormat format() const { return format_; }
  // Malformed: the message; Unsupported: the text; MissingSegment: the path.
  const std::string& text() const { return text_; }
  std::string message() const;
  bool operator==(const ImageError& o) const {
    return kind_ == o.kind_ && block_ == o.block_ && format_ == o.format_ && text_ == o.text_;
  }

 private:
  explicit ImageError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<BlockError> block_;
  ImageFormat format_ = ImageFormat::Raw;
  std::string text_;
};

template <typename T>
using ImageResult = std::expected<T, ImageError>;

struct ImageInfo {
  ImageFormat format = ImageFormat::Raw;
  std::string variant;
  std::vector<std::string> segments;
  std::vector<std::string> warnings;
  std::optional<std::string> compression;
  std::optional<std::string> identifier;
  std::optional<std::string> details;
  std::optional<std::string> stored_md5;
  std::optional<std::string> stored_sha1;
  std::optional<EwfAcquisitionHeader> acquisition;
  std::optional<std::uint32_t> block_size;
  std::uint64_t size = 0;
  std::uint32_t logical_sector_size = 512;
};

// Ceiling on map entries of every image reader.
inline constexpr std::uint64_t MAX_MAP_ENTRIES = 4'194'304;
// Allocation tables are read in chunks of at most this, each after a cancel check.
inline constexpr std::uint64_t TABLE_READ_CHUNK = 65'536;
// Extent walks check for cancellation every this many items.
inline constexpr std::uint64_t CANCEL_CHECK_INTERVAL = 0x4000;

// Opener frame: a cancellation check point. A refusal becomes Unsupported
// carrying the hook's text.
ImageResult<void> cancel_point(const zephrin::block::CancelHook* hook);

// Opener frame: a metadata read through read_vec_at; failures become Block.
ImageResult<std::vector<std::uint8_t>> read_metadata(const zephrin::block::BlockSource& backing,
                                                     std::uint64_t offset, std::uint64_t n);

// Feeds a mapping digest's domain tag and its terminating zero byte.
void hash_map_tag(kld::base::Sha256& digest, std::string_view tag);

// Starts a mapping digest: SHA-256 over the tag, one zero byte and the
// backing length as u64 little-endian.
kld::base::Sha256 start_mapping_digest(std::string_view tag, std::uint64_t backing_len);

// Guest-read preamble of every reader: 16 MiB limit, then bounds. Returns
// true when the read is empty (n = 0) and the caller should return 0.
zephrin::block::BlockResult<bool> check_guest_read(std::uint64_t offset, std::uint64_t n,
                                                   std::uint64_t size);

// Two lowercase hexadecimal digits per byte.
std::string to_hex_lower(std::span<const std::uint8_t> bytes);

// True when every byte is zero (reserved fields, padding).
bool all_zero(std::span<const std::uint8_t> bytes);

// Reserves room for n elements of a table sized from container fields; false
// when the allocation is refused, so the reader answers with its own error
// instead of throwing.
template <typename V>
bool try_reserve(V& v, std::size_t n) {
  try {
    v.reserve(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// Sniffs the container kind from the first and last 512 bytes; nullopt means
// none recognised (the engine treats the source as plain RAW).
ImageResult<std::optional<ImageFormat>> detect_image_format(
    const zephrin::block::BlockSource& source);

}  // namespace zephrin::image
