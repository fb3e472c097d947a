/*
 * Checks that a PSD or PSB source is consistently framed from its header to the end of its
 * composite image, and reports where that image ends. validate_psd works in file order, since each
 * section's length gives the offset of the next. The header geometry is settled first and yields
 * the row count and row size that the image data must match. Inconsistent fields are returned as
 * malformed and images above the size caps as a limit; the first failure ends the run.
 */
#include "zephrin/health/validate/psd.h"

#include "base/checked.h"
#include "zephrin/health/validate/validator_util.h"

namespace zephrin::health {

namespace {

using namespace detail;
using kld::base::checked_add;
using kld::base::checked_mul;

// The row cap applies to channels times height, so it also bounds the PSB count table to 131,072 *
// 4 = 524,288 bytes. The raw size cap applies to the uncompressed size even when the composite is
// PackBits.
constexpr std::uint64_t MAX_ROWS = 131'072;
constexpr std::uint64_t MAX_RAW_SIZE = 268'435'456;
constexpr std::uint64_t MAX_RLE_ROW = 1'048'576;
constexpr std::string_view COVERAGE =
    "PSD/PSB section envelopes and complete raw/PackBits composite; layer contents and pixels not "
    "decoded";

using Header = kld::base::Fixed<26>;

// Ranges are tested first, then what each mode demands. RGB, Lab and CMYK accept channels beyond
// their own, so RGB with 4 passes and RGB with 2 fails.
bool geometry_ok(const Header& h, bool large) {
  const std::uint32_t max_side = large ? 300'000 : 30'000;
  const std::uint16_t channels = h.be16<12>();
  const std::uint32_t height = h.be32<14>();
  const std::uint32_t width = h.be32<18>();
  const std::uint16_t depth = h.be16<22>();
  const std::uint16_t mode = h.be16<24>();
  if (channels < 1 || channels > 56) return false;
  if (height < 1 || height > max_side || width < 1 || width > max_side) return false;
  if (depth != 1 && depth != 8 && depth != 16 && depth != 32) return false;
  switch (mode) {
    case 0:  // bitmap
      return depth == 1 && channels == 1;
    case 2:  // indexed
      return depth == 8 && channels == 1;
    case 3:  // RGB
    case 9:  // Lab
      return channels >= 3;
    case 4:  // CMYK
      return channels >= 4;
    case 1:  // grayscale
    case 7:  // multichannel
    case 8:  // duotone
      return true;
    default:
      return false;
  }
}

// A big-endian length of w bytes (4 in PSD, 8 in PSB).
StructuredResult<std::uint64_t> read_length(StructuredReader& r, std::uint64_t pos,
                                            std::uint64_t w) {
  if (w == 8) return read_be64(r, pos);
  return read_be32(r, pos);
}

// One PackBits row must decode to exactly row_bytes.
StructuredResult<void> check_packbits_row(ByteSpan row, std::uint64_t row_bytes) {
  const std::uint64_t c = row.size();
  std::uint64_t t = 0;
  std::uint64_t i = 0;
  // t counts decoded bytes and i consumed ones. A packet must fit both the input and the output of
  // this row, so none may run on into the next.
  while (i < c) {
    const std::uint8_t h = row[i];
    if (h == 128) {
      i += 1;
      continue;
    }
    if (h > 128) {
      if (i + 1 == c) return malformed("PSD PackBits repeat");
      // A header of 0xFD (253) repeats the next byte 257 - 253 = 4 times.
      t += 257u - h;
      i += 2;
    } else {
      // A header h is followed by h + 1 bytes, so the packet takes h + 2. For h = 5 in a 3-byte
      // row, 7 > 3 and the row is refused.
      if (i + h + 2 > c) return malformed("PSD PackBits literal");
      t += std::uint64_t{h} + 1;
      i += std::uint64_t{h} + 2;
    }
    if (t > row_bytes) return malformed("PSD PackBits row overflow");
  }
  if (t < row_bytes) return malformed("PSD PackBits row short");
  return {};
}

}  // namespace

StructuredResult<StructuredOutcome> validate_psd(StructuredReader& r) {
  const auto header = SV_TRY(r.read_at(0, 26));
  const Header h = SV_TRY(fixed_at<26>(header));
  const std::uint16_t version = h.be16<4>();
  if (!has_text_at(header, 0, "8BPS") || (version != 1 && version != 2) ||
      !all_zero(h.bytes<6, 6>()))
    return malformed("PSD signature/version/reserved");
  const bool large = version == 2;
  if (!geometry_ok(h, large)) return malformed("PSD image geometry");

  const std::uint64_t channels = h.be16<12>();
  const std::uint64_t height = h.be32<14>();
  const std::uint64_t width = h.be32<18>();
  const std::uint64_t depth = h.be16<22>();
  const std::uint16_t mode = h.be16<24>();
  // All bounded by the geometry table: no product here can wrap.
  const std::uint64_t rows = channels * height;
  // Rows are rounded up to whole bytes: a bitmap 9 pixels wide takes 2.
  const std::uint64_t row_bytes = (width * depth + 7) / 8;
  if (rows > MAX_ROWS) return limit_reached();
  const std::uint64_t raw_size = rows * row_bytes;
  if (raw_size > MAX_RAW_SIZE) return limit_reached();

  // Color mode data.
  const std::uint64_t color_len = SV_TRY(read_be32(r, 26));
  // Indexed color needs 256 entries of 3 bytes, 768 in all. Duotone data may have any length, and
  // the other modes must have none.
  const bool color_ok = mode == 8 || (mode == 2 ? color_len == 768 : color_len == 0);
  if (!color_ok) return malformed("PSD color mode data");
  SV_CHECK(r.read_through(30, 30 + color_len));

  // Image resources.
  const std::uint64_t res_len = SV_TRY(read_be32(r, 30 + color_len));
  std::uint64_t pos = 34 + color_len;
  const std::uint64_t res_end = pos + res_len;
  while (pos < res_end) {
    // The smallest block has 12 bytes: signature 4, id 2, empty name with its pad 2, data length
    // 4. No block may pass res_end, so the loop leaves pos exactly there, at the next section.
    if (res_end - pos < 12) return malformed("PSD resource header");
    const auto head = SV_TRY(r.read_at(pos, 7));
    if (!has_text_at(head, 0, "8BIM")) return malformed("PSD resource signature");
    const std::uint64_t n = SV_TRY(fixed_at<7>(head)).u8<6>();
    // The length byte and the name together take an even number of bytes.
    const std::uint64_t name_end = pos + 8 + (n & ~std::uint64_t{1});
    // For a 3-byte name, n with its low bit cleared is 2, so name_end is pos + 10: the length byte
    // and the name fill the 4 bytes from pos + 6.
    if (name_end + 4 > res_end) return malformed("PSD resource name length");
    SV_CHECK(r.read_through(pos + 7, name_end));
    const std::uint64_t d = SV_TRY(read_be32(r, name_end));
    const std::uint64_t next = name_end + 4 + d + (d % 2);
    if (next > res_end) return malformed("PSD resource length");
    SV_CHECK(r.read_through(name_end + 4, next));
    pos = next;
  }

  // Layer and mask information.
  const std::uint64_t w = large ? 8 : 4;
  const std::uint64_t section_len = SV_TRY(read_length(r, pos, w));
  pos += w;
  // A PSB length has 64 bits, so offsets from here on could wrap and are checked; the offsets
  // above add only 32-bit lengths.
  auto section_end = checked_add(pos, section_len);
  if (!section_end) return malformed("length overflow");
  if (section_len != 0) {
    // The section must hold the layer info length and the 4-byte mask length: at least 8 bytes in
    // PSD and 12 in PSB.
    if (section_len < w + 4) return malformed("PSD layer envelope");
    const std::uint64_t info_len = SV_TRY(read_length(r, pos, w));
    pos += w;
    auto info_end = checked_add(pos, info_len);
    if (!info_end) return malformed("length overflow");
    if (info_len % 2 != 0) return malformed("PSD layer info size");
    auto info_end4 = checked_add(*info_end, std::uint64_t{4});
    if (!info_end4) return malformed("length overflow");
    if (*info_end4 > *section_end) return malformed("PSD layer info size");
    // An even, nonzero length is at least 2, so the count lies inside the layer info.
    if (info_len != 0) {
      if (SV_TRY(read_be16(r, pos)) == 0)
        return malformed("PSD layer count");  // negative counts pass
    }
    SV_CHECK(r.read_through(pos, *info_end));
    const std::uint64_t mask_len = SV_TRY(read_be32(r, *info_end));
    auto mask_end = checked_add(*info_end4, mask_len);
    if (!mask_end) return malformed("length overflow");
    // Mask lengths of 0 and of 13 or more pass. Bytes between the mask and the section end are
    // walked below but not interpreted.
    if ((mask_len >= 1 && mask_len <= 12) || *mask_end > *section_end)
      return malformed("PSD global mask length");
    SV_CHECK(r.read_through(*info_end4, *section_end));
  }

  // Image data.
  const std::uint16_t compression = SV_TRY(read_be16(r, *section_end));
  auto data = checked_add(*section_end, std::uint64_t{2});
  if (!data) return malformed("length overflow");
  std::uint64_t end = 0;
  if (compression == 0) {
    auto image_end = checked_add(*data, raw_size);
    if (!image_end) return malformed("length overflow");
    SV_CHECK(r.read_through(*data, *image_end));
    end = *image_end;
  } else if (compression == 1) {
    const std::uint64_t entry = large ? 4 : 2;
    auto table_end = checked_add(*data, rows * entry);
    if (!table_end) return malformed("length overflow");
    const auto table = SV_TRY(r.read_at(*data, rows * entry));
    kld::base::ByteReader counts(table);
    std::uint64_t p = *table_end;
    for (std::uint64_t i = 0; i < rows; ++i) {
      const std::uint64_t c = large ? counts.next_be32() : counts.next_be16();
      SV_CHECK(all_read(counts));
      // An empty row could never decode to row_bytes, which is at least 1 because width and depth
      // are.
      if (c == 0 || c > MAX_RLE_ROW) return malformed("PSD RLE row count");
      auto row = SV_TRY(r.read_at(p, c));
      SV_CHECK(check_packbits_row(row, row_bytes));
      auto next = checked_add(p, c);
      if (!next) return malformed("length overflow");
      p = *next;
    }
    end = p;
  } else {
    return malformed("PSD ZIP/unsupported composite encoding");
  }

  if (large)
    return StructuredOutcome{"psb", "Photoshop large document",   "psb", COVERAGE,
                             end,   ValidationStatus::MostlyValid};
  return StructuredOutcome{"psd", "Photoshop document",         "psd", COVERAGE,
                           end,   ValidationStatus::MostlyValid};
}

}  // namespace zephrin::health
