// RAR 4 and 5: a walk over the CRC-checked block headers reaches the end
// block. Payloads and their checksums are never read.
#include "zephrin/carve/assemble/rar.h"

#include <fmt/format.h>

#include <array>

#include "base/bytes.h"
#include "base/crc.h"
#include "zephrin/carve/assemble/formats.h"
#include "zephrin/carve/assemble/walk_support.h"

namespace zephrin::carve {

namespace {

using walk::check;

// The markers share their first six bytes and part at the seventh, 0x01 against 0x00, so no input
// can match both.
constexpr std::array<std::uint8_t, 8> RAR5_MAGIC = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
constexpr std::array<std::uint8_t, 7> RAR4_MAGIC = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
// Bounds the walk over a region packed with tiny headers. Reaching it is reported like a missing
// end block.
constexpr std::uint64_t RAR_MAX_HEADERS = 100'000;
constexpr std::uint64_t RAR5_MAX_HEADER_SIZE = 2'097'138;
// Equals the largest size value plus the 4-byte CRC and the longest size field of 10 bytes:
// 2,097,138 + 14.
constexpr std::uint64_t RAR5_MAX_HEADER_TOTAL = 2'097'152;

struct RarHeader {
  std::uint64_t type = 0;
  std::uint64_t length = 0;     // the header's own bytes
  std::uint64_t data_size = 0;  // the data area after it
  bool volume = false;          // evidence of a multi-volume set
  // Set only from an end block; validate_rar reads bit 0 as a sign of a further volume.
  std::uint64_t end_flags = 0;
};

// Lets one loop in validate_rar serve both formats: where the first header starts and which type
// numbers mean main, file and end.
struct RarVersion {
  bool five = false;
  std::uint64_t first_header = 0;
  std::uint64_t main_type = 0, file_type = 0, end_type = 0;
};

// One RAR 5 header at h, or nothing when it fails a test.
CarveResult<std::optional<RarHeader>> rar5_header(CarveRegionReader& reader, std::uint64_t offset,
                                                  std::uint64_t h, std::uint64_t b) {
  // 14 bytes hold the CRC and the longest possible size field. The caller keeps h below b, so the
  // subtraction cannot wrap.
  auto probe = region_read_at(reader, offset + h, std::min<std::uint64_t>(b - h, 14));
  // A failed read travels up as an error, while an empty optional means these bytes are no
  // acceptable header and merely ends the walk.
  if (!probe) return std::unexpected(probe.error());
  if (probe->size() < 6) return std::nullopt;
  std::size_t pos = 4;
  auto size = read_rar5_vint(*probe, pos);
  // Type and flags need a byte each, hence the minimum of 2. The upper bound applies before that
  // many bytes are read.
  if (!size || *size < 2 || *size > RAR5_MAX_HEADER_SIZE) return std::nullopt;
  // The size field counts neither itself nor the CRC; pos covers both. A size of 18 in a one-byte
  // field gives 18 + 5 = 23.
  const std::uint64_t t = *size + pos;
  if (t > RAR5_MAX_HEADER_TOTAL || h + t > b) return std::nullopt;
  auto bytes = region_read_at(reader, offset + h, t);
  if (!bytes) return std::unexpected(bytes.error());
  const std::span<const std::uint8_t> header(*bytes);
  const auto crc = kld::base::fixed<4>(header);
  // The CRC covers everything after itself, size field included. Nothing past the size is
  // interpreted until it matches.
  if (!crc || kld::base::crc32(header.subspan(4)) != crc->le32<0>()) return std::nullopt;

  RarHeader out;
  out.length = t;
  // pos still points just past the size field, because the probe and the full header start at the
  // same byte.
  auto type = read_rar5_vint(header, pos);
  auto flags = read_rar5_vint(header, pos);
  if (!type || !flags) return std::nullopt;
  std::uint64_t extra = 0;
  if (*flags & 0x01) {
    auto e = read_rar5_vint(header, pos);
    if (!e) return std::nullopt;
    extra = *e;
  }
  if (*flags & 0x02) {
    auto d = read_rar5_vint(header, pos);
    if (!d) return std::nullopt;
    out.data_size = *d;
  }
  // Guarantees that the extra area fits in what is left, so the body cut from the header below
  // never ends before pos. Flag bits above 0x40 are refused.
  if (extra > header.size() - pos || *flags >= 0x80) return std::nullopt;
  out.type = *type;
  // These bits say that the data continues from the previous volume or into the next.
  out.volume = (*flags & 0x08) != 0 || (*flags & 0x10) != 0;

  // File and service headers share one layout, but validate_rar counts only type 2 as a file.
  if (*type == 2 || *type == 3) {
    // The extra area sits at the header's end and is left out.
    auto body = header.first(header.size() - extra);
    auto file_flags = read_rar5_vint(body, pos);
    if (!file_flags || *file_flags >= 16) return std::nullopt;
    // Unpacked size and attributes are read just to move pos; the operator runs the calls left to
    // right and stops at the first failure.
    if (!read_rar5_vint(body, pos) || !read_rar5_vint(body, pos)) return std::nullopt;
    // A modification time and a data CRC, 4 bytes each, are present only if flagged. With flags
    // 0x04 the skip is 4.
    const std::size_t skip = ((*file_flags & 0x02) ? 4 : 0) + ((*file_flags & 0x04) ? 4 : 0);
    if (skip > body.size() - pos) return std::nullopt;
    pos += skip;
    if (!read_rar5_vint(body, pos) || !read_rar5_vint(body, pos)) return std::nullopt;
    auto name_length = read_rar5_vint(body, pos);
    // Comparing with the remaining bytes, rather than adding to pos, keeps a huge length from
    // overflowing.
    if (!name_length || *name_length == 0 || *name_length > body.size() - pos) return std::nullopt;
  } else if (*type == 1) {
    auto archive_flags = read_rar5_vint(header, pos);
    if (!archive_flags) return std::nullopt;
    out.volume = (*archive_flags & 0x01) != 0;
  } else if (*type == 5) {
    auto end_flags = read_rar5_vint(header, pos);
    if (!end_flags) return std::nullopt;
    out.end_flags = *end_flags;
  } else {
    // Includes type 4, the encryption header: what follows it cannot be read, so the walk ends
    // there.
    return std::nullopt;
  }
  return std::optional(out);
}

// One RAR 4 header at h, or nothing when it fails a test.
CarveResult<std::optional<RarHeader>> rar4_header(CarveRegionReader& reader, std::uint64_t offset,
                                                  std::uint64_t h, std::uint64_t b) {
  if (h + 7 > b) return std::nullopt;
  auto probe_view = region_view_at(reader, offset + h, 7);
  if (!probe_view) return std::unexpected(probe_view.error());
  const auto probe = kld::base::fixed<7>(*probe_view);
  if (!probe) return std::unexpected(CarveError::region_end(offset + h, 7, reader.region_end));
  // CRC, type, flags, then the header's own size.
  const std::uint8_t type = probe->u8<2>();
  const std::uint16_t head_size = probe->le16<5>();
  // The RAR 4 size includes these 7 bytes, so a smaller value is impossible.
  if (type < 0x73 || type > 0x7B || head_size < 7 || h + head_size > b) return std::nullopt;
  auto bytes = region_read_at(reader, offset + h, head_size);
  if (!bytes) return std::unexpected(bytes.error());
  const std::span<const std::uint8_t> header(*bytes);
  const auto base = kld::base::fixed<7>(header);
  const std::uint32_t crc = kld::base::crc32(header.subspan(2));
  // RAR 4 stores just the low 16 bits of the CRC-32, taken from the type byte onward.
  if (!base || (crc & 0xFFFF) != base->le16<0>()) return std::nullopt;
  const std::uint16_t flags = base->le16<3>();

  RarHeader out;
  out.type = type;
  out.length = head_size;
  // This flag announces a 32-bit data size straight after the 7 common bytes.
  if (flags & 0x8000) {
    const auto sized = kld::base::fixed<11>(header);
    if (!sized) return std::nullopt;
    out.data_size = sized->le32<7>();
  }
  if (type == 0x73) {
    // Flag 0x0080 marks encrypted headers, which would leave nothing after this block to walk.
    if ((flags & 0x0080) != 0 || head_size < 13) return std::nullopt;
    out.volume = (flags & 0x0001) != 0;
  } else if (type == 0x74 || type == 0x7A) {
    const auto file = kld::base::fixed<32>(header);
    if ((flags & 0x8000) == 0 || !file) return std::nullopt;
    std::uint64_t fields_end = 32;
    if (flags & 0x0100) {
      // The high halves of the packed and unpacked sizes follow the fixed fields.
      const auto large = kld::base::fixed<40>(header);
      if (!large) return std::nullopt;
      // A low half of 16 and a high half of 1 give 4,294,967,312 bytes.
      out.data_size += std::uint64_t{large->le32<32>()} << 32;
      fields_end = 40;
    }
    const std::uint16_t name_size = file->le16<26>();
    // The fixed-size reads above ensure head_size is at least fields_end, so the unsigned
    // difference cannot wrap.
    if (name_size < 1 || name_size > head_size - fields_end) return std::nullopt;
    out.volume = (flags & 0x0001) != 0 || (flags & 0x0002) != 0;
  } else if (type == 0x7B) {
    out.end_flags = flags;
  }
  return std::optional(out);
}

ValidatorResult finish_rar(std::uint64_t length, std::uint64_t headers, std::uint64_t files,
                           bool end_found, bool volume) {
  // A marker and a main header alone are too little evidence; at least one file header has to
  // follow.
  if (files == 0 || headers < 2) return std::nullopt;
  CarveOutcome out;
  out.checks.push_back(
      check("RAR header checksums", true, fmt::format("{} headers with matching CRC", headers)));
  out.checks.push_back(
      check("Stored extents", true,
            fmt::format("{} file header(s); packed lengths bounded by source", files)));
  out.checks.push_back(end_found ? check("End of archive", true, "End block verified")
                                 : check("End of archive", false,
                                         "Missing, damaged or encrypted subsequent header"));
  if (volume) out.checks.push_back(check("Volume set", false, "Archive may require other volumes"));
  out.checks.push_back(
      check("Payload", false, "Compressed payload not decompressed or CRC-checked"));
  out.type_id = "rar";
  out.description = "RAR archive (header-verified candidate)";
  out.extension = "rar";
  out.length = length;
  out.end_found = end_found;
  // The payload is not examined, so the best status is Unknown. Signs of a volume set outweigh an
  // end block that was found.
  out.status = volume      ? ValidationStatus::Damaged
               : end_found ? ValidationStatus::Unknown
                           : ValidationStatus::Damaged;
  return out;
}

}  // namespace

std::optional<std::uint64_t> read_rar5_vint(std::span<const std::uint8_t> bytes,
                                            std::size_t& position) {
  std::uint64_t value = 0;
  // Works on a copy, so position stays put on failure.
  std::size_t at = position;
  for (unsigned i = 0; i < 10; ++i) {
    if (at >= bytes.size()) return std::nullopt;
    const std::uint8_t b = bytes[at++];
    // Nine bytes supply 63 bits, leaving room for one. The test also refuses a tenth byte that
    // asks for an eleventh.
    if (i == 9 && b > 1) return std::nullopt;
    value |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) {
      position = at;
      return value;
    }
  }
  return std::nullopt;
}

ValidatorResult validate_rar(CarveRegionReader& reader, std::uint64_t offset,
                             std::uint64_t max_size) {
  // b and h count from offset, not from the start of the region. More than 7 bytes are required
  // because the longer marker is read whole.
  const std::uint64_t b = std::min(max_size, walk::room(reader, offset));
  if (b <= 7) return std::nullopt;
  auto magic = region_view_at(reader, offset, 8);
  if (!magic) return std::unexpected(magic.error());
  RarVersion v;
  if (std::equal(RAR5_MAGIC.begin(), RAR5_MAGIC.end(), magic->begin())) {
    v = {true, 8, 1, 2, 5};
  } else if (std::equal(RAR4_MAGIC.begin(), RAR4_MAGIC.end(), magic->begin())) {
    v = {false, 7, 0x73, 0x74, 0x7B};
  } else {
    return std::nullopt;
  }

  std::uint64_t h = v.first_header;
  std::uint64_t headers = 0;
  std::uint64_t files = 0;
  bool volume = false;
  while (headers < RAR_MAX_HEADERS && h < b) {
    auto parsed = v.five ? rar5_header(reader, offset, h, b) : rar4_header(reader, offset, h, b);
    if (!parsed) return std::unexpected(parsed.error());
    if (!*parsed) break;
    const RarHeader& header = **parsed;
    // The main header must come first. A second one further on belongs to another archive, so the
    // walk ends before it.
    if (headers == 0 && header.type != v.main_type) return std::nullopt;
    if (headers > 0 && header.type == v.main_type) break;
    // The data size can be any 64-bit value, so both additions are checked for overflow.
    auto with_header = kld::base::checked_add(h, header.length);
    auto next = with_header ? kld::base::checked_add(*with_header, header.data_size)
                            : std::optional<std::uint64_t>();
    // A header whose data passes b is dropped uncounted and h stays at its start. Each accepted
    // step moves h forward, so the loop ends.
    if (!next || *next > b || *next <= h) break;
    volume = volume || header.volume;
    ++headers;
    if (header.type == v.file_type) ++files;
    if (header.type == v.end_type)
      return finish_rar(*next, headers, files, true, volume || (header.end_flags & 0x01) != 0);
    h = *next;
  }
  // h is the end of the last accepted block and its data, which becomes the length when no end
  // block was met.
  return finish_rar(h, headers, files, false, volume);
}

}  // namespace zephrin::carve
