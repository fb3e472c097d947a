/*
 * Walks an Ogg stream page by page until the page marked as end of stream and accepts it only if
 * one Opus or Vorbis stream fills it. For each page validate_ogg checks the header against the
 * state left by the pages before it, then the CRC, and then cuts the body into packets by its
 * lacing values. The first three packets are gathered, across pages if needed, and handed to
 * check_packet; the identification packet sets the codec that the later checks depend on. Later
 * packets are only counted.
 */
#include "zephrin/health/validate/ogg.h"

#include <vector>

#include "base/checked.h"
#include "zephrin/health/validate/validator_util.h"

namespace zephrin::health {

namespace {

using namespace detail;

constexpr std::uint8_t CONTINUED = 0x01;
constexpr std::uint8_t BOS = 0x02;
constexpr std::uint8_t EOS = 0x04;
// All bits set is how a page says that no packet ends on it.
constexpr std::uint64_t NO_GRANULE = ~std::uint64_t{0};
// The largest page the format allows: 27 header bytes, 255 lacing values and 255 segments of 255
// bytes, 27 + 255 + 65,025.
constexpr std::uint64_t MAX_PAGE = 65'307;
constexpr std::size_t MAX_HEADER_PACKET = 1'048'576;
constexpr std::uint64_t MAX_COMMENTS = 65'536;

constexpr std::string_view COVERAGE =
    "Single Ogg logical stream: codec headers, page CRCs, serial, sequence, continuation and EOS; "
    "audio frames not decoded";

enum class Codec { None, Opus, Vorbis };

// Size and signature together select the codec, so a longer OpusHead is refused. For Opus, only
// version 1, one or two channels and mapping family 0 pass.
StructuredResult<void> check_identification(ByteSpan p, Codec& codec) {
  if (p.size() == 19 && has_text_at(p, 0, "OpusHead")) {
    const auto opus = SV_TRY(fixed_at<19>(p));
    const std::uint8_t channels = opus.u8<9>();
    if (opus.u8<8>() != 1 || (channels != 1 && channels != 2))
      return malformed("unsupported Ogg identification packet");
    codec = Codec::Opus;
    if (opus.u8<18>() != 0) return malformed("unsupported Ogg identification packet");
    return {};
  }
  if (p.size() == 30 && has_text_at(p, 0, "\x01vorbis")) {
    const auto vorbis = SV_TRY(fixed_at<30>(p));
    // The two nibbles are exponents of the short and long block size. 0xB8 means 2^8 = 256 and
    // 2^11 = 2,048; 0x56 is refused because the long exponent 5 is below the short one, 6.
    const std::uint8_t low = vorbis.u8<28>() & 0x0F;
    const std::uint8_t high = vorbis.u8<28>() >> 4;
    if (vorbis.le32<7>() != 0 || vorbis.u8<11>() == 0 || vorbis.le32<12>() == 0 || low < 6 ||
        low > 13 || high < low || high > 13)
      return malformed("unsupported Ogg identification packet");
    codec = Codec::Vorbis;
    if (vorbis.u8<29>() != 1) return malformed("unsupported Ogg identification packet");
    return {};
  }
  return malformed("unsupported Ogg identification packet");
}

// Checks that the lengths in the packet fit inside it; the comment texts are not examined. Behind
// a signature of h bytes come the vendor length, the vendor text, the comment count and the
// comments, each with its own length.
StructuredResult<void> check_comments(StructuredReader& r, ByteSpan p, Codec codec) {
  std::uint64_t h = 0;
  if (codec == Codec::Opus && has_text_at(p, 0, "OpusTags")) {
    h = 8;
  } else if (codec == Codec::Vorbis && has_text_at(p, 0, "\x03vorbis")) {
    h = 7;
  } else {
    return malformed("Ogg comment header");
  }
  const std::uint64_t len = p.size();
  if (len < h + 8) return malformed("Ogg comment length");
  kld::base::ByteReader in(p);
  const std::uint64_t vendor = in.le32(h);
  // First byte after the count. The sum is made in 64 bits, so a vendor length near 2^32 cannot
  // wrap around and pass the bounds check. With h = 8 and a 6-byte vendor, the count is at 18 and
  // the first comment at 22.
  std::uint64_t pos = h + vendor + 8;
  if (pos > len) return malformed("Ogg vendor length");
  const std::uint64_t count = in.le32(h + vendor + 4);
  SV_CHECK(all_read(in));
  // Bounds the loop below before it starts.
  if (count > MAX_COMMENTS) return limit_reached();
  for (std::uint64_t i = 0; i < count; ++i) {
    if (r.stop_check()) return fail(StructuredError::interrupted());
    if (pos + 4 > len) return malformed("Ogg comment size");
    pos += 4 + std::uint64_t{in.le32(pos)};
    if (pos > len) return malformed("Ogg comment overrun");
  }
  // Vorbis ends its comments with a framing bit, and pos < len guards the read when nothing
  // follows. Opus has no such bit, so the result is ignored for it.
  const bool framed = pos < len && (in.u8(pos) & 1) != 0;
  SV_CHECK(all_read(in));
  if (codec == Codec::Vorbis && !framed) return malformed("Vorbis comment framing");
  return {};
}

// Numbers start at 1. The third packet is the setup header for Vorbis but already audio for Opus,
// which therefore only has to be non-empty.
StructuredResult<void> check_packet(StructuredReader& r, std::uint64_t number, ByteSpan p,
                                    Codec& codec) {
  switch (number) {
    case 1:
      return check_identification(p, codec);
    case 2:
      return check_comments(r, p, codec);
    case 3:
      if (codec == Codec::Vorbis) {
        if (p.size() < 8 || !has_text_at(p, 0, "\x05vorbis"))
          return malformed("Vorbis setup packet");
      } else if (p.empty()) {
        return malformed("empty first Opus audio packet");
      }
      return {};
    default:
      return {};
  }
}

}  // namespace

std::uint32_t ogg_crc(std::span<const std::uint8_t> bytes) {
  return msb_crc(CRC32_MSB_TABLE, std::uint32_t{0}, bytes);
}

StructuredResult<StructuredOutcome> validate_ogg(StructuredReader& r) {
  std::uint64_t pos = 0;
  std::uint64_t page_index = 0;
  std::uint32_t serial = 0;
  std::uint64_t highest_granule = 0;
  bool open_packet = false;
  // True while the latest page gave no granule position; a later page with one clears it.
  bool granule_absent = false;
  Codec codec = Codec::None;
  std::uint64_t packets = 0;
  // Holds the unfinished header packet between pages.
  std::vector<std::uint8_t> packet;

  for (;;) {
    // A stream that stops without an end page fails on this read, since the loop leaves
    // successfully only at EOS.
    const auto header = SV_TRY(r.read_at(pos, 27));
    const auto h = SV_TRY(fixed_at<27>(header));
    const std::uint8_t type = h.u8<5>();
    const std::uint64_t granule = h.le64<6>();
    const std::uint32_t page_serial = h.le32<14>();
    const std::uint32_t sequence = h.le32<18>();
    const std::uint8_t segments = h.u8<26>();
    // Type bits above the three known flags are refused. A page without segments is too, so
    // lacing.back() below has an element to return.
    if (!has_text_at(header, 0, "OggS") || segments == 0 || type > 7 || h.u8<4>() != 0)
      return malformed("Ogg page header");
    bool check_granule = true;
    if (page_index > 0) {
      // The continued flag must say exactly what the previous page left behind: set if its last
      // packet was open, clear if not.
      if ((type & BOS) || page_serial != serial || sequence != page_index ||
          ((type & CONTINUED) != 0) != open_packet)
        return malformed("Ogg sequence/serial/continuation");
      if (granule == NO_GRANULE) {
        granule_absent = true;
        check_granule = false;
      }
    } else {
      // The first page must carry the BOS flag alone, so it can be neither continued nor the last.
      if (granule != 0 || type != BOS || sequence != 0) return malformed("Ogg BOS page");
      serial = page_serial;
    }
    if (check_granule) {
      // Equal positions are allowed; only a step back is refused. Pages without a position leave
      // the highest value as it was.
      if (granule < highest_granule) return malformed("Ogg granule regressed");
      highest_granule = granule;
      granule_absent = false;
    }

    auto lacing = SV_TRY(r.read_at(pos + 27, segments));
    std::uint64_t page_len = 27 + std::uint64_t{segments};
    for (std::uint8_t v : lacing) page_len += v;
    if (page_len > MAX_PAGE) return malformed("Ogg page size");
    auto page = SV_TRY(r.read_at(pos, page_len));
    // The stored CRC has to be taken before its four bytes are zeroed, because the page CRC is
    // defined over the page with that field at 0.
    const std::uint32_t stored = SV_TRY(fixed_at<27>(page)).le32<22>();
    for (std::size_t i = 22; i < 26; ++i) page[i] = 0;
    if (ogg_crc(page) != stored) return malformed("Ogg page CRC");

    std::size_t off = 27 + std::size_t{segments};
    for (std::uint8_t v : lacing) {
      // Beyond the third packet no bytes are copied, so memory does not grow with the length of
      // the audio.
      if (packets < 3) {
        if (packet.size() + v > MAX_HEADER_PACKET) return limit_reached();
        packet.insert(packet.end(), page.begin() + static_cast<std::ptrdiff_t>(off),
                      page.begin() + static_cast<std::ptrdiff_t>(off + v));
      }
      off += v;
      // A value of 255 means the packet goes on; a smaller one, including 0, ends it. 600 bytes
      // are laced 255, 255, 90, and 510 bytes need 255, 255, 0.
      if (v < 255) {
        if (packets < 3) SV_CHECK(check_packet(r, packets + 1, packet, codec));
        ++packets;
        packet.clear();
      }
    }
    // A page that ends on 255 leaves its packet open, and the next page must then be marked as
    // continued.
    open_packet = lacing.back() == 255;
    if (page_index == 0 && (packets != 1 || open_packet))
      return malformed("Ogg identification must occupy BOS page");

    auto next = kld::base::checked_add(pos, page_len);
    if (!next) return malformed("length overflow");
    pos = *next;
    if (type & EOS) {
      // Opus needs two headers and one audio packet, Vorbis three headers and one.
      const std::uint64_t needed = codec == Codec::Opus ? 3 : 4;
      if (open_packet || granule_absent || codec == Codec::None || packets < needed)
        return malformed("Ogg incomplete EOS");
      // pos already points behind the end page, so bytes after it are not part of the reported
      // length.
      return StructuredOutcome{"ogg", codec == Codec::Opus ? "Ogg Opus audio" : "Ogg Vorbis audio",
                               "ogg", COVERAGE,
                               pos,   ValidationStatus::MostlyValid};
    }
    ++page_index;
  }
}

}  // namespace zephrin::health
