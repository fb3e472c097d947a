/*
 * Walks a native FLAC stream from its marker to the last frame that the declared sample count
 * calls for, checking structure and checksums without decoding audio. validate_flac reads
 * STREAMINFO and the metadata blocks directly from the StructuredReader, then hands the position
 * after them to a FlacBitReader, which supplies the bits of all the frames. The subframe and
 * residual checks share that bit reader, so each must consume exactly its own bits for the next
 * one to start in the right place. The reader also keeps the running checksums and an operation
 * count, which bound the work and let a stop request end it.
 */
#include "zephrin/health/validate/flac.h"

#include <vector>

#include "zephrin/health/validate/validator_util.h"

namespace zephrin::health {

namespace {

using namespace detail;

// Compared with samples times channels, so stereo reaches it at 8,388,608 samples per channel.
constexpr std::uint64_t MAX_CHANNEL_SAMPLES = 16'777'216;
constexpr std::uint64_t MAX_METADATA_BLOCKS = 4'096;
constexpr std::uint64_t MAX_FRAMES = 262'144;
constexpr std::uint64_t MAX_FRAME_BYTES = 4'194'303;
constexpr std::uint64_t MAX_OPS = 100'663'296;
constexpr std::uint64_t STOP_INTERVAL = 4'096;
constexpr std::uint64_t MAX_UNARY = 1'048'576;
constexpr std::uint64_t WINDOW = 16'384;

constexpr std::string_view COVERAGE =
    "STREAMINFO sample count, frame sequence, subframe/residual grammar and CRC8/CRC16; PCM and "
    "STREAMINFO MD5 not reconstructed";

constexpr auto CRC8 = msb_crc_table<std::uint8_t>(0x07);
constexpr auto CRC16 = msb_crc_table<std::uint16_t>(0x8005);

std::uint8_t crc8_step(std::uint8_t crc, std::uint8_t b) { return msb_crc_step(CRC8, crc, b); }
std::uint16_t crc16_step(std::uint16_t crc, std::uint8_t b) { return msb_crc_step(CRC16, crc, b); }

// Reads the frame section most significant bit first through windows of at
// most 16 KiB; every byte taken feeds both checksums.
class FlacBitReader {
 public:
  FlacBitReader(StructuredReader& r, std::uint64_t position) : r_(r), position_(position) {}

  std::uint64_t position() const { return position_; }
  std::uint8_t bits_left() const { return bits_left_; }
  std::uint8_t crc8() const { return crc8_; }
  std::uint16_t crc16() const { return crc16_; }
  // Call this on a byte boundary. It restarts both checksums and the base of the per-frame byte
  // limit, but leaves the operation count running across frames.
  void start_frame() {
    frame_start_ = position_;
    crc8_ = 0;
    crc16_ = 0;
  }
  std::uint64_t frame_start() const { return frame_start_; }

  // The inlined part handles the common case; each 4,096th operation, and each one past the
  // ceiling, goes to the slow part.
  [[gnu::always_inline]] StructuredResult<void> count_op() {
    ++ops_;
    if (ops_ % STOP_INTERVAL != 0 && ops_ <= MAX_OPS) [[likely]]
      return {};
    return count_op_slow();
  }

  // n bits, without counting an operation (the callers count).
  [[gnu::always_inline]] StructuredResult<std::uint64_t> take(unsigned n) {
    // current_ still holds bits already consumed, so the mask strips them. With current_ 0xB6,
    // five bits left and n = 3, the shift is 2 and the result is binary 101. n = 0 yields 0 and
    // consumes nothing.
    if (n <= bits_left_) [[likely]] {
      const unsigned shift = bits_left_ - n;
      bits_left_ = static_cast<std::uint8_t>(shift);
      return (current_ >> shift) & ((1u << n) - 1);
    }
    return take_slow(n);
  }

  // Handles a value that crosses a byte boundary by draining the current byte, then loading
  // further ones and appending their top bits.
  [[gnu::noinline]] StructuredResult<std::uint64_t> take_slow(unsigned n) {
    std::uint64_t v = 0;
    while (n > 0) {
      if (bits_left_ == 0) {
        current_ = SV_TRY(next_byte());
        bits_left_ = 8;
      }
      const unsigned k = std::min<unsigned>(n, bits_left_);
      const unsigned shift = bits_left_ - k;
      v = (v << k) | ((current_ >> shift) & ((1u << k) - 1));
      bits_left_ = static_cast<std::uint8_t>(shift);
      n -= k;
    }
    return v;
  }

  [[gnu::always_inline]] StructuredResult<std::uint64_t> read_bits(unsigned n) {
    SV_CHECK(count_op());
    return take(n);
  }

  // Each piece of up to 64 bits costs one operation, so a long skip still meets the stop check.
  // With three bits left, skipping 20 drops those three, passes two whole bytes and takes one bit
  // from the next, leaving seven.
  StructuredResult<void> skip_bits(std::uint64_t n) {
    while (n > 0) {
      SV_CHECK(count_op());
      std::uint64_t piece = std::min<std::uint64_t>(n, 64);
      n -= piece;
      // Whole bytes go straight through the checksums.
      if (bits_left_ < piece) {
        piece -= bits_left_;
        bits_left_ = 0;
        while (piece >= 8) {
          SV_CHECK(next_byte());
          piece -= 8;
        }
      }
      SV_CHECK(take(static_cast<unsigned>(piece)));
    }
    return {};
  }

  // Rice-coded residuals: a unary quotient, then `param` low bits each; the
  // folded value must stay below 2^32 - 1. The hot loop of the whole walk.
  StructuredResult<void> check_rice(std::uint64_t samples, unsigned param) {
    for (std::uint64_t i = 0; i < samples; ++i) {
      const std::uint64_t q = SV_TRY(read_unary());
      const std::uint64_t low = SV_TRY(read_bits(param));
      // The unary limit and a parameter of at most 30 keep this sum far below 64 bits. A quotient
      // of 4 with parameter 30 gives 2^32 and is refused.
      if ((q << param) + low >= 0xFFFF'FFFFu) return malformed("FLAC residual value");
    }
    return {};
  }

  // Counts zero bits up to the next one bit and consumes that bit too. It works a byte at a time,
  // one operation each: with five bits 00101 left, top is 2, the result is 2 and the bits 01
  // remain.
  [[gnu::always_inline]] StructuredResult<std::uint64_t> read_unary() {
    std::uint64_t zeros = 0;
    for (;;) {
      SV_CHECK(count_op());
      if (bits_left_ == 0) {
        current_ = SV_TRY(next_byte());
        bits_left_ = 8;
      }
      const unsigned rest = current_ & ((1u << bits_left_) - 1);
      // The all-zero case must be split off, since __builtin_clz is undefined for 0.
      if (rest == 0) {
        zeros += bits_left_;
        bits_left_ = 0;
      } else {
        // Highest set bit of the unconsumed bits.
        const unsigned top = 31 - static_cast<unsigned>(__builtin_clz(rest));
        zeros += bits_left_ - 1 - top;
        bits_left_ = static_cast<std::uint8_t>(top);
        if (zeros > MAX_UNARY) return limit_reached();
        return zeros;
      }
      // Checking after each all-zero byte stops a long run early instead of reading on to its one
      // bit.
      if (zeros > MAX_UNARY) return limit_reached();
    }
  }

 private:
  [[gnu::noinline]] StructuredResult<void> count_op_slow() {
    if (ops_ > MAX_OPS) return limit_reached();
    if (ops_ % STOP_INTERVAL == 0 && r_.stop_check()) return fail(StructuredError::interrupted());
    return {};
  }

  // The window always starts at or before the position.
  [[gnu::always_inline]] StructuredResult<std::uint8_t> next_byte() {
    // The window starts out empty, so the first byte goes through the slow path, which fills it.
    const std::uint64_t at = position_ - window_start_;
    if (at < window_.size() && position_ - frame_start_ <= MAX_FRAME_BYTES) [[likely]]
      return take_byte(window_[at]);
    return next_byte_slow();
  }

  [[gnu::noinline]] StructuredResult<std::uint8_t> next_byte_slow() {
    if (position_ - frame_start_ > MAX_FRAME_BYTES) return limit_reached();
    if (position_ - window_start_ >= window_.size()) {
      const std::uint64_t n = readable_at(r_, position_);
      if (n == 0) {
        // Nothing readable before the end of the source counts as a limit; only at the source end
        // is it reported as missing data.
        if (position_ < r_.source_end()) return limit_reached();
        return fail(end_of_data());
      }
      window_ = SV_TRY(r_.read_at(position_, std::min(n, WINDOW)));
      window_start_ = position_;
    }
    return take_byte(window_[position_ - window_start_]);
  }

  // The byte at the position is taken: both checksums see it.
  [[gnu::always_inline]] std::uint8_t take_byte(std::uint8_t b) {
    ++position_;
    crc8_ = crc8_step(crc8_, b);
    crc16_ = crc16_step(crc16_, b);
    return b;
  }

  StructuredReader& r_;
  std::vector<std::uint8_t> window_;
  std::uint64_t position_;
  std::uint64_t window_start_ = 0;
  std::uint64_t frame_start_ = 0;
  std::uint64_t ops_ = 0;
  std::uint16_t crc16_ = 0;
  std::uint8_t current_ = 0;
  std::uint8_t bits_left_ = 0;
  std::uint8_t crc8_ = 0;
};

// A max_frame of 0 means that no upper bound was declared; a min_frame of 0 is met by any frame.
struct StreamInfo {
  std::uint64_t min_block = 0;
  std::uint64_t max_block = 0;
  std::uint64_t min_frame = 0;
  std::uint64_t max_frame = 0;
  std::uint64_t sample_rate = 0;
  std::uint64_t channels = 0;
  std::uint64_t bits_per_sample = 0;
  std::uint64_t total_samples = 0;
};

// Decodes the UTF-8-like number of a frame header, extended to seven bytes. The leading ones of
// the first byte give the length, and each later byte adds six bits: 0xC3 0xA8 gives (3 << 6) |
// 0x28 = 232.
StructuredResult<std::uint64_t> read_coded_number(FlacBitReader& br) {
  SV_CHECK(br.count_op());
  const std::uint64_t first = SV_TRY(br.take(8));
  if (first < 0x80) return first;
  unsigned n = 0;
  while (n < 8 && (first & (0x80u >> n))) ++n;
  // One leading one is a continuation byte in first place and eight is 0xFF; neither can start a
  // number. Seven, 0xFE, is valid and leaves no value bits in the first byte.
  if (n < 2 || n > 7) return malformed("FLAC frame/sample number");
  std::uint64_t value = first & ((1u << (7 - n)) - 1);
  for (unsigned i = 1; i < n; ++i) {
    SV_CHECK(br.count_op());
    const std::uint64_t b = SV_TRY(br.take(8));
    if ((b & 0xC0) != 0x80) return malformed("FLAC coded number continuation");
    value = (value << 6) | (b & 0x3F);
  }
  // Indexed by length, the smallest value that needs that many bytes. 0xC1 0x80 decodes to 64,
  // below 0x80, so it is refused as overlong.
  static constexpr std::uint64_t MINIMUM[8] = {0,       0,        0x80,      0x800,
                                               0x10000, 0x200000, 0x4000000, 0x80000000};
  if (value >= (std::uint64_t{1} << 36) || value < MINIMUM[n])
    return malformed("FLAC overlong coded number");
  return value;
}

StructuredResult<void> check_residual(FlacBitReader& br, std::uint64_t block_size,
                                      std::uint64_t order) {
  const std::uint64_t method = SV_TRY(br.read_bits(2));
  if (method > 1) return malformed("FLAC residual method");
  const unsigned param_bits = method == 0 ? 4 : 5;
  // The all-ones parameter is not a Rice parameter but announces raw residuals of a fixed width.
  const std::uint64_t escape = method == 0 ? 15 : 31;
  const std::uint64_t partition_order = SV_TRY(br.read_bits(4));
  const std::uint64_t partitions = std::uint64_t{1} << partition_order;
  // The first partition is shorter by the predictor order, because the warm-up samples have no
  // residual. A block of 4,096 with partition order 3 and predictor order 2 has 510 residuals,
  // then seven times 512. Refusing a partition smaller than the order keeps the subtraction below
  // from wrapping.
  if (block_size % partitions != 0 || block_size / partitions < order)
    return malformed("FLAC residual partitions");
  for (std::uint64_t part = 0; part < partitions; ++part) {
    const std::uint64_t samples = block_size / partitions - (part == 0 ? order : 0);
    const std::uint64_t param = SV_TRY(br.read_bits(param_bits));
    if (param == escape) {
      const std::uint64_t width = SV_TRY(br.take(5));
      // A width of 0 is allowed: the residuals are then all zero and take no bits.
      SV_CHECK(br.skip_bits(samples * width));
      continue;
    }
    SV_CHECK(br.check_rice(samples, static_cast<unsigned>(param)));
  }
  return {};
}

// bits is the sample width of this channel, including the extra bit of a side channel. Wasted bits
// are taken off before any sample is skipped, since warm-up, constant and verbatim samples are
// stored at the reduced width.
StructuredResult<void> check_subframe(FlacBitReader& br, std::uint64_t block_size,
                                      std::uint64_t bits) {
  SV_CHECK(br.count_op());
  if (SV_TRY(br.take(1)) != 0) return malformed("FLAC subframe reserved bit");
  SV_CHECK(br.count_op());
  const std::uint64_t type = SV_TRY(br.take(6));
  SV_CHECK(br.count_op());
  if (SV_TRY(br.take(1))) {
    // The run of zeros holds the count minus one: two zeros mean three wasted bits, leaving 13 of
    // 16. At least one bit must remain, which also keeps the subtraction from wrapping.
    const std::uint64_t wasted = SV_TRY(br.read_unary()) + 1;
    if (wasted >= bits) return malformed("FLAC wasted bits");
    bits -= wasted;
  }
  // A constant subframe stores one sample for the whole block, a verbatim one stores them all.
  if (type == 0) return br.skip_bits(bits);
  if (type == 1) return br.skip_bits(block_size * bits);
  if (type >= 8 && type <= 12) {
    const std::uint64_t order = type - 8;
    if (order >= block_size) return malformed("FLAC fixed predictor order");
    SV_CHECK(br.skip_bits(order * bits));
    return check_residual(br, block_size, order);
  }
  if (type >= 32) {
    // Types 32 to 63 stand for orders 1 to 32. The order must stay below the block size, so at
    // least one residual follows the warm-up samples.
    const std::uint64_t order = type - 31;
    if (order >= block_size) return malformed("FLAC LPC predictor order");
    SV_CHECK(br.skip_bits(order * bits));
    const std::uint64_t precision = SV_TRY(br.read_bits(4));
    if (precision == 15) return malformed("FLAC LPC precision");
    const std::uint64_t shift = SV_TRY(br.read_bits(5));
    // The shift is a signed five-bit field, so 16 to 31 are its negative values.
    if (shift > 15) return malformed("FLAC negative LPC shift");
    // The field stores the precision minus one, hence the + 1 for the width of each coefficient.
    SV_CHECK(br.skip_bits(order * (precision + 1)));
    return check_residual(br, block_size, order);
  }
  return malformed("FLAC reserved subframe type");
}

}  // namespace

std::uint8_t flac_crc8(std::span<const std::uint8_t> bytes) {
  return msb_crc(CRC8, std::uint8_t{0}, bytes);
}

std::uint16_t flac_crc16(std::span<const std::uint8_t> bytes) {
  return msb_crc(CRC16, std::uint16_t{0}, bytes);
}

StructuredResult<StructuredOutcome> validate_flac(StructuredReader& r) {
  const auto marker = SV_TRY(r.read_at(0, 8));
  const auto m = SV_TRY(fixed_at<8>(marker));
  // The low seven bits of byte 4 are the block type, 0 for STREAMINFO, and its length is fixed at
  // 34. The top bit marks the last metadata block.
  if (!has_text_at(marker, 0, "fLaC") || (m.u8<4>() & 0x7F) != 0 || m.be24<5>() != 34)
    return malformed("FLAC STREAMINFO first");
  bool last = (m.u8<4>() & 0x80) != 0;
  const auto streaminfo = SV_TRY(r.read_at(8, 34));
  const auto si = SV_TRY(fixed_at<34>(streaminfo));
  StreamInfo info;
  info.min_block = si.be16<0>();
  info.max_block = si.be16<2>();
  info.min_frame = si.be24<4>();
  info.max_frame = si.be24<7>();
  // These 64 bits pack, from the top, 20 bits of sample rate, 3 of channels minus one, 5 of sample
  // width minus one and 36 of total samples.
  const std::uint64_t packed = si.be64<10>();
  info.sample_rate = packed >> 44;
  info.channels = ((packed >> 41) & 0x7) + 1;
  info.bits_per_sample = ((packed >> 36) & 0x1F) + 1;
  info.total_samples = packed & 0xF'FFFF'FFFFu;
  if (info.min_block < 16 || info.max_block < info.min_block || info.sample_rate == 0 ||
      info.bits_per_sample < 4 || (info.max_frame != 0 && info.max_frame < info.min_frame))
    return malformed("FLAC STREAMINFO fields");
  // The frame loop ends by the declared count, so a count of 0, meaning unknown, gives it no end
  // to work towards.
  if (info.total_samples == 0) return unsupported("FLAC unknown sample count; no carving EOF");
  if (info.total_samples * info.channels > MAX_CHANNEL_SAMPLES) return limit_reached();

  // Marker 4, block header 4 and STREAMINFO 34 bytes.
  std::uint64_t pos = 42;
  std::uint64_t blocks = 0;
  while (!last) {
    if (++blocks > MAX_METADATA_BLOCKS) return limit_reached();
    const auto block = SV_TRY(r.read_at(pos, 4));
    const auto h = SV_TRY(fixed_at<4>(block));
    pos += 4;
    last = (h.u8<0>() & 0x80) != 0;
    const unsigned type = h.u8<0>() & 0x7F;
    const std::uint64_t length = h.be24<1>();
    bool fits = false;
    // Only the length is judged here, against the smallest body each type can have; a seek table
    // must consist of whole 18-byte points. Type 0 falls to the default, which refuses a second
    // STREAMINFO.
    switch (type) {
      case 1:
        fits = true;
        break;
      case 2:
        fits = length >= 4;
        break;
      case 3:
        fits = length % 18 == 0;
        break;
      case 4:
        fits = length >= 8;
        break;
      case 5:
        fits = length >= 396;
        break;
      case 6:
        fits = length >= 32;
        break;
      default:
        fits = false;
    }
    if (!fits) return malformed("FLAC metadata envelope");
    const std::uint64_t end = pos + length;
    if (type == 1) {
      // Padding is read in pieces, so a long block is not held in memory at once.
      for (std::uint64_t at = pos; at < end;) {
        const std::uint64_t n = std::min<std::uint64_t>(end - at, STRUCTURED_SKIP_PIECE);
        if (!all_zero(SV_TRY(r.read_at(at, n)))) return malformed("FLAC padding");
        at += n;
      }
    } else {
      SV_CHECK(r.read_through(pos, end));
    }
    pos = end;
  }

  FlacBitReader br(r, pos);
  enum class Blocking { Unset, Fixed, Variable } blocking = Blocking::Unset;
  std::uint64_t fixed_block = 0;
  std::uint64_t samples_seen = 0;
  std::uint64_t frames_seen = 0;
  // The loop stops at the declared total, not at the end of the data, so bytes after the last
  // frame are neither read as a frame nor counted in the size.
  while (samples_seen < info.total_samples) {
    if (r.stop_check()) return fail(StructuredError::interrupted());
    if (frames_seen == MAX_FRAMES) return limit_reached();
    br.start_frame();
    if (SV_TRY(br.read_bits(14)) != 0x3FFE || SV_TRY(br.read_bits(1)) != 0)
      return malformed("FLAC frame sync");
    const Blocking strategy = SV_TRY(br.read_bits(1)) ? Blocking::Variable : Blocking::Fixed;
    if (blocking != Blocking::Unset && blocking != strategy)
      return malformed("FLAC blocking strategy changed");
    blocking = strategy;
    const std::uint64_t size_code = SV_TRY(br.read_bits(4));
    const std::uint64_t rate_code = SV_TRY(br.read_bits(4));
    const std::uint64_t assignment = SV_TRY(br.read_bits(4));
    const std::uint64_t depth_code = SV_TRY(br.read_bits(3));
    const std::uint64_t reserved = SV_TRY(br.read_bits(1));
    // This must come before the table lookups below: it leaves rate codes 0 to 14 and removes the
    // depth code whose table entry is only a filler.
    if (reserved || size_code == 0 || rate_code == 15 || assignment > 10 || depth_code == 3)
      return malformed("FLAC frame header flags");
    const std::uint64_t number = SV_TRY(read_coded_number(br));
    // Fixed blocking numbers frames, variable blocking numbers the first sample. For the third
    // frame of 1,024 samples that is 2 or 2,048, so both counters must still be those from before
    // this frame.
    if (number != (blocking == Blocking::Fixed ? frames_seen : samples_seen))
      return malformed("FLAC frame/sample sequence");

    // Sizes and rates too unusual for a code follow the coded number as extra bytes, size first,
    // so the two decodings can't be swapped. Codes 2 to 5 give 576 to 4,608 and codes 8 to 15 give
    // 256 to 32,768.
    std::uint64_t block_size = 0;
    if (size_code == 1) {
      block_size = 192;
    } else if (size_code <= 5) {
      block_size = 576u << (size_code - 2);
    } else if (size_code == 6) {
      block_size = SV_TRY(br.read_bits(8)) + 1;
    } else if (size_code == 7) {
      block_size = SV_TRY(br.read_bits(16)) + 1;
    } else {
      block_size = std::uint64_t{1} << size_code;
    }
    static constexpr std::uint64_t RATES[12] = {0,      88'200, 176'400, 192'000, 8'000,  16'000,
                                                22'050, 24'000, 32'000,  44'100,  48'000, 96'000};
    std::uint64_t rate = 0;
    if (rate_code == 0) {
      rate = info.sample_rate;
    } else if (rate_code < 12) {
      rate = RATES[rate_code];
    } else if (rate_code == 12) {
      rate = SV_TRY(br.read_bits(8)) * 1'000;
    } else if (rate_code == 13) {
      rate = SV_TRY(br.read_bits(16));
    } else {
      rate = SV_TRY(br.read_bits(16)) * 10;
    }
    static constexpr std::uint64_t DEPTHS[8] = {0, 8, 12, 0, 16, 20, 24, 32};
    const std::uint64_t depth = depth_code == 0 ? info.bits_per_sample : DEPTHS[depth_code];
    samples_seen += block_size;
    const std::uint64_t channels = assignment >= 8 ? 2 : assignment + 1;
    const bool final_frame = samples_seen == info.total_samples;
    // samples_seen already includes this frame. The minimum block size is not applied to the frame
    // that completes the total, which may be shorter.
    if (block_size > info.max_block || samples_seen > info.total_samples ||
        (samples_seen < info.total_samples && block_size < info.min_block) ||
        rate != info.sample_rate || depth != info.bits_per_sample || channels != info.channels)
      return malformed("FLAC frame disagrees with STREAMINFO");
    if (blocking == Blocking::Fixed) {
      if (frames_seen == 0) fixed_block = block_size;
      if (final_frame ? block_size > fixed_block : block_size != fixed_block)
        return malformed("FLAC fixed block size changed");
    }
    // Keep the checksum before reading the stored one, because that read feeds the stored byte
    // into the running value.
    const std::uint8_t header_crc = br.crc8();
    if (SV_TRY(br.read_bits(8)) != header_crc) return malformed("FLAC header CRC8");

    for (std::uint64_t ch = 0; ch < channels; ++ch) {
      // A side channel holds the difference of two channels and needs one more bit, 17 for 16-bit
      // audio. It comes second in left/side (8) and mid/side (10), first in side/right (9).
      const bool side =
          (ch == 1 && (assignment == 8 || assignment == 10)) || (ch == 0 && assignment == 9);
      SV_CHECK(check_subframe(br, block_size, depth + (side ? 1 : 0)));
    }
    // Subframes may end inside a byte. The rest must be zero, and consuming it puts the CRC-16 on
    // a byte boundary.
    if (br.bits_left() != 0) {
      if (SV_TRY(br.read_bits(br.bits_left())) != 0) return malformed("FLAC nonzero frame padding");
    }
    const std::uint16_t frame_crc = br.crc16();
    if (SV_TRY(br.read_bits(16)) != frame_crc) return malformed("FLAC frame CRC16");
    // The length runs from the sync code through the CRC-16, which has been read by now.
    const std::uint64_t frame_length = br.position() - br.frame_start();
    if (frame_length < info.min_frame || (info.max_frame != 0 && frame_length > info.max_frame))
      return malformed("FLAC frame size bounds");
    ++frames_seen;
  }
  return StructuredOutcome{"flac",   "FLAC audio",  "flac",
                           COVERAGE, br.position(), ValidationStatus::MostlyValid};
}

}  // namespace zephrin::health
