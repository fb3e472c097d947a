/*
 * Checks an MP3 stream by structure alone, without decoding audio. An optional ID3v2 tag is walked
 * first, then the first frame must carry a Xing or Info record whose byte count fixes the end of
 * the file. Each later frame up to that end is parsed, compared with the first and has its side
 * information checked against the bit reservoir built up by earlier frames. The number of frames
 * found must finally agree with the declared count.
 */
#include "zephrin/health/validate/mp3.h"

#include <algorithm>
#include <array>

#include "base/checked.h"
#include "zephrin/health/validate/validator_util.h"

namespace zephrin::health {

namespace {

using namespace detail;

constexpr std::uint64_t ID3_MAX = 4'194'304;
constexpr std::uint64_t MAX_DECLARED_FRAMES = 65'536;
constexpr std::uint64_t MAX_DECLARED_BYTES = 67'108'864;

constexpr std::string_view COVERAGE =
    "ID3 envelope and Xing/Info declared audio extent; Layer III frame and side information "
    "bounds; audio not decoded and undeclared trailing tags excluded";

// Index 0 stands for free format and index 15 is reserved. The header parser refuses both before
// any lookup, so fifteen entries are enough.
constexpr std::array<std::uint64_t, 15> MPEG1_KBPS{0,   32,  40,  48,  56,  64,  80, 96,
                                                   112, 128, 160, 192, 224, 256, 320};
constexpr std::array<std::uint64_t, 15> MPEG2_KBPS{0,  8,  16, 24,  32,  40,  48, 56,
                                                   64, 80, 96, 112, 128, 144, 160};
constexpr std::array<std::uint64_t, 3> MPEG1_RATES{44'100, 48'000, 32'000};

// Most significant bit first over the side information bytes.
class SideInfoBits {
 public:
  explicit SideInfoBits(ByteSpan bytes) : bytes_(bytes) {}
  StructuredResult<std::uint32_t> read(unsigned n) {
    // The bounds check comes before any bit is taken, so a failed read leaves the position
    // unchanged.
    if (bit_ + n > bytes_.size() * 8) return malformed("MP3 side information truncated");
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i, ++bit_)
      v = (v << 1) | ((bytes_[bit_ / 8] >> (7 - bit_ % 8)) & 1u);
    return v;
  }
  std::uint64_t used() const { return bit_; }

 private:
  ByteSpan bytes_;
  std::uint64_t bit_ = 0;
};

bool id3_frame_id_char(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A 28-bit synchsafe integer (seven bits of each of four big-endian bytes),
// or nothing when a byte has bit 7 set.
std::optional<std::uint64_t> synchsafe(std::uint32_t raw) {
  if (raw & 0x8080'8080u) return std::nullopt;
  // Each shift closes the gap left by an unused top bit. For example, raw 0x00000201 gives 0x100 +
  // 1 = 257.
  return (raw & 0x7Fu) | ((raw >> 1) & 0x3F80u) | ((raw >> 2) & 0x1F'C000u) |
         ((raw >> 3) & 0xFE0'0000u);
}

}  // namespace

StructuredResult<Mp3FrameHeader> parse_mp3_frame_header(std::span<const std::uint8_t> b) {
  const auto f = kld::base::fixed<4>(b);
  // The mask tests the remaining sync bits and the Layer III code, leaving the version and
  // protection bits free.
  if (!f || f->u8<0>() != 0xFF || (f->u8<1>() & 0xE6) != 0xE2)
    return malformed("MP3 Layer III sync");
  const std::uint8_t b1 = f->u8<1>();
  const std::uint8_t b2 = f->u8<2>();
  const std::uint8_t b3 = f->u8<3>();
  const std::uint8_t version = (b1 >> 3) & 3;
  const std::uint8_t bitrate_index = b2 >> 4;
  const std::uint8_t rate_index = (b2 >> 2) & 3;
  // Version 1, rate index 3 and emphasis 2 are reserved values. Rejecting them here also keeps the
  // table lookups below in range.
  if (version == 1 || bitrate_index == 15 || rate_index == 3 || (b3 & 3) == 2)
    return malformed("MP3 reserved header fields");
  // A clear low bit means a CRC sits between header and side information, which would shift the
  // offsets used later. A zero bitrate index gives no bitrate to compute the length from.
  if ((b1 & 1) == 0 || bitrate_index == 0) return unsupported("MP3 free-format or protected frame");
  Mp3FrameHeader h;
  h.version = version;
  const bool mpeg1 = version == 3;
  // MPEG-2 halves the MPEG-1 rates and MPEG-2.5 quarters them: 44100, 22050, 11025.
  h.sample_rate = MPEG1_RATES[rate_index] / (mpeg1 ? 1 : version == 2 ? 2 : 4);
  const std::uint64_t kbps = mpeg1 ? MPEG1_KBPS[bitrate_index] : MPEG2_KBPS[bitrate_index];
  const bool mono = (b3 >> 6) == 3;
  h.channels = mono ? 1 : 2;
  h.side_info_length = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  // The division rounds down before the padding byte is added. MPEG-1 at 128 kbps and 44100 Hz
  // gives 417 bytes, or 418 with padding.
  h.frame_length = kbps * (mpeg1 ? 144'000 : 72'000) / h.sample_rate + ((b2 >> 1) & 1);
  // Later code subtracts the side information and header lengths from the frame length, and this
  // check keeps that from wrapping.
  if (h.frame_length <= h.side_info_length + 4) return malformed("MP3 short frame");
  return h;
}

StructuredResult<void> check_mp3_side_info(const Mp3FrameHeader& h,
                                           std::span<const std::uint8_t> frame,
                                           std::uint64_t reservoir) {
  const bool mpeg1 = h.version == 3;
  // A frame that is too short yields a shorter span, so the bit reader reports truncation instead
  // of reading past the end.
  const ByteSpan side =
      frame.size() >= 4
          ? frame.subspan(4, std::min<std::size_t>(frame.size() - 4, h.side_info_length))
          : ByteSpan{};
  SideInfoBits bits(side);
  const std::uint64_t main_data_begin = SV_TRY(bits.read(mpeg1 ? 9 : 8));
  // This field counts bytes back into earlier frames, so it cannot exceed what those frames
  // supplied.
  if (main_data_begin > reservoir) return malformed("MP3 reservoir points before stream");
  SV_CHECK(bits.read(mpeg1 ? (h.channels == 1 ? 5 : 3) : (h.channels == 1 ? 1 : 2)));
  if (mpeg1)
    for (unsigned ch = 0; ch < h.channels; ++ch) SV_CHECK(bits.read(4));
  std::uint64_t part23_total = 0;
  auto table_select = [&]() -> StructuredResult<void> {
    const std::uint32_t t = SV_TRY(bits.read(5));
    if (t == 4 || t == 14) return malformed("MP3 reserved Huffman table");
    return {};
  };
  const unsigned granules = mpeg1 ? 2 : 1;
  for (unsigned gr = 0; gr < granules; ++gr) {
    for (unsigned ch = 0; ch < h.channels; ++ch) {
      part23_total += SV_TRY(bits.read(12));
      // The value counts pairs of the 576 lines in a granule, hence the maximum of 288.
      if (SV_TRY(bits.read(9)) > 288) return malformed("MP3 big_values");
      SV_CHECK(bits.read(8));              // global_gain
      SV_CHECK(bits.read(mpeg1 ? 4 : 9));  // scalefac_compress
      // Both branches read 22 bits, so the side information has the same size whichever is taken.
      if (SV_TRY(bits.read(1))) {
        const std::uint32_t block_type = SV_TRY(bits.read(2));
        const std::uint32_t mixed = SV_TRY(bits.read(1));
        // A switched window must name a non-normal block type, and the mixed flag is accepted only
        // with short blocks, type 2.
        if (block_type == 0 || (mixed && block_type != 2))
          return malformed("MP3 switched block type");
        for (int i = 0; i < 2; ++i) SV_CHECK(table_select());
        for (int i = 0; i < 3; ++i) SV_CHECK(bits.read(3));  // subblock_gain
      } else {
        for (int i = 0; i < 3; ++i) SV_CHECK(table_select());
        const std::uint32_t region0 = SV_TRY(bits.read(4));
        const std::uint32_t region1 = SV_TRY(bits.read(3));
        // Each count is stored less one, so a sum of 20 already stands for 22 bands.
        if (region0 + region1 > 20) return malformed("MP3 region count");
      }
      if (mpeg1) SV_CHECK(bits.read(1));  // preflag
      SV_CHECK(bits.read(1));             // scalefac_scale
      SV_CHECK(bits.read(1));             // count1table_select
    }
  }
  // MPEG-1 stereo uses 20 + 4 * 59 = 256 bits, exactly 32 bytes. The coded data must then fit in
  // the borrowed bytes plus this frame's own payload.
  if (bits.used() != h.side_info_length * 8 ||
      part23_total > (main_data_begin + h.frame_length - h.side_info_length - 4) * 8)
    return malformed("MP3 main data bounds");
  return {};
}

StructuredResult<StructuredOutcome> validate_mp3(StructuredReader& r) {
  const auto head = SV_TRY(r.read_at(0, 10));
  const auto id3 = SV_TRY(fixed_at<10>(head));
  std::uint64_t audio_start = 0;
  if (has_text_at(head, 0, "ID3")) {
    const std::uint8_t major = id3.u8<3>();
    if ((major != 3 && major != 4) || id3.u8<4>() != 0 || id3.u8<5>() != 0)
      return unsupported("MP3 ID3 extended/unsynchronised/unsupported tag");
    auto size = synchsafe(id3.be32<6>());
    if (!size) return malformed("ID3 non-synchsafe length");
    if (*size > ID3_MAX) return limit_reached();
    // The stored tag size leaves out the ten-byte tag header.
    audio_start = *size + 10;
    std::uint64_t pos = 10;
    while (pos < audio_start) {
      const auto fh = SV_TRY(r.read_at(pos, std::min<std::uint64_t>(audio_start - pos, 10)));
      // A zero where a frame id should start marks padding, and everything from there to the end
      // of the tag must be zero too.
      if (fh.front() == 0) {
        for (std::uint64_t at = pos; at < audio_start;) {
          const std::uint64_t n = std::min<std::uint64_t>(audio_start - at, STRUCTURED_SKIP_PIECE);
          if (!all_zero(SV_TRY(r.read_at(at, n)))) return malformed("ID3 nonzero padding");
          at += n;
        }
        break;
      }
      // Fewer than ten bytes left, starting with a nonzero byte, can hold neither a frame header
      // nor padding.
      if (fh.size() != 10) return malformed("ID3 frame id");
      const auto frame_header = SV_TRY(fixed_at<10>(fh));
      const auto id = frame_header.bytes<0, 4>();
      if (!std::all_of(id.begin(), id.end(), id3_frame_id_char)) return malformed("ID3 frame id");
      if (frame_header.u8<8>() != 0 || frame_header.u8<9>() != 0)
        return unsupported("MP3 ID3 transformed frame");
      std::uint64_t frame_size = 0;
      // Version 3 stores frame sizes as plain integers and version 4 as synchsafe ones; mixing
      // them up would misplace each frame of 128 bytes or more.
      if (major == 3) {
        frame_size = frame_header.be32<4>();
      } else {
        auto s = synchsafe(frame_header.be32<4>());
        if (!s) return malformed("ID3 non-synchsafe length");
        frame_size = *s;
      }
      if (frame_size == 0 || pos + 10 + frame_size > audio_start)
        return malformed("ID3 frame length");
      SV_CHECK(r.read_through(pos + 10, pos + 10 + frame_size));
      pos += 10 + frame_size;
    }
  }

  const Mp3FrameHeader first = SV_TRY(parse_mp3_frame_header(SV_TRY(r.read_at(audio_start, 4))));
  auto frame = SV_TRY(r.read_at(audio_start, first.frame_length));
  const std::uint64_t sil = first.side_info_length;
  // The declaring frame must have all-zero side information. For MPEG-1 stereo that spans offsets
  // 4 to 35, with the tag at 36.
  if (!all_zero(ByteSpan(frame).subspan(4, sil)) || frame.size() < sil + 20 ||
      !(has_text_at(frame, 4 + sil, "Xing") || has_text_at(frame, 4 + sil, "Info")))
    return unsupported("MP3 requires a first-frame Xing/Info length declaration");
  kld::base::ByteReader xing(frame);
  const std::uint32_t flags = xing.be32(sil + 8);
  const std::uint64_t declared_frames = xing.be32(sil + 12);
  const std::uint64_t declared_bytes = xing.be32(sil + 16);
  SV_CHECK(all_read(xing));
  // Bits 0 and 1, for the frame and byte counts, must both be set. Bits 2 and 3 are optional, and
  // any other bit is refused.
  if ((flags & ~std::uint32_t{0x0C}) != 3)
    return unsupported("MP3 Xing/Info requires both frames and bytes");
  // With both optional parts, an MPEG-1 stereo frame needs 32 + 20 + 100 + 4 = 156 bytes.
  const std::uint64_t needed = sil + 20 + ((flags & 4) ? 100 : 0) + ((flags & 8) ? 4 : 0);
  if (frame.size() < needed || declared_frames < 2 || declared_bytes <= first.frame_length)
    return malformed("MP3 Xing/Info fields");
  if (declared_frames > MAX_DECLARED_FRAMES || declared_bytes > MAX_DECLARED_BYTES)
    return limit_reached();
  if (flags & 4) {
    const ByteSpan toc = xing.bytes(sil + 20, 100);
    SV_CHECK(all_read(xing));
    if (!std::is_sorted(toc.begin(), toc.end())) return malformed("MP3 Xing nonmonotonic TOC");
  }
  auto declared_end = kld::base::checked_add(audio_start, declared_bytes);
  if (!declared_end) return malformed("length overflow");
  if (*declared_end > r.source_end()) return fail(end_of_data());

  // The cap is the largest value the back pointer can express, with 9 bits in MPEG-1 and 8
  // otherwise.
  const std::uint64_t reservoir_max = first.version == 3 ? 511 : 255;
  std::uint64_t reservoir = 0;
  std::uint64_t frames_seen = 0;
  // The walk starts after the declaring frame, so frames_seen leaves that frame out.
  std::uint64_t pos = audio_start + first.frame_length;
  if (pos >= *declared_end) return malformed("MP3 Xing byte/frame totals mismatch");
  while (pos < *declared_end) {
    if (frames_seen > declared_frames) return malformed("MP3 frame count overrun");
    const std::uint64_t remaining = *declared_end - pos;
    // Exactly 128 bytes left may be an ID3v1 tag or an ordinary last frame. Without the "TAG"
    // mark, control falls through to the frame parser.
    if (remaining == 128) {
      auto tag = SV_TRY(r.read_at(pos, 3));
      if (has_text_at(tag, 0, "TAG")) {
        SV_CHECK(r.read_through(pos, *declared_end));
        break;
      }
    } else if (remaining < 4) {
      return malformed("MP3 incomplete frame");
    }
    const Mp3FrameHeader h = SV_TRY(parse_mp3_frame_header(SV_TRY(r.read_at(pos, 4))));
    // Bitrate is left out of the comparison, so variable-bitrate streams pass.
    if (h.version != first.version || h.sample_rate != first.sample_rate ||
        h.channels != first.channels)
      return malformed("MP3 frame disagreement or truncation");
    const std::uint64_t end = pos + h.frame_length;  // both far below 2^64
    if (end > *declared_end) return malformed("MP3 frame disagreement or truncation");
    auto bytes = SV_TRY(r.read_at(pos, h.frame_length));
    SV_CHECK(check_mp3_side_info(h, bytes, reservoir));
    // Updated after the check, because a frame may borrow only from earlier ones. Two MPEG-1
    // stereo frames of 417 bytes add 381 each, and the total of 762 is capped at 511.
    reservoir = std::min(reservoir_max, reservoir + h.frame_length - h.side_info_length - 4);
    ++frames_seen;
    pos = end;
  }
  // The declared count may or may not include the declaring frame: a count of 10 matches either 10
  // or 9 frames seen.
  if (frames_seen < 2 || (frames_seen != declared_frames && frames_seen + 1 != declared_frames))
    return malformed("MP3 Xing byte/frame totals mismatch");
  return StructuredOutcome{"mp3",    "MP3 audio",   "mp3",
                           COVERAGE, *declared_end, ValidationStatus::MostlyValid};
}

}  // namespace zephrin::health
