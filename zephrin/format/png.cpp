#include "zephrin/format/png.h"

#include <algorithm>

#include "base/checked.h"
#include "base/crc.h"
#include "zephrin/format/search.h"

namespace zephrin::format {

namespace {

using kld::base::checked_add;

bool is_ascii_letter(std::uint8_t b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }

WindowResult<std::uint32_t> be32_at(Window& window, std::uint64_t offset) {
  auto f = read_fixed<4>(window, offset);
  if (!f) return std::unexpected(f.error());
  return f->be32<0>();
}

}  // namespace

bool is_png_signature(Bytes bytes) {
  return bytes.size() == PNG_SIGNATURE.size() &&
         std::equal(bytes.begin(), bytes.end(), PNG_SIGNATURE.begin());
}

bool PngChunk::is(std::string_view name) const {
  return name.size() == type.size() &&
         std::equal(type.begin(), type.end(), name.begin(),
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

bool PngChunk::type_is_letters() const {
  return std::all_of(type.begin(), type.end(), is_ascii_letter);
}

std::string PngChunk::type_text() const { return std::string(type.begin(), type.end()); }

WindowResult<std::optional<PngChunk>> PngWalker::next() {
  if (ended_ || read_ >= limits_.max_chunks) return std::nullopt;
  // Length and type, then the CRC: twelve bytes even for an empty chunk.
  auto least_end = checked_add(position_, std::uint64_t{12});
  if (!least_end || *least_end > limit_end_) return std::nullopt;
  auto head = read_fixed<8>(window_, position_);
  if (!head) return std::unexpected(head.error());
  PngChunk chunk;
  chunk.index = ++read_;
  chunk.offset = position_;
  chunk.length = head->be32<0>();
  const auto type = head->bytes<4, 4>();
  std::copy(type.begin(), type.end(), chunk.type.begin());
  auto end = checked_add(*least_end, std::uint64_t{chunk.length});
  chunk.fits = end && *end <= limit_end_;
  chunk.end = end ? *end : UINT64_MAX;
  if (chunk.fits) {
    position_ = *end;
  } else {
    ended_ = true;
  }
  return chunk;
}

WindowResult<std::optional<bool>> PngWalker::crc_matches(const PngChunk& chunk) {
  if (chunk.length > limits_.max_checksummed) return std::optional<bool>();
  const std::uint64_t data_at = chunk.offset + 8;
  auto crc = crc32_of(window_, data_at, chunk.length, kld::base::crc32(chunk.type));
  if (!crc) return std::unexpected(crc.error());
  auto stored = be32_at(window_, data_at + chunk.length);
  if (!stored) return std::unexpected(stored.error());
  return std::optional<bool>(*crc == *stored);
}

WindowResult<PngImageSize> PngWalker::image_size(const PngChunk& chunk) {
  // Two reads, as the region window is refilled at each read's offset.
  auto width = be32_at(window_, chunk.offset + 8);
  if (!width) return std::unexpected(width.error());
  auto height = be32_at(window_, chunk.offset + 12);
  if (!height) return std::unexpected(height.error());
  return PngImageSize{*width, *height};
}

}  // namespace zephrin::format
