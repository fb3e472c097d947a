/*
 * Gives the image readers their common ground: names for formats and errors, the start of a
 * mapping digest, the check ahead of a guest read and the sniffing of an unknown source.
 * Block-layer failures come back as values; the opener helpers wrap them in ImageError, while the
 * guest-read check keeps the plain block error. No state is held between calls.
 */
#include "zephrin/image/image.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/hex.h"
#include "zephrin/block/read.h"

namespace zephrin::image {

const char* image_format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Raw:
      return "RAW";
    case ImageFormat::SplitRaw:
      return "split RAW";
    case ImageFormat::Ewf:
      return "EWF";
    case ImageFormat::Vhd:
      return "VHD";
    case ImageFormat::Vhdx:
      return "VHDX";
    case ImageFormat::Vmdk:
      return "VMDK";
  }
  return "?";
}

std::string ImageError::message() const {
  switch (kind_) {
    case Kind::Block:
      // Only the constructor taking a BlockError sets this kind, so block_ is filled here.
      return block_->message();
    case Kind::Malformed:
      return fmt::format("malformed {} image: {}", image_format_name(format_), text_);
    case Kind::Unsupported:
      return fmt::format("unsupported: {}", text_);
    case Kind::MissingSegment:
      return fmt::format("missing segment file {}", text_);
    case Kind::IntegerOverflow:
      return "integer overflow";
  }
  return "unknown image error";
}

ImageResult<void> cancel_point(const zephrin::block::CancelHook* hook) {
  auto ok = zephrin::block::check_verification_cancel(hook);
  if (!ok) return std::unexpected(ImageError::unsupported(ok.error()));
  return {};
}

ImageResult<std::vector<std::uint8_t>> read_metadata(const zephrin::block::BlockSource& backing,
                                                     std::uint64_t offset, std::uint64_t n) {
  auto bytes = zephrin::block::read_vec_at(backing, offset, n);
  if (!bytes) return std::unexpected(ImageError(bytes.error()));
  return std::move(*bytes);
}

// The zero byte marks where the tag ends: without it, tag "ab" followed by byte "c" would hash
// like tag "abc". A tag must hold no zero byte itself.
void hash_map_tag(kld::base::Sha256& digest, std::string_view tag) {
  const std::uint8_t zero = 0;
  digest.update(tag).update(std::span<const std::uint8_t>(&zero, 1));
}

// The digest is returned unfinished, so a reader can feed its map entries before closing it.
kld::base::Sha256 start_mapping_digest(std::string_view tag, std::uint64_t backing_len) {
  kld::base::Sha256 h;
  hash_map_tag(h, tag);
  h.update_u64_le(backing_len);
  return h;
}

zephrin::block::BlockResult<bool> check_guest_read(std::uint64_t offset, std::uint64_t n,
                                                   std::uint64_t size) {
  // Runs before the empty case is answered, so a request it refuses is an error even when n is 0.
  if (auto ok = zephrin::block::check_read_request(offset, n, size); !ok)
    return std::unexpected(ok.error());
  return n == 0;
}

std::string to_hex_lower(std::span<const std::uint8_t> bytes) { return kld::base::to_hex(bytes); }

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

namespace {
// The length test comes first, so memcmp stays inside a span shorter than the signature.
bool starts_with(std::span<const std::uint8_t> b, std::string_view sig) {
  return b.size() >= sig.size() && std::memcmp(b.data(), sig.data(), sig.size()) == 0;
}
}  // namespace

ImageResult<std::optional<ImageFormat>> detect_image_format(
    const zephrin::block::BlockSource& source) {
  const std::uint64_t len = source.len();
  auto head = zephrin::block::read_exact_at(source, 0, std::min<std::uint64_t>(len, 512));
  if (!head) return std::unexpected(ImageError(head.error()));
  std::span<const std::uint8_t> h(*head);
  const std::size_t n = h.size();
  using namespace std::string_view_literals;
  if (n >= 8) {
    // The sv suffix keeps the final zero byte in the signature; a plain literal would end before
    // it and match on seven bytes.
    if (starts_with(h, "EVF\x09\x0D\x0A\xFF\x00"sv) || starts_with(h, "EVF2\x0D\x0A\x81\x00"sv) ||
        starts_with(h, "LVF\x09\x0D\x0A\xFF\x00"sv))
      return ImageFormat::Ewf;
    if (starts_with(h, "vhdxfile"sv)) return ImageFormat::Vhdx;
  }
  if (n >= 4 && starts_with(h, "KDMV"sv)) return ImageFormat::Vmdk;
  // Either branch takes "conectix", so eight bytes suffice for it, while the descriptor text needs
  // all 21.
  if (n >= 21) {
    if (starts_with(h, "# Disk DescriptorFile"sv)) return ImageFormat::Vmdk;
    if (starts_with(h, "conectix"sv)) return ImageFormat::Vhd;
  } else if (n >= 8 && starts_with(h, "conectix"sv)) {
    return ImageFormat::Vhd;
  }
  // Keeps len - 512 below from wrapping round.
  if (len < 512) return std::optional<ImageFormat>{};
  auto tail = zephrin::block::read_exact_at(source, len - 512, 512);
  if (!tail) return std::unexpected(ImageError(tail.error()));
  std::span<const std::uint8_t> t(*tail);
  // For a 600-byte source the tail starts at byte 88, so the second test matches a signature at
  // byte 89, where a 511-byte footer begins.
  if (starts_with(t, "conectix"sv) || starts_with(t.subspan(1), "conectix"sv))
    return ImageFormat::Vhd;
  return std::optional<ImageFormat>{};
}

}  // namespace zephrin::image
