/*
 * Checks the volume and chunk table bodies of an E01 image and turns them into the image's sizes
 * and a list of stored chunk ranges. The volume has to be parsed first, because the table rules
 * need its logical size, chunk size and chunk count. Tables then go in one by one in file order:
 * the caller's chunk vector is the shared state, and its length is the number of the next chunk.
 * Sizes and checksums are tested before the fields they cover are interpreted, and failures come
 * back as malformed, unsupported or overflow errors.
 */
#include "zephrin/image/ewf_sections.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/bytes.h"
#include "base/checked.h"
#include "base/crc.h"

namespace zephrin::image {

namespace {

ImageError malformed(std::string message) {
  return ImageError::malformed(ImageFormat::Ewf, std::move(message));
}

}  // namespace

std::uint64_t ewf_expected_chunk_length(std::uint64_t logical_size, std::uint64_t chunk_size,
                                        std::uint64_t k) {
  // A product that overflows lies past any possible end, so it gives 0 just as a chunk beyond the
  // image does. With 164,352 logical bytes and 32,768-byte chunks, chunk 5 starts at 163,840 and
  // has 512 bytes, and chunk 6 has 0.
  const auto start = kld::base::checked_mul(k, chunk_size);
  if (!start || *start >= logical_size) return 0;
  return std::min(chunk_size, logical_size - *start);
}

ImageResult<void> check_adler32_trailer(std::span<const std::uint8_t> bytes,
                                        std::string_view label) {
  const auto mismatch = [&] { return malformed(fmt::format("{} checksum mismatch", label)); };
  // Without this test the subtraction below would wrap for short input. Exactly four bytes are
  // allowed: they must then hold 1, the Adler-32 of no data.
  if (bytes.size() < 4) return std::unexpected(mismatch());
  const std::size_t n = bytes.size() - 4;
  const auto trailer = kld::base::fixed<4>(bytes, n);
  if (!trailer || kld::base::adler32(bytes.first(n)) != trailer->le32<0>())
    return std::unexpected(mismatch());
  return {};
}

ImageResult<EwfVolume> parse_ewf_volume(std::span<const std::uint8_t> body) {
  const auto v = kld::base::fixed<EWF_VOLUME_BODY_SIZE>(body);
  if (body.size() != EWF_VOLUME_BODY_SIZE || !v)
    return std::unexpected(
        ImageError::unsupported("EWF only supports modern 1052-byte E01 volume (no SMART/legacy)"));
  if (auto ok = check_adler32_trailer(body, "volume"); !ok) return std::unexpected(ok.error());

  const std::uint8_t media_type = v->u8<0>();
  const std::uint8_t media_flags = v->u8<36>();
  // Of the media flags, bit 0 must be set, bits 1 to 3 may have either value and the high four
  // bits must be clear: 0x01 and 0x0F pass, 0x02 and 0x11 do not.
  const bool feature_ok =
      media_type <= 1 && all_zero(v->bytes<1, 3>()) && all_zero(v->bytes<37, 3>()) &&
      all_zero(v->bytes<53, 3>()) && (media_flags & 0x01) != 0 && (media_flags & 0xF0) == 0 &&
      v->le32<40>() == 0 && v->le32<48>() == 0 && v->u8<52>() <= 2 && all_zero(v->bytes<1043, 5>());
  if (!feature_ok)
    return std::unexpected(
        ImageError::unsupported("EWF unsupported volume media type, flags or feature"));
  if (v->le32<12>() != 512)
    return std::unexpected(ImageError::unsupported("EWF only supports 512-byte logical sectors"));

  const std::uint64_t sector_count = v->le64<16>();
  // 2^55 sectors of 512 bytes are 2^64 bytes, the first product that no longer fits, so the test
  // has to come before the multiplication.
  if (sector_count >= (std::uint64_t{1} << 55))
    return std::unexpected(ImageError::integer_overflow());
  const std::uint64_t logical_size = sector_count * 512;
  const std::uint64_t chunk_size = std::uint64_t{v->le32<8>()} * 512;
  // The lower bound on the chunk size also keeps zero away from the division below. 64 sectors
  // give 32,768 bytes, the smallest size accepted, and 2,048 give 1,048,576, the largest.
  if (logical_size == 0 || logical_size > EWF_MAX_LOGICAL_SIZE ||
      !kld::base::is_power_of_two(chunk_size) || chunk_size < EWF_MIN_CHUNK_SIZE ||
      chunk_size > EWF_MAX_CHUNK_SIZE)
    return std::unexpected(malformed("invalid EWF logical capacity or chunk size"));

  const std::uint32_t chunk_count = v->le32<4>();
  // Rounds up without an addition that could overflow: 1,048,577 sectors in 32 KiB chunks make
  // 16,384 full chunks and one of 512 bytes, so 16,385.
  const std::uint64_t needed = logical_size / chunk_size + (logical_size % chunk_size != 0);
  if (chunk_count == 0 || chunk_count > MAX_MAP_ENTRIES || chunk_count != needed)
    return std::unexpected(malformed("EWF chunk count mismatch or budget exceeded"));

  EwfVolume volume;
  volume.body.assign(body.begin(), body.end());
  volume.logical_size = logical_size;
  volume.chunk_size = chunk_size;
  volume.chunk_count = chunk_count;
  volume.media_type = media_type;
  const auto set_id = v->bytes<64, 16>();
  std::copy(set_id.begin(), set_id.end(), volume.set_identifier.begin());
  return volume;
}

// Entries are appended as they pass, so an error partway through leaves the earlier ones in
// `chunks`, and a caller must not use the vector after a failure.
ImageResult<void> parse_ewf_table(std::span<const std::uint8_t> body,
                                  const EwfSectorsRange& sectors, const EwfVolume& volume,
                                  std::vector<EwfChunkEntry>& chunks) {
  const std::size_t m = body.size();
  const auto head = kld::base::fixed<24>(body);
  // The smallest table has a 24-byte header, one 4-byte entry and a 4-byte checksum.
  if (m < 32 || !head) return std::unexpected(malformed("truncated table"));
  if (auto ok = check_adler32_trailer(head->checked(), "table header"); !ok)
    return std::unexpected(ok.error());

  const std::uint32_t n = head->le32<0>();
  // The size must match the count exactly, and the entries must fit in what earlier tables left of
  // the volume's chunk count. This keeps the chunk number used below within the image.
  const bool header_ok = n >= 1 && n <= EWF_MAX_TABLE_ENTRIES && m == std::size_t{4} * n + 28 &&
                         chunks.size() + n <= volume.chunk_count && head->le32<4>() == 0 &&
                         head->le32<16>() == 0;
  if (!header_ok) return std::unexpected(malformed("invalid table count, size or padding"));
  if (auto ok = check_adler32_trailer(body.subspan(24), "table entries"); !ok)
    return std::unexpected(ok.error());

  const std::uint64_t base = head->le64<8>();
  // With base 0 the entries are absolute file offsets. With the descriptor's offset as base they
  // are relative, and the first one is 76, the length of the descriptor.
  if (base != 0 && base != sectors.descriptor_offset)
    return std::unexpected(
        ImageError::unsupported("EWF table base must be zero or preceding sectors descriptor"));
  // The order of the two tests matters, as the difference would wrap if the end came first. The
  // top bit of an entry is the compression flag, which leaves 31 bits for an offset.
  if (sectors.data_end < sectors.data_start ||
      sectors.data_end - sectors.data_start >= (std::uint64_t{1} << 31))
    return std::unexpected(
        ImageError::unsupported("EWF sectors section exceeds 31-bit offset subset"));

  // The n entries and their checksum: m == 4n + 28 was checked above.
  kld::base::ByteReader entries(body.subspan(24, std::size_t{4} * n));
  const auto entry_start = [&](std::uint32_t i) -> std::optional<std::uint64_t> {
    return kld::base::checked_add<std::uint64_t>(base,
                                                 entries.le32(std::size_t{4} * i) & 0x7FFF'FFFFu);
  };
  auto start = entry_start(0);
  if (!start) return std::unexpected(ImageError::integer_overflow());
  // An entry stores no length: a chunk ends where the next one starts, and the last ends with the
  // sectors data. The start is carried over to the next round.
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint64_t end = sectors.data_end;
    std::optional<std::uint64_t> next_start;
    if (i + 1 < n) {
      next_start = entry_start(i + 1);
      if (!next_start) return std::unexpected(ImageError::integer_overflow());
      end = *next_start;
    }
    // With the first start pinned to the start of the data and the starts strictly increasing, the
    // chunks fill the section without gap or overlap.
    if (*start < sectors.data_start || *start >= end || end > sectors.data_end ||
        (i == 0 && *start != sectors.data_start))
      return std::unexpected(malformed("chunk range outside preceding sectors or non-increasing"));
    const std::uint64_t stored = end - *start;
    const bool compressed = (entries.le32(std::size_t{4} * i) & 0x8000'0000u) != 0;
    const std::uint64_t x =
        ewf_expected_chunk_length(volume.logical_size, volume.chunk_size, chunks.size());
    // For x = 32,768 a raw chunk is exactly 32,772 bytes and a compressed one 8 to 36,864. For a
    // 512-byte last chunk the values are 516 and 8 to 4,608.
    const bool length_ok = compressed ? stored >= EWF_MIN_COMPRESSED_CHUNK &&
                                            stored <= EWF_MAX_COMPRESSED_CHUNK &&
                                            stored <= x + EWF_COMPRESSED_SLACK
                                      : stored == x + 4;
    if (!length_ok) return std::unexpected(malformed("invalid stored chunk length"));
    chunks.push_back({*start, static_cast<std::uint32_t>(stored), compressed});
    if (next_start) start = next_start;
  }
  if (!entries.ok()) return std::unexpected(malformed("truncated table"));
  return {};
}

}  // namespace zephrin::image
