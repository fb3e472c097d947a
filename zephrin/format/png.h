// PNG: the signature and the chunk chain. Each chunk's header is read as the
// walk reaches it; its CRC and the image header's size are read when the
// caller asks, so each caller keeps its own order of checks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zephrin/format/window.h"

namespace zephrin::format {

inline constexpr std::array<std::uint8_t, 8> PNG_SIGNATURE = {0x89, 0x50, 0x4E, 0x47,
                                                              0x0D, 0x0A, 0x1A, 0x0A};

// Exactly the eight signature bytes.
bool is_png_signature(Bytes bytes);

struct PngChunk {
  std::uint64_t index = 0;   // 1 for the first chunk
  std::uint64_t offset = 0;  // of its length field
  std::uint32_t length = 0;  // of its data
  std::array<std::uint8_t, 4> type{};
  std::uint64_t end = 0;  // after its CRC (saturating)
  bool fits = false;      // it ends within the walk's limit end
  bool is(std::string_view name) const;
  bool type_is_letters() const;
  std::string type_text() const;
};

struct PngLimits {
  std::uint64_t max_chunks = 0;       // chunk headers read at the most
  std::uint64_t max_checksummed = 0;  // longer chunks are walked over without their CRC
};

struct PngImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class PngWalker {
 public:
  // `first_chunk` is where the chunk after the signature starts.
  PngWalker(Window& window, std::uint64_t first_chunk, std::uint64_t limit_end, PngLimits limits)
      : window_(window), position_(first_chunk), limit_end_(limit_end), limits_(limits) {}

  // The next chunk's header, or nullopt once no further header and CRC fit
  // before the limit end or max_chunks headers were read. A chunk that does
  // not fit ends the walk.
  WindowResult<std::optional<PngChunk>> next();
  // Where the next chunk starts; after a chunk that does not fit, its start.
  std::uint64_t position() const { return position_; }

  // The CRC over the chunk's type and data against the stored one; nullopt
  // for a chunk longer than max_checksummed.
  WindowResult<std::optional<bool>> crc_matches(const PngChunk& chunk);
  // Width and height: the first eight bytes of an image header's data.
  WindowResult<PngImageSize> image_size(const PngChunk& chunk);

 private:
  Window& window_;
  std::uint64_t position_;
  std::uint64_t limit_end_;
  PngLimits limits_;
  std::uint64_t read_ = 0;
  bool ended_ = false;
};

}  // namespace zephrin::format
