/*
 * Accepts only PNG files of one narrow shape: signature, IHDR, a run of IDAT chunks and an IEND
 * that ends the file. check_png_intact_header judges the first 41 bytes, and
 * validate_png_structure builds on its facts, walks the chunks and passes the whole file to
 * assess_content last, so that check runs only on bytes whose layout already holds. For a split
 * file the walk also demands that the split fall within the data of an IDAT.
 */
#include <algorithm>
#include <array>

#include "base/bytes.h"
#include "engine/reconstruct/structure.h"
#include "zephrin/health/content.h"
#include "zephrin/health/stream.h"

namespace kld::engine {

namespace {

constexpr std::array<std::uint8_t, 8> PNG_SIGNATURE{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// Signature 8, the whole IHDR chunk 25 (length 4, type 4, data 13, CRC 4), then 8 for the length
// and type of the next chunk.
constexpr std::uint64_t PNG_HEADER_LENGTH = 41;
constexpr std::uint64_t FIRST_CHUNK_AFTER_IHDR = 33;
// The IDAT that fails the walk by its number.
constexpr std::uint32_t PNG_IDAT_LIMIT = 4'095;

using kld::base::fixed;

// The type must have at least four characters, because the comparison runs over the length of b.
bool type_is(std::span<const std::uint8_t, 4> b, std::string_view type) {
  return std::equal(b.begin(), b.end(), type.begin(),
                    [](std::uint8_t x, char c) { return x == static_cast<std::uint8_t>(c); });
}

}  // namespace

std::optional<StructureFacts> check_png_intact_header(std::span<const std::uint8_t> prefix) {
  const auto h = fixed<PNG_HEADER_LENGTH>(prefix);
  if (!h) return std::nullopt;
  const auto signature = h->bytes<0, 8>();
  if (!std::equal(PNG_SIGNATURE.begin(), PNG_SIGNATURE.end(), signature.begin()))
    return std::nullopt;
  if (h->be32<8>() != 13 || !type_is(h->bytes<12, 4>(), "IHDR")) return std::nullopt;
  const std::uint32_t width = h->be32<16>();
  const std::uint32_t height = h->be32<20>();
  if (width < 1 || width > 4'096 || height < 1 || height > 4'096) return std::nullopt;
  // The product is taken in 64 bits. 2,048 by 2,048 is exactly the limit and passes, while 4,096
  // by 4,096 passes the side limits and fails here.
  if (std::uint64_t{width} * height > 4'194'304) return std::nullopt;
  const std::uint8_t colour = h->u8<25>();
  if (h->u8<24>() != 8 || (colour != 0 && colour != 2 && colour != 4 && colour != 6))
    return std::nullopt;
  if (h->u8<26>() != 0 || h->u8<27>() != 0 || h->u8<28>() != 0) return std::nullopt;
  if (!type_is(h->bytes<37, 4>(), "IDAT")) return std::nullopt;
  return StructureFacts{PNG_HEADER_LENGTH, width, height};
}

std::optional<StructureFacts> validate_png_structure(std::span<const std::uint8_t> bytes,
                                                     bool split, std::uint64_t split_offset) {
  auto facts = check_png_intact_header(bytes);
  if (!facts) return std::nullopt;
  const std::uint64_t size = bytes.size();
  std::uint64_t at = FIRST_CHUNK_AFTER_IHDR;
  std::uint32_t idats = 0;
  bool data_seen = false;
  bool split_inside = !split;
  for (;;) {
    const auto chunk = fixed<12>(bytes, at);
    if (!chunk) return std::nullopt;
    const std::uint64_t length = chunk->be32<0>();
    const auto type = chunk->bytes<4, 4>();
    // Written as a subtraction so that a huge length cannot wrap. The 12 bytes just read at this
    // offset keep the left side from going below zero.
    if (size - at - 12 < length) return std::nullopt;
    const std::uint64_t end = at + 12 + length;
    if (type_is(type, "IDAT")) {
      if (++idats >= PNG_IDAT_LIMIT) return std::nullopt;
      if (length > 0) data_seen = true;
      // The data runs from at + 8 up to end - 4, and the split must leave at least one data byte
      // on each side. With at 33 and length 100, end is 145, the data is bytes 41 to 140, and
      // splits from 42 to 140 count.
      if (split && at + 8 < split_offset && split_offset < end - 4) split_inside = true;
    } else if (type_is(type, "IEND")) {
      if (length != 0 || end != size) return std::nullopt;
      break;
    } else {
      return std::nullopt;
    }
    at = end;
  }
  if (!data_seen || !split_inside) return std::nullopt;
  zephrin::health::SpanStream stream(bytes);
  auto evidence = zephrin::health::assess_content(stream, size, size, 1);
  if (!evidence || !evidence->validation ||
      evidence->validation->status != zephrin::fs::ValidationStatus::Valid)
    return std::nullopt;
  return facts;
}

}  // namespace kld::engine
